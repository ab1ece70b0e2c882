// Writing the tool's output files without following anything planted in the output directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <tarnwick_dat/bytes.hpp>
#include <utility>

namespace tarnwick_dat::cli {

// An owned file descriptor, closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  // Closes now, reporting the error that close() saw (a late write-back failure).
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, continuing short writes and retrying interrupted ones.
std::expected<void, std::string> write_all(int fd, ByteView bytes);

// Opens the output directory `dir`, creating it (and its parents) when missing.
std::expected<UniqueFd, std::string> open_output_dir(const std::filesystem::path& dir);

// Writes `bytes` as the file `name` inside the directory `dir_fd`, replacing the contents of a
// regular file already there. `name` is a single component. The file is opened relative to the
// directory with O_NOFOLLOW, so a symbolic link planted under that name is refused, never written
// through; so are a FIFO, a device, a directory and a file with other hard links (which could
// reach outside the directory).
std::expected<void, std::string> write_file_at(int dir_fd, const std::string& name, ByteView bytes);

}  // namespace tarnwick_dat::cli
