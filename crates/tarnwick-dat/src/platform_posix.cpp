// The library's operating-system calls on Linux and other POSIX systems (see platform.hpp).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform.hpp"

namespace tarnwick_dat::platform {

namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_os(errno)); }

}  // namespace

std::expected<Handle, IoError> open_read_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return fd;
}

void close(Handle file) noexcept {
  // Not retried after EINTR: the descriptor is gone, and another thread may have been given it.
  if (file != kNoHandle) ::close(file);
}

std::expected<std::uint64_t, IoError> size(Handle file) {
  struct stat info;
  if (::fstat(file, &info) != 0) return last_error();
  return static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
}

std::expected<void, IoError> seek(Handle file, std::uint64_t offset) {
  if (::lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

std::expected<std::uint64_t, IoError> position(Handle file) {
  const off_t at = ::lseek(file, 0, SEEK_CUR);
  if (at < 0) return last_error();
  return static_cast<std::uint64_t>(at);
}

std::expected<std::size_t, IoError> read(Handle file, std::uint8_t* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(file, out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

std::expected<std::size_t, IoError> read_at(Handle file, std::uint8_t* out, std::size_t size,
                                            std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(file, out, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

std::expected<std::size_t, IoError> read_at(Handle file, const IoSlice* slices, int count,
                                            std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::preadv(file, slices, count, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

const std::uint8_t* map_read_only(Handle file, std::uint64_t size) noexcept {
  if (size == 0 || size > SIZE_MAX) return nullptr;
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, file, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(mapped);
}

void unmap(const std::uint8_t* map, std::uint64_t size) noexcept {
  if (map != nullptr) ::munmap(const_cast<std::uint8_t*>(map), static_cast<std::size_t>(size));
}

std::expected<Identity, IoError> identity(Handle file) {
  struct stat info;
  if (::fstat(file, &info) != 0) return last_error();
  return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::expected<Identity, IoError> identity(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return last_error();
  return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::expected<void, IoError> sync_data(Handle file) {
  while (::fdatasync(file) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, IoError> replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

bool exists(const std::filesystem::path& path) noexcept {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tarnwick_dat::platform
