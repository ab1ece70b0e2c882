// Writes the benchmark archive: make_bench_archive OUT [FILES] [REGIONS] [CHANGE_EVERY]
// (CHANGE_EVERY N > 0: the copy in which every Nth file changed, for the diff benchmark).
#include <cstdio>
#include <cstdlib>

#include "bench_data.hpp"

// Passes the command-line values to write_bench_archive and prints the counts it returns, exiting
// with 2 for a wrong argument count, 1 for a failed write and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: %s OUT [FILES] [REGIONS] [CHANGE_EVERY]\n", argv[0]);
    return 2;
  }
  // The default applies only when the argument is absent; text that does not start with a number
  // parses as 0.
  const auto files =
      static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200000);
  const auto regions =
      static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 400);
  const auto change_every =
      static_cast<std::uint32_t>(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0);
  auto stats =
      tarnwick_dat::bench::write_bench_archive(argv[1], files, regions, 2026, change_every);
  if (!stats) {
    std::fprintf(stderr, "make_bench_archive: %s\n", stats.error().c_str());
    return 1;
  }
  // The casts match %llu whatever the fields' integer types, and the double divisor keeps
  // fractions: 1572864 bytes print as 1.5 MiB.
  std::printf("%llu files (%llu compressed, %llu Regions), %.1f MiB of content, archive %.1f MiB\n",
              static_cast<unsigned long long>(stats->files),
              static_cast<unsigned long long>(stats->compressed_files),
              static_cast<unsigned long long>(stats->regions), stats->content_bytes / 1048576.0,
              stats->archive_bytes / 1048576.0);
  return 0;
}
