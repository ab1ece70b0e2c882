// Raw reads of the archive file, for callers that walk chains themselves and need some payloads.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tarnwick_dat/archive.hpp>

namespace tarnwick_dat {

std::expected<void, DatError> DatDatabase::read_bytes(std::uint64_t offset,
                                                      std::span<std::uint8_t> out) const {
  // Subtracting instead of adding keeps the test from wrapping: with archive_size_ 100 and offset
  // 90, only 10 bytes remain, so a 20-byte read fails.
  if (offset > archive_size_ || out.size() > archive_size_ - offset) {
    return std::unexpected(DatError::Io{IoError::unexpected_eof()});
  }
  // A range that runs past the mapping goes to pread whole; it is not split between the two.
  if (map_ != nullptr && offset + out.size() <= map_size_) {
    std::memcpy(out.data(), map_ + offset, out.size());
    return {};
  }
  std::uint8_t* at = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // pread may return fewer bytes than asked, so at, left and offset advance together.
    const ssize_t n = ::pread(fd_, at, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DatError::Io{IoError::from_os(errno)});
    }
    if (n == 0) return std::unexpected(DatError::Io{IoError::unexpected_eof()});
    at += n;
    left -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace tarnwick_dat
