// The C++ side of the Python speed comparison: opens the archive, reads every file once to fault
// the mapping in, then reads every file again with get_file in id order and prints that loop's
// wall time and the thread's CPU time in seconds, once per repetition, each with a freshly opened
// database. With --checked the reads are checked reads (ReadOptions{.checked = true}), as the
// front ends read.
//
//   get_file_loop ARCHIVE [REPETITIONS] [--checked]
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <vector>

namespace {

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const bool checked = argc == 4 && std::string_view(argv[3]) == "--checked";
  if (argc < 2 || argc > 4 || (argc == 4 && !checked)) {
    fmt::print(stderr, "usage: {} ARCHIVE [REPETITIONS] [--checked]\n", argv[0]);
    return 2;
  }
  const tarnwick_dat::ReadOptions options{.checked = checked};
  const int repetitions = argc >= 3 ? std::atoi(argv[2]) : 1;
  for (int r = 0; r < repetitions; ++r) {
    auto db = tarnwick_dat::DatDatabase::open(argv[1]);
    if (!db) {
      fmt::print(stderr, "cannot open {}: {}\n", argv[1], db.error());
      return 1;
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(db->entries().size());
    for (const auto& [id, entry] : db->entries()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());

    for (const std::uint32_t id : ids) (void)db->get_file(id, options);  // warm-up

    std::uint64_t bytes = 0;
    std::uint64_t failures = 0;
    const double cpu_start = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (const std::uint32_t id : ids) {
      auto file = db->get_file(id, options);
      if (file)
        bytes += file->size();
      else
        ++failures;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double cpu = thread_cpu_seconds() - cpu_start;
    fmt::print("{:.6f} {:.6f} {} {} {}\n", elapsed.count(), cpu, ids.size(), bytes, failures);
  }
  return 0;
}
