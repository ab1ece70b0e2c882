// The C++ side of the Python speed comparison: opens the archive, reads every file once to fault
// the mapping in, then reads every file again in id order with the checked read (what Python's
// db.get_file makes by default) and prints that loop's wall time and the thread's CPU time in
// seconds, once per repetition, each with a freshly opened database.
//
//   get_file_loop ARCHIVE [REPETITIONS]
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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
  if (argc < 2 || argc > 3) {
    fmt::print(stderr, "usage: {} ARCHIVE [REPETITIONS]\n", argv[0]);
    return 2;
  }
  const int repetitions = argc == 3 ? std::atoi(argv[2]) : 1;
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

    for (const std::uint32_t id : ids) (void)db->get_file_checked(id);  // warm-up

    std::uint64_t bytes = 0;
    std::uint64_t failures = 0;
    const double cpu_start = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (const std::uint32_t id : ids) {
      auto file = db->get_file_checked(id);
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
