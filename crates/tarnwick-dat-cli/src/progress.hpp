// A progress bar on standard error: "[#######.............]  120/400" on one terminal line,
// redrawn as it advances. The commands decide when to draw one (a terminal, no -v, no -q).
#pragma once

#include <cstddef>
#include <cstdio>

namespace tarnwick_dat::cli {

// Whether `stream` is a terminal (on Windows: a console; a redirection to NUL is not one).
bool is_console(std::FILE* stream);

class ProgressBar {
 public:
  ProgressBar(std::size_t total, bool enabled) : total_(total), enabled_(enabled && total > 0) {}

  // Redraws the bar when `done` moves it by a column (and at the end).
  void update(std::size_t done);
  // Clears the bar's line so that a message can take it.
  void clear();

 private:
  static constexpr std::size_t kWidth = 40;
  std::size_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::size_t filled_ = 0;
};

}  // namespace tarnwick_dat::cli
