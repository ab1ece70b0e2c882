// tarnwick_dat_make_sample OUT: writes the sample archive to OUT. The archive is written next to
// OUT first and renamed into place, so OUT is either absent or complete.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <tarnwick_dat/builder/sample_archive.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argc > 0 ? argv[0] : "tarnwick_dat_make_sample");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::path partial = out;
  partial += ".partial";

  if (auto written = tarnwick_dat::builder::write_sample_archive(partial); !written) {
    std::fprintf(stderr, "tarnwick_dat_make_sample: %s\n", written.error().c_str());
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return 1;
  }
  std::error_code error;
  std::filesystem::rename(partial, out, error);
  if (error) {
    // The names as given (a path's c_str() is wide on Windows).
    std::fprintf(stderr, "tarnwick_dat_make_sample: cannot rename %s.partial to %s: %s\n", argv[1],
                 argv[1], error.message().c_str());
    return 1;
  }
  return 0;
}
