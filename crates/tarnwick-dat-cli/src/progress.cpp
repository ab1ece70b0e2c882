/*
 * Draws and clears a one-line progress bar on standard error, remembering the last drawn column to
 * skip redraws that would look the same.
 */
#include "progress.hpp"

#include <fmt/format.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <cstdio>
#include <string>

namespace tarnwick_dat::cli {

bool is_console(std::FILE* stream) {
#ifdef _WIN32
  DWORD mode = 0;
  const intptr_t handle = ::_get_osfhandle(::_fileno(stream));
  return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
#else
  return ::isatty(::fileno(stream)) == 1;
#endif
}

void ProgressBar::update(std::size_t done) {
  if (!enabled_) return;
  // With a total of 400, 120 done fills 120 * 40 / 400 = 12 columns. `done` must not exceed the
  // total, or the unsigned count of dots below wraps.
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
