// Test archives on disk: an image written by the builder into a temporary file, removed again when
// the fixture goes out of scope.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/bytes.hpp>

namespace tarnwick_dat::test {

// A fresh, empty, uniquely named file in the temporary directory.
inline std::filesystem::path unique_temp_path(const std::string& stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed for " + pattern);
  ::close(fd);
  return pattern;
}

class TempArchive {
 public:
  // An empty temporary file, for tests that write it themselves.
  TempArchive() : path_(unique_temp_path("tarnwick-archive")) {}
  explicit TempArchive(ByteView image) : TempArchive() {
    if (auto written = builder::write_bytes(path_, image); !written) {
      throw std::runtime_error(written.error());
    }
  }
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  ~TempArchive() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::expected<DatDatabase, DatError> open() const { return DatDatabase::open(path_); }

 private:
  std::filesystem::path path_;
};

// The file offset of byte `index` of a node written as a single block at `node_offset`.
inline std::uint64_t node_byte(std::uint32_t node_offset, std::uint32_t index) {
  return std::uint64_t{node_offset} + 4 + index;
}

}  // namespace tarnwick_dat::test
