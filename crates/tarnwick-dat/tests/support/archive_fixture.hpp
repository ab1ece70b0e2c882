// Test archives on disk: an image written by the builder into a temporary file, removed again when
// the fixture goes out of scope.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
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

// A fresh, empty, uniquely named directory in the temporary directory.
inline std::filesystem::path unique_temp_dir(const std::string& stem) {
  // The file's unique name is taken over by the directory, which must be new: once the file is
  // removed its name is free again, and some C libraries (mingw-w64's) draw mkstemp's names from a
  // sequence that every process repeats, so a test running beside this one may be handed it next.
  for (;;) {
    const std::filesystem::path file = unique_temp_path(stem);
    std::filesystem::path dir = file;
    dir += ".d";
    const bool made = std::filesystem::create_directory(dir);
    std::filesystem::remove(file);
    if (made) return dir;
  }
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
  // Opens with the memory-mapped reader, or with positioned reads only when the test runs with
  // TARNWICK_TEST_NO_MMAP set (ctest runs the archive tests both ways).
  std::expected<DatDatabase, DatError> open() const {
    return DatDatabase::open(
        path_, OpenOptions{.memory_map = std::getenv("TARNWICK_TEST_NO_MMAP") == nullptr});
  }

 private:
  std::filesystem::path path_;
};

// The line of lib.cpp that declares the field descriptor `{"name", ...`: the line a context entry
// for that field reports. 0 when there is no such line or more than one.
inline std::uint32_t declaration_line(const std::string& field) {
  std::ifstream source(utils::library_source_dir() / "src/lib.cpp");
  const std::string needle = "{\"" + field + "\",";
  std::string line;
  std::uint32_t number = 0;
  std::uint32_t found = 0;
  int matches = 0;
  while (std::getline(source, line)) {
    ++number;
    if (line.find(needle) == std::string::npos) continue;
    found = number;
    ++matches;
  }
  return matches == 1 ? found : 0;
}

// The context entry the readers add for a failed field.
inline error::ContextEntry field_context(const std::string& field, const std::string& record) {
  return error::ContextEntry{"While parsing field '" + field + "' in " + record,
                             "crates/tarnwick-dat/src/lib",
                             declaration_line(field),
                             std::nullopt,
                             record,
                             field};
}

// The file offset of byte `index` of a node written as a single block at `node_offset`.
inline std::uint64_t node_byte(std::uint32_t node_offset, std::uint32_t index) {
  return std::uint64_t{node_offset} + 4 + index;
}

}  // namespace tarnwick_dat::test
