#include "progress.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace tarnwick_dat::cli {

void ProgressBar::update(std::size_t done) {
  if (!enabled_) return;
  const std::size_t filled = done * kWidth / total_;
  if (drawn_ && filled == filled_ && done != total_) return;
  filled_ = filled;
  drawn_ = true;
  fmt::print(stderr, "\r[{}{}] {}/{}", std::string(filled, '#'), std::string(kWidth - filled, '.'),
             done, total_);
  std::fflush(stderr);
}

void ProgressBar::clear() {
  if (enabled_ && drawn_) fmt::print(stderr, "\r\x1b[K");
  drawn_ = false;
}

}  // namespace tarnwick_dat::cli
