// The benchmark suite: each figure of the library beside the machine's own limit, measured in
// the same run, and the ratios between them. The figures with targets (open against raw node
// reads, get_file against pread, survey scaling, LRS decoding against memcpy and LRS compression)
// are measured interleaved, round by round.
//
//   tarnwick_dat_bench --archive PATH [--rounds N] [--ratios-only] [google-benchmark flags]
//   tarnwick_dat_bench --lrs-only [--rounds N]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/format.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>
#include <tarnwick_dat/survey.hpp>
#include <vector>

#include "bench_data.hpp"
#include "previous_lrs.hpp"

// Runs one of several measuring passes chosen by command-line flags and prints each figure beside
// its limit. main takes its own flags out of the arguments, hands the rest to Google Benchmark,
// and then measures child processes first, interleaved pairs next and the registered benchmarks
// last; the tables follow once measuring is over. The archive path and the open-only switch are
// globals that main sets before anything reads them, because the archive is loaded once, at first
// use, and kept. A failed read, decode or comparison mostly ends the process through die, while a
// missed target is just printed as FAIL and leaves the exit status at 0.
extern char** environ;

namespace tarnwick_dat::bench {
namespace {

// Set by main before the first call of Archive::get(), which loads from it once; a later change
// would not reload anything. The survey archives and the verify copy are placed beside this path,
// so its directory must be writable.
std::string g_archive_path;
// --open-only: the open pair alone.
bool g_open_only = false;

// Ends the measuring process with status 2, the same status as a usage error. Forked children do
// not come through here; they leave with _exit.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "tarnwick_dat_bench: %s\n", message.c_str());
  std::exit(2);
}

// Loops because pread may return fewer bytes than asked for. A return of 0 means the end of the
// file and counts as a failure like an error does, so callers must keep the range inside the file.
// With size 0 nothing is read.
void pread_exact(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
    if (n <= 0) die("raw read failed");
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

using coding::load_u32;

// Everything the benchmarks read, loaded once.
struct Archive {
  // A descriptor of its own for the raw reads, apart from the one the database works with. It
  // stays open as long as the static archive lives.
  int fd = -1;
  std::uint64_t size = 0;
  std::uint32_t block_size = 0;
  std::optional<DatDatabase> database;
  // The stored files that are not Regions, in ascending id order. Compressed files are left out,
  // so the get_file figures compare plain copying with pread and contain no decompression.
  std::vector<DatFileEntry> uncompressed;
  std::uint64_t uncompressed_bytes = 0;
  // The content of the Regions as get_file returned it, loaded ahead so that BM_RegionUnpack times
  // decoding without file access.
  std::vector<Bytes> regions;
  std::uint64_t region_bytes = 0;
  std::vector<std::uint32_t> node_blocks;  // every block of every directory node

  static Archive& get() {
    // A function-local static: the load happens on the first call and later calls return the same
    // object. Modes that do not call get(), such as --lrs-only, therefore need no archive in
    // memory.
    static Archive archive = load();
    return archive;
  }

 private:
  // The blocks of a chain of `size` bytes, followed with the archive's rules.
  void add_chain_blocks(std::uint32_t offset, std::uint32_t size) {
    // The first four bytes of a block hold the offset of the next one, so a block of 1024 bytes
    // carries 1020 bytes of content. The block size must be above 4, or the remaining count would
    // not fall.
    const std::uint32_t payload = block_size - 4;
    std::uint32_t remaining = size;
    std::uint8_t word[4];
    while (remaining > 0) {
      // Noted before the link is read, so the last block of a chain is counted too. A chain of
      // 2500 bytes in blocks of 1024 gives three offsets, for 1020, 1020 and 460 bytes.
      node_blocks.push_back(offset);
      pread_exact(fd, word, 4, offset);
      const std::uint32_t next = load_u32(word);
      // A zero link ends the chain even when bytes are still outstanding, since there is no
      // further block to list.
      if (next == 0) break;
      // The minimum keeps the unsigned count from wrapping on the last block: with 460 bytes left
      // it subtracts 460 and not 1020, reaches 0 and stops the loop.
      remaining -= std::min(payload, remaining);
      offset = next;
    }
  }

  static Archive load() {
    Archive a;
    auto database = DatDatabase::open(g_archive_path);
    if (!database) die("cannot open " + g_archive_path + ": " + database.error().debug());
    a.database.emplace(std::move(*database));
    a.fd = open(g_archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    a.size = a.database->archive_size();
    a.block_size = a.database->header().block_size;
    std::vector<DatFileEntry> entries;
    for (const auto& [id, entry] : a.database->entries()) entries.push_back(entry);
    // The id map iterates in an order of its own; sorting makes the read order of the get_file
    // measurement depend on the ids alone.
    std::sort(entries.begin(), entries.end(),
              [](const auto& x, const auto& y) { return x.id < y.id; });
    for (const auto& entry : entries) {
      // The Region test comes first, so a Region lands in the Region list whether it is stored
      // compressed or not. What fails both tests, a compressed file of another kind, is dropped.
      if (is_region_id(entry.id)) {
        auto bytes = a.database->get_file(entry.id);
        if (!bytes) die("cannot read a Region");
        a.region_bytes += bytes->size();
        a.regions.push_back(std::move(*bytes));
      } else if (!entry.compressed()) {
        a.uncompressed.push_back(entry);
        a.uncompressed_bytes += entry.size;
      }
    }
    // Walk the directory the way the reader does, noting every node's blocks.
    std::vector<std::uint32_t> pending{a.database->header().root_offset};
    // An explicit stack takes the place of recursion. The order of the visit fixes the order of
    // node_blocks, and with it the order in which the raw reads jump about the file.
    while (!pending.empty()) {
      const std::uint32_t node = pending.back();
      pending.pop_back();
      // An offset of 0 stands for no node, so a zero root or an empty branch slot is passed over.
      if (node == 0) continue;
      // The blocks are listed with raw reads, then the node is read through the database. Both
      // start at the same offset and ask for the same size, so the list covers what opening has to
      // read for this node.
      a.add_chain_blocks(node, kNodeSize);
      auto bytes = a.database->read_file_data(node, kNodeSize);
      if (!bytes) die("cannot read a directory node");
      const std::uint32_t count = load_u32(bytes->data() + kEntryCountOffset);
      // A first branch of 0 marks a leaf; its other branch words are not looked at.
      if (load_u32(bytes->data() + kBranchesOffset) == 0) continue;
      // An inner node with n entries has n + 1 children, hence the <=: with 3 entries the loop
      // takes branches 0 to 3. The second bound keeps the index inside the branch table whatever
      // the count word says.
      for (std::uint32_t i = 0; i <= count && i < kMaxBranches; ++i) {
        pending.push_back(load_u32(bytes->data() + kBranchesOffset + 4 * i));
      }
    }
    return a;
  }
};

// The LRS samples: 4 MiB of text-like content, binary-like records (about half the items are
// literals) and literal-heavy records (two thirds), each the same in every run.
struct LrsSample {
  // print_lrs compares this text to decide which targets apply, so a renamed sample loses its
  // targets unless the comparisons there change with it.
  const char* name;
  Bytes content;
  Bytes packed;           // by today's compressor
  Bytes packed_previous;  // by the previous one
};

// Built on first use and shared by the registered benchmarks and measure_lrs. Every sample has its
// own generator with a fixed seed, so changing the size or the recipe of one leaves the content of
// the others as it was.
const std::vector<LrsSample>& lrs_samples() {
  static const std::vector<LrsSample> samples = [] {
    std::vector<LrsSample> all;
    std::mt19937_64 text_rng(5), binary_rng(6), literal_rng(7);
    all.push_back({"text-like", text_like(text_rng, 4u << 20), {}, {}});
    all.push_back({"binary-like records", binary_like(binary_rng, 4u << 20), {}, {}});
    all.push_back({"literal-heavy records", literal_heavy(literal_rng, 4u << 20), {}, {}});
    for (LrsSample& sample : all) {
      sample.packed = utils::compress_lrs(sample.content);
      sample.packed_previous = previous_compress_lrs(sample.content);
      // Checked before any timing, so that a speed is not reported for a decoder that returns the
      // wrong bytes.
      if (utils::decompress_lrs(sample.packed) != sample.content) die("LRS round trip failed");
    }
    return all;
  }();
  return samples;
}

void BM_DecompressLrs(benchmark::State& state) {
  // The benchmark argument is the index of the sample, 0 to 2. The samples are built here on first
  // use, ahead of the timed loop, so generating and compressing them does not count.
  const Bytes& input = lrs_samples()[static_cast<std::size_t>(state.range(0))].packed;
  std::size_t produced = 0;
  for (auto _ : state) {
    // A new list per iteration, so the cost of allocating the output is part of this figure;
    // measure_lrs reuses its lists and leaves that cost out.
    Bytes out = utils::decompress_lrs(input);
    produced = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts the bytes produced, not the packed bytes read, which makes it comparable
  // with BM_MemcpyOutput. The ratio counter is output over input: 4 MiB from 1 MiB would show as
  // 4.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * produced));
  state.counters["ratio"] = static_cast<double>(produced) / static_cast<double>(input.size());
  state.SetLabel(lrs_samples()[static_cast<std::size_t>(state.range(0))].name);
}
// print_ratios looks the results up as BM_DecompressLrs/0, /1 and /2, so the function name and
// these arguments are part of that lookup.
BENCHMARK(BM_DecompressLrs)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_MemcpyOutput(benchmark::State& state) {
  // 4 MiB, the size asked for in each LRS sample, so that the copy and the decoders write about
  // the same amount. The destination is a new list in every iteration, as it is in
  // BM_DecompressLrs.
  const Bytes source(4u << 20, 0x5A);
  for (auto _ : state) {
    Bytes out(source.size());
    std::memcpy(out.data(), source.data(), source.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_MemcpyOutput)->Unit(benchmark::kMillisecond);

// One iteration decodes the whole Region list, so the byte count per iteration is the sum over all
// of them. The cursor is made anew for each Region because unpacking advances it.
void BM_RegionUnpack(benchmark::State& state) {
  Archive& a = Archive::get();
  for (auto _ : state) {
    for (const auto& bytes : a.regions) {
      RecordCursor cursor(bytes);
      auto region = file_type::region::Region::unpack(cursor);
      if (!region) state.SkipWithError("Region failed to decode");
      benchmark::DoNotOptimize(region);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.region_bytes));
  state.counters["regions"] = static_cast<double>(a.regions.size());
}
BENCHMARK(BM_RegionUnpack)->Unit(benchmark::kMillisecond);

// Interleaved measurements. Operations that are to be compared run in turn, round after round,
// the order rotating each round, so that whatever else the machine is doing at a moment weighs on
// all of them alike. Each round gives one ratio; the table shows the median ratio with its
// interquartile range and its extremes.
using Clock = std::chrono::steady_clock;

// Uses a steady clock, so that an adjustment of the system time during a step cannot distort or
// reverse the interval.
template <typename F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Spread {
  double median = 0;
  double p25 = 0;
  double p75 = 0;
  double min = 0;
  double max = 0;
};

// Takes its argument by value because it sorts, while callers still need their values in round
// order for the ratios. An empty list gives zeros, which also keeps size() - 1 below from
// wrapping.
Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    // Interpolates between neighbours. With 15 values the lower quartile is at position 3.5,
    // halfway between the fourth and fifth smallest, and the median at position 7. For the values
    // 1, 2, 3, 4 the median position is 1.5 and the result 2.5.
    const double pos = q * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    // At the largest value, or with a single value, there is no upper neighbour; the clamp makes
    // both indices equal and the interpolated part zero.
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
  };
  return Spread{at(0.5), at(0.25), at(0.75), values.front(), values.back()};
}

// Covers the calling thread alone, so work that an operation hands to another thread or process
// would be missing. The start of the scale has no meaning; callers take differences.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds per operation, round by round: wall-clock time, and the CPU time of this thread (user
// and system, page faults included), which other processes on a busy machine disturb far less.
struct Timing {
  // Indexed first by operation, in the order of the list given to interleave, then by round. Equal
  // positions in two inner lists come from the same round, which the ratios depend on.
  std::vector<std::vector<double>> wall;
  std::vector<std::vector<double>> cpu;
};

// Times every operation once per round, after one round that is not kept.
Timing interleave(const std::vector<std::function<void()>>& ops, int rounds) {
  Timing t{std::vector<std::vector<double>>(ops.size()),
           std::vector<std::vector<double>>(ops.size())};
  // Round -1 is the warm-up: it runs every operation, filling caches and growing reused lists, and
  // its times are dropped at the test below.
  for (int round = -1; round < rounds; ++round) {
    for (std::size_t k = 0; k < ops.size(); ++k) {
      // Rotates the starting operation. With three operations round 0 runs 1, 2, 0, round 1 runs
      // 2, 0, 1 and round 2 runs 0, 1, 2. The + 1 keeps the warm-up round from converting a
      // negative number. Results are filed under the operation and not under its place in the
      // round.
      const std::size_t which = (k + static_cast<std::size_t>(round + 1)) % ops.size();
      // The CPU clock is read outside the wall-clock interval, so the two reads of the CPU clock
      // do not add to the wall time.
      const double cpu_start = thread_cpu_seconds();
      const double wall = seconds_of(ops[which]);
      const double cpu = thread_cpu_seconds() - cpu_start;
      if (round >= 0) {
        t.wall[which].push_back(wall);
        t.cpu[which].push_back(cpu);
      }
    }
  }
  return t;
}

// f(a[i], b[i]) for each round i.
template <typename F>
std::vector<double> per_round(const std::vector<double>& a, const std::vector<double>& b, F f) {
  // Expects b to be at least as long as a; lists from one call of interleave have equal length.
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(f(a[i], b[i]));
  return out;
}

std::vector<double> scaled(const std::vector<double>& values, double factor) {
  std::vector<double> out;
  for (double v : values) out.push_back(v * factor);
  return out;
}

// MB/s from seconds per pass over `bytes`.
std::vector<double> rate_mbs(const std::vector<double>& seconds, double bytes) {
  // A megabyte is 10^6 bytes here, while the samples are sized in powers of two: 4 MiB in 2 ms is
  // 4194304 / 0.002 / 10^6, about 2097 MB/s.
  std::vector<double> out;
  for (double t : seconds) out.push_back(bytes / t / 1e6);
  return out;
}

// The results under one clock. With --open-only the get_file, pread and survey spreads stay at
// zero, and print_pairs stops before it reaches them.
struct PairedFigures {
  int open_rounds = 0;
  int read_rounds = 0;
  int survey_rounds = 0;
  std::uint64_t entries = 0;
  std::uint64_t node_blocks = 0;
  Spread open_ms, nodes_ms, open_ratio;
  Spread get_file_mbs, get_file_into_mbs, pread_mbs, get_file_ratio, get_file_into_ratio;
  // The two counts go into the names of the survey archives and into the printed lines. Their
  // quotient of ten is what the limit of 12 on the scaling ratio is built on.
  std::uint32_t small_regions = 8000;
  std::uint32_t large_regions = 80000;
  Spread small_survey_ms, large_survey_ms, survey_ratio;
};

// The survey over an archive of small Regions: open, walk, decode, gather.
void run_survey(const std::filesystem::path& path) {
  auto database = DatDatabase::open(path);
  if (!database) die("cannot open " + path.string());
  auto result = survey::survey_archive(*database);
  benchmark::DoNotOptimize(result);
}

// The figures by wall-clock time ([0]) and by CPU time ([1]).
std::array<PairedFigures, 2> measure_pairs(int rounds) {
  // Loads the archive before the first timed step, so that the load falls into no measurement.
  Archive& a = Archive::get();
  std::array<PairedFigures, 2> both;
  for (PairedFigures& f : both) {
    f.entries = a.database->entries().size();
    f.node_blocks = a.node_blocks.size();
    // Opening gets twice the rounds of the other pairs: 30 with the default of 15.
    f.open_rounds = 2 * rounds;
    f.read_rounds = rounds;
    f.survey_rounds = rounds;
  }
  const int open_rounds = 2 * rounds;

  // Opening against reading every block of every directory node with one pread each.
  {
    std::vector<std::uint8_t> block(a.block_size);
    // The position in this list is the index into the times below: 0 is the open, 1 the raw reads.
    // The database goes out of scope inside its step, so tearing it down is timed along with
    // opening it.
    const auto timing = interleave({[&] {
                                      auto database = DatDatabase::open(g_archive_path);
                                      if (!database) die("open failed");
                                      benchmark::DoNotOptimize(database);
                                    },
                                    [&] {
                                      for (std::uint32_t offset : a.node_blocks)
                                        pread_exact(a.fd, block.data(), block.size(), offset);
                                      // Makes the compiler treat the buffer as used, although its
                                      // content is not looked at.
                                      benchmark::ClobberMemory();
                                    }},
                                   open_rounds);
    for (int clock = 0; clock < 2; ++clock) {
      const auto& times = clock == 0 ? timing.wall : timing.cpu;
      PairedFigures& f = both[clock];
      f.open_ms = spread_of(scaled(times[0], 1e3));
      f.nodes_ms = spread_of(scaled(times[1], 1e3));
      // A quotient per round, then the median of the quotients, which can differ from the quotient
      // of the two medians. Opens of 3, 4 and 8 ms against reads of 2, 4 and 4 ms give the ratios
      // 1.5, 1 and 2, median 1.5, while both medians are 4 ms.
      f.open_ratio = spread_of(per_round(times[0], times[1], std::divides<>()));
    }
  }
  if (g_open_only) return both;

  // get_file of every uncompressed file (a new list each, and one reused list) against reading
  // the whole archive with 1 MiB preads: bytes of content per second against bytes of archive
  // per second.
  {
    std::vector<std::uint8_t> chunk(1 << 20);
    // One list passed to get_file for file after file, in contrast to the first operation, which
    // receives a new list from every call.
    Bytes reused;
    const auto timing = interleave(
        {[&] {
           for (const auto& entry : a.uncompressed) {
             auto bytes = a.database->get_file(entry.id);
             benchmark::DoNotOptimize(bytes);
           }
         },
         [&] {
           for (const auto& entry : a.uncompressed) {
             if (!a.database->get_file(entry.id, reused)) die("get_file failed");
             benchmark::DoNotOptimize(reused.data());
           }
         },
         [&] {
           for (std::uint64_t offset = 0; offset < a.size; offset += chunk.size()) {
             // The last piece is cut to what is left, because pread_exact treats the end of the
             // file as a failure: an archive of 2.5 MiB is read as 1, 1 and 0.5 MiB.
             const std::size_t n =
                 static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), a.size - offset));
             pread_exact(a.fd, chunk.data(), n, offset);
           }
           benchmark::ClobberMemory();
         }},
        rounds);
    const auto content = static_cast<double>(a.uncompressed_bytes);
    const auto archive = static_cast<double>(a.size);
    for (int clock = 0; clock < 2; ++clock) {
      const auto& times = clock == 0 ? timing.wall : timing.cpu;
      PairedFigures& f = both[clock];
      // The operations move different totals, so they are compared by rate and not by time. 1000
      // MB of content in 0.5 s is 2000 MB/s; 1100 MB of archive in 0.5 s is 2200 MB/s; the ratio
      // is 0.91. Here higher is better, while for the open ratio lower is.
      const auto fresh = rate_mbs(times[0], content);
      const auto into = rate_mbs(times[1], content);
      const auto raw = rate_mbs(times[2], archive);
      f.get_file_mbs = spread_of(fresh);
      f.get_file_into_mbs = spread_of(into);
      f.pread_mbs = spread_of(raw);
      f.get_file_ratio = spread_of(per_round(fresh, raw, std::divides<>()));
      f.get_file_into_ratio = spread_of(per_round(into, raw, std::divides<>()));
    }
  }

  // The survey over 8,000 and over 80,000 small Regions: linear work takes ten times as long.
  {
    const PairedFigures& f = both[0];
    const auto dir = std::filesystem::path(g_archive_path).parent_path();
    const auto small = dir / ("survey-" + std::to_string(f.small_regions) + ".dat");
    const auto large = dir / ("survey-" + std::to_string(f.large_regions) + ".dat");
    for (const auto& [path, count] :
         {std::pair{small, f.small_regions}, std::pair{large, f.large_regions}}) {
      // A survey archive from an earlier run is taken as it is. After a change to what
      // write_survey_archive writes, the old files must be deleted, since their names carry just
      // the count.
      if (std::filesystem::exists(path)) continue;
      // Written under another name in the same directory and then renamed, so that a run cut short
      // leaves no partial file under the name that the test above accepts.
      const auto tmp = std::filesystem::path(path.string() + ".tmp");
      if (auto written = write_survey_archive(tmp, count); !written) die(written.error());
      std::filesystem::rename(tmp, path);
    }
    const auto timing =
        interleave({[&] { run_survey(small); }, [&] { run_survey(large); }}, rounds);
    for (int clock = 0; clock < 2; ++clock) {
      const auto& times = clock == 0 ? timing.wall : timing.cpu;
      PairedFigures& g = both[clock];
      g.small_survey_ms = spread_of(scaled(times[0], 1e3));
      g.large_survey_ms = spread_of(scaled(times[1], 1e3));
      // Large over small: work in proportion to the number of Regions gives about 10, work growing
      // with its square would tend towards 100.
      g.survey_ratio = spread_of(per_round(times[1], times[0], std::divides<>()));
    }
  }
  return both;
}

// The format must take exactly one double, and a number longer than 63 characters would be cut.
// With "%.2f" the result reads like 1.20 (IQR 1.10-1.30, range 1.00-1.50).
std::string show(const Spread& s, const char* format) {
  auto one = [&](double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, v);
    return std::string(buffer);
  };
  return one(s.median) + " (IQR " + one(s.p25) + "-" + one(s.p75) + ", range " + one(s.min) + "-" +
         one(s.max) + ")";
}

// Verdicts look at the median alone; the quartiles and extremes are there for judging how noisy
// the run was.
void print_pairs(const PairedFigures& f, const char* clock) {
  auto verdict = [](bool ok) { return ok ? "PASS" : "FAIL"; };
  std::printf("\n== interleaved, %s: median (interquartile range, range) ==\n", clock);
  std::printf("open archive, %llu entries         %s ms\n",
              static_cast<unsigned long long>(f.entries), show(f.open_ms, "%.2f").c_str());
  std::printf("raw pread of its %llu node blocks  %s ms\n",
              static_cast<unsigned long long>(f.node_blocks), show(f.nodes_ms, "%.2f").c_str());
  std::printf("  open / raw node reads            %s, %d rounds   target <= 1.50: %s\n",
              show(f.open_ratio, "%.2f").c_str(), f.open_rounds,
              verdict(f.open_ratio.median <= 1.5));
  if (g_open_only) return;
  std::printf("get_file uncompressed, new list    %s MB/s\n", show(f.get_file_mbs, "%.0f").c_str());
  std::printf("get_file uncompressed, reused list %s MB/s\n",
              show(f.get_file_into_mbs, "%.0f").c_str());
  std::printf("raw pread of the archive, 1 MiB    %s MB/s\n", show(f.pread_mbs, "%.0f").c_str());
  std::printf("  get_file / pread, new list       %s, %d rounds   target >= 0.85: %s\n",
              show(f.get_file_ratio, "%.2f").c_str(), f.read_rounds,
              verdict(f.get_file_ratio.median >= 0.85));
  std::printf("  get_file / pread, reused list    %s, %d rounds   target >= 0.80: %s\n",
              show(f.get_file_into_ratio, "%.2f").c_str(), f.read_rounds,
              verdict(f.get_file_into_ratio.median >= 0.8));
  std::printf("survey of %u small Regions       %s ms\n", f.small_regions,
              show(f.small_survey_ms, "%.1f").c_str());
  std::printf("survey of %u small Regions      %s ms\n", f.large_regions,
              show(f.large_survey_ms, "%.1f").c_str());
  // The limit of 12 allows the tenfold input a fifth more than strictly proportional time.
  std::printf("  survey scaling %u / %u      %s, %d rounds   target <= 12: %s\n", f.large_regions,
              f.small_regions, show(f.survey_ratio, "%.2f").c_str(), f.survey_rounds,
              verdict(f.survey_ratio.median <= 12.0));
}

// LRS decoding and compression, interleaved. Per sample: today's decoder, the previous one and
// memcpy of the same output, each into a list reused from round to round (so that none pays for
// fresh pages; the memcpy destination is as large as the output); then today's compressor and
// the previous one on the content.
struct LrsFigures {
  struct Sample {
    const char* name = "";
    std::size_t content = 0, packed = 0, packed_previous = 0;
    Spread decode_mbs, previous_decode_mbs, memcpy_mbs, baseline_decode_mbs, avx2_decode_mbs;
    // Quotients of rates, so above 1 means the first is faster. decode_ratio and previous_ratio
    // divide by memcpy; decode_speedup and avx2_speedup divide by the previous decoder;
    // baseline_ratio and avx2_ratio divide today's unrestricted decoder by the loop they are named
    // after.
    Spread decode_ratio, previous_ratio, decode_speedup, baseline_ratio, avx2_ratio, avx2_speedup;
    Spread compress_mbs, previous_compress_mbs, compress_speedup;
  };
  int rounds = 0;
  bool has_avx2 = false;  // the AVX2 loop was timed as well
  std::vector<Sample> samples;
};

// The figures by wall-clock time ([0]) and by CPU time ([1]).
std::array<LrsFigures, 2> measure_lrs(int rounds) {
  // Each decoding step runs a few times, so that a step takes milliseconds.
  constexpr int kDecodeRepeats = 4;
  std::array<LrsFigures, 2> both;
  for (LrsFigures& f : both) f.rounds = rounds;
  // The call selects a loop and also tells whether the processor has it. The choice outlasts the
  // call, so the fastest loop is put back right after; otherwise the first operation would be
  // timed on the AVX2 loop.
  const bool has_avx2 = utils::detail::use_lrs_decoder(utils::detail::LrsDecoder::avx2);
  utils::detail::use_lrs_decoder(utils::detail::LrsDecoder::fastest);
  for (LrsFigures& f : both) f.has_avx2 = has_avx2;
  for (const LrsSample& sample : lrs_samples()) {
    // One output list per decoder, so that after the timing every decoder's own result can be
    // compared with the content.
    Bytes out;
    Bytes previous_out;
    Bytes baseline_out;
    Bytes avx2_out;
    Bytes copy(sample.content.size());
    // Today's decoder on one group loop; nothing where the processor lacks it.
    auto pinned = [&](utils::detail::LrsDecoder loop, Bytes& into) {
      // The loop is captured by value because it is a parameter that is gone once pinned returns;
      // the sample and the output list outlive the timing and are captured by reference.
      return [&sample, loop, &into] {
        // Without the loop the step returns at once and its time means nothing, which is why the
        // AVX2 times are used further down under has_avx2 alone.
        if (!utils::detail::use_lrs_decoder(loop)) return;
        for (int i = 0; i < kDecodeRepeats; ++i) {
          if (!utils::decompress_lrs_into(sample.packed, into)) die("decompression failed");
          benchmark::DoNotOptimize(into.data());
        }
        // Puts the fastest loop back inside the step. The order rotates, so the next operation may
        // be the one that times today's decoder without a restriction.
        utils::detail::use_lrs_decoder(utils::detail::LrsDecoder::fastest);
      };
    };
    // The indices used below follow this order: 0 today's decoder, 1 the previous one, 2 memcpy, 3
    // the baseline loop, 4 the AVX2 loop.
    const auto decoding =
        interleave({[&] {
                      for (int i = 0; i < kDecodeRepeats; ++i) {
                        if (!utils::decompress_lrs_into(sample.packed, out))
                          die("decompression failed");
                        benchmark::DoNotOptimize(out.data());
                      }
                    },
                    [&] {
                      for (int i = 0; i < kDecodeRepeats; ++i) {
                        previous_decompress_lrs_into(sample.packed, previous_out);
                        benchmark::DoNotOptimize(previous_out.data());
                      }
                    },
                    [&] {
                      for (int i = 0; i < kDecodeRepeats; ++i) {
                        std::memcpy(copy.data(), sample.content.data(), copy.size());
                        benchmark::DoNotOptimize(copy.data());
                        benchmark::ClobberMemory();
                      }
                    },
                    // Today's decoder held to the baseline instruction set, and to the AVX2
                    // loop (the fastest one where the processor has no AVX-512).
                    pinned(utils::detail::LrsDecoder::baseline, baseline_out),
                    pinned(utils::detail::LrsDecoder::avx2, avx2_out)},
                   rounds);
    // Compares what the last round left in each list, outside the timed steps. Without AVX2 its
    // list was not filled, so it is exempt from the comparison.
    if (out != sample.content || previous_out != sample.content || baseline_out != sample.content ||
        (has_avx2 && avx2_out != sample.content))
      die("LRS decoders disagree");
    std::size_t packed = 0;
    std::size_t packed_previous = 0;
    // One compression per step with no repeats, and the packed result is freed within the step.
    // Just its size is kept, for the comparison of the two compressors.
    const auto compressing =
        interleave({[&] { packed = utils::compress_lrs(sample.content).size(); },
                    [&] { packed_previous = previous_compress_lrs(sample.content).size(); }},
                   rounds);
    // A decoding step produces the content four times, so its bytes count four times: 4 x 4194304
    // = 16777216. At 8 ms a step that is about 2097 MB/s. Compression runs once, so its input
    // counts once.
    const auto output = static_cast<double>(kDecodeRepeats) * static_cast<double>(copy.size());
    const auto input = static_cast<double>(sample.content.size());
    for (int clock = 0; clock < 2; ++clock) {
      const auto& decode = clock == 0 ? decoding.wall : decoding.cpu;
      const auto& compress = clock == 0 ? compressing.wall : compressing.cpu;
      LrsFigures::Sample s;
      s.name = sample.name;
      s.content = sample.content.size();
      s.packed = packed;
      s.packed_previous = packed_previous;
      const auto today = rate_mbs(decode[0], output);
      const auto before = rate_mbs(decode[1], output);
      const auto limit = rate_mbs(decode[2], output);
      s.decode_mbs = spread_of(today);
      s.previous_decode_mbs = spread_of(before);
      s.memcpy_mbs = spread_of(limit);
      const auto baseline = rate_mbs(decode[3], output);
      s.baseline_decode_mbs = spread_of(baseline);
      s.baseline_ratio = spread_of(per_round(today, baseline, std::divides<>()));
      if (has_avx2) {
        const auto avx2 = rate_mbs(decode[4], output);
        s.avx2_decode_mbs = spread_of(avx2);
        s.avx2_ratio = spread_of(per_round(today, avx2, std::divides<>()));
        s.avx2_speedup = spread_of(per_round(avx2, before, std::divides<>()));
      }
      s.decode_ratio = spread_of(per_round(today, limit, std::divides<>()));
      s.previous_ratio = spread_of(per_round(before, limit, std::divides<>()));
      s.decode_speedup = spread_of(per_round(today, before, std::divides<>()));
      const auto compress_today = rate_mbs(compress[0], input);
      const auto compress_before = rate_mbs(compress[1], input);
      s.compress_mbs = spread_of(compress_today);
      s.previous_compress_mbs = spread_of(compress_before);
      s.compress_speedup = spread_of(per_round(compress_today, compress_before, std::divides<>()));
      both[clock].samples.push_back(s);
    }
  }
  return both;
}

void print_lrs(const LrsFigures& f, const char* clock) {
  auto verdict = [](bool ok) { return ok ? "PASS" : "FAIL"; };
  std::printf("\n== LRS, interleaved, %s: median (interquartile range, range), %d rounds ==\n",
              clock, f.rounds);
  for (const auto& s : f.samples) {
    // The targets belong to particular samples: the text sample has those for decoding against
    // memcpy and for compression speed, the binary-like one that against the previous decoder. The
    // target for the compressed size applies to all three.
    const bool text = std::strcmp(s.name, "text-like") == 0;
    const bool records = std::strcmp(s.name, "binary-like records") == 0;
    std::printf("%s, %zu bytes (%.2f:1)\n", s.name, s.content,
                static_cast<double>(s.content) / static_cast<double>(s.packed));
    std::printf("  decode                %s MB/s of output\n", show(s.decode_mbs, "%.0f").c_str());
    std::printf("  previous decoder      %s MB/s\n", show(s.previous_decode_mbs, "%.0f").c_str());
    std::printf("  memcpy of the output  %s MB/s\n", show(s.memcpy_mbs, "%.0f").c_str());
    std::printf("  baseline loop         %s MB/s (no SSSE3)\n",
                show(s.baseline_decode_mbs, "%.0f").c_str());
    std::printf("    decode / baseline   %s\n", show(s.baseline_ratio, "%.2f").c_str());
    if (f.has_avx2) {
      std::printf("  AVX2 loop             %s MB/s\n", show(s.avx2_decode_mbs, "%.0f").c_str());
      std::printf("    decode / AVX2 loop  %s\n", show(s.avx2_ratio, "%.3f").c_str());
      std::printf("    AVX2 loop / previous %s\n", show(s.avx2_speedup, "%.2f").c_str());
    }
    // The line is left open because a target may follow; the newline comes at the start of the
    // next unconditional print.
    std::printf("    decode / memcpy     %s", show(s.decode_ratio, "%.3f").c_str());
    if (text) std::printf("   target >= 0.22: %s", verdict(s.decode_ratio.median >= 0.22));
    std::printf("\n    previous / memcpy   %s\n", show(s.previous_ratio, "%.3f").c_str());
    std::printf("    decode / previous   %s", show(s.decode_speedup, "%.2f").c_str());
    if (records) std::printf("   target >= 2: %s", verdict(s.decode_speedup.median >= 2.0));
    std::printf("\n  compress              %s MB/s of input", show(s.compress_mbs, "%.1f").c_str());
    if (text) std::printf("   target >= 200: %s", verdict(s.compress_mbs.median >= 200.0));
    std::printf("\n  previous compressor   %s MB/s\n",
                show(s.previous_compress_mbs, "%.1f").c_str());
    std::printf("    compress / previous %s\n", show(s.compress_speedup, "%.2f").c_str());
    // The percentage is the change against the previous compressor: 990 bytes against 1000 prints
    // as -1.00%, and a negative value means smaller output.
    std::printf(
        "  compressed size       %zu bytes, previous %zu (%+.2f%%)   target <= previous: %s\n",
        s.packed, s.packed_previous,
        100.0 * (static_cast<double>(s.packed) - static_cast<double>(s.packed_previous)) /
            static_cast<double>(s.packed_previous),
        verdict(s.packed <= s.packed_previous));
  }
}

// Keeps the median of every benchmark for the ratio table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double real_time = 0;  // in the benchmark's time unit
    double bytes_per_second = 0;
  };
  // Keyed by function name and arguments, for example BM_DecompressLrs/0. It fills while the
  // benchmarks run, so print_ratios must come after them.
  std::map<std::string, Figure> medians;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Takes just the aggregate rows named median. The library computes aggregates from repeated
      // runs, hence the repetitions that main adds by default; with a single repetition the map
      // stays empty.
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      Figure figure;
      figure.real_time = run.GetAdjustedRealTime();
      // The library sets this counter from SetBytesProcessed; a benchmark that does not call it
      // keeps a rate of 0.
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        figure.bytes_per_second = it->second;
      }
      // Put together from the parts of the name, since the full name can carry suffixes such as
      // the repetition count, and the lookups in print_ratios would then miss.
      medians[run.run_name.function_name +
              (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] = figure;
    }
    // Passes all rows on, so the usual console table still appears.
    ConsoleReporter::ReportRuns(runs);
  }
};

struct SurveyFigures {
  double wall_seconds = 0;
  double peak_rss_mib = 0;
};

// Runs the survey executable on the archive; the median wall time and the largest peak RSS.
std::optional<SurveyFigures> measure_survey(int runs) {
#ifdef TARNWICK_SURVEY_EXECUTABLE
  std::vector<double> walls;
  double peak = 0;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> env_strings;
    // Copies the environment without an inherited setting of the variable, then adds one that
    // names the benchmark archive; two settings of the same name would leave it open which one the
    // child sees. 20 is the length of the name with its equals sign.
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "TARNWICK_PORTAL_DAT=", 20) != 0) env_strings.emplace_back(*e);
    }
    env_strings.push_back("TARNWICK_PORTAL_DAT=" + g_archive_path);
    // The pointers are taken after the last string has been added, because a growing vector moves
    // its strings and would leave earlier pointers dangling. The list must end in a null pointer
    // for execve.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = TARNWICK_SURVEY_EXECUTABLE;
    char* argv[] = {program.data(), nullptr};
    // fork, not posix_spawn: a vfork-style child would carry this process's resident size
    // into the survey's peak.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // A failed fork gives an empty result, which the table prints as not measured, whereas a child
    // that runs and fails ends the whole run.
    if (pid < 0) return {};
    if (pid == 0) {
      // The report goes to /dev/null, so a terminal's speed does not enter the time and the tables
      // here stay readable.
      const int null_fd = ::open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execve(program.c_str(), argv, envp.data());
      // Reached when execve fails. _exit skips the exit handlers and the buffered output inherited
      // from the parent, and the status 127 makes the check in the parent fail.
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the resource usage of this one child, so the peak of one run can be told from
    // that of another.
    wait4(pid, &status, 0, &usage);
    walls.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the survey failed on the archive");
    // Linux reports ru_maxrss in KiB: 51200 becomes 50 MiB.
    peak = std::max(peak, static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  std::sort(walls.begin(), walls.end());
  // The middle element after sorting, index 1 of 3 runs; for an even count it is the upper of the
  // two middle ones. At least one run is needed.
  return SurveyFigures{walls[walls.size() / 2], peak};
#else
  (void)runs;
  return {};
#endif
}

// Runs `argv` with standard output and error to /dev/null; the wall time in seconds, or nullopt
// when it cannot be started. `ok_status` is the exit status expected.
std::optional<double> run_timed(std::vector<std::string> argv, int ok_status) {
  // The arguments arrive by value, so these pointers refer to strings that this call owns and that
  // do not move before execv reads them.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // execv does not search PATH, so the first argument has to be a path to the program. If it
    // cannot be executed, the child leaves with 127.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Death by a signal or another exit status also gives no time, so a failed run cannot pass for a
  // fast one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != ok_status) return std::nullopt;
  return wall;
}

struct VerifyFigures {
  double cat_median = 0;
  double verify_median = 0;
  double ratio_median = 0;  // of the pairs' ratios
  double ratio_min = 0;
  double ratio_max = 0;
  int runs = 0;
};

// `tarnwick-dat verify` against `cat archive >/dev/null`, both from the page cache: the two run
// in turns, `runs` times, so that both see the same load; the ratio is taken pair by pair.
std::optional<VerifyFigures> verify_pairs(const std::string& path, int runs) {
#ifdef TARNWICK_TOOL_EXECUTABLE
  std::vector<double> cats;
  std::vector<double> verifies;
  std::vector<double> ratios;
  for (int i = 0; i < runs; ++i) {
    const auto cat = run_timed({"/bin/cat", path}, 0);
    const auto verify = run_timed({TARNWICK_TOOL_EXECUTABLE, "--archive", path, "verify"}, 0);
    if (!cat) die("cat of the archive failed");
    if (!verify) die("verify reported problems in the benchmark archive (or failed)");
    cats.push_back(*cat);
    verifies.push_back(*verify);
    // Below 1 means that verify finished sooner than cat. The quotient is taken from neighbouring
    // runs, so a slow spell that covers both largely cancels out.
    ratios.push_back(*verify / *cat);
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // With an odd number of runs this is the true middle value: index 3 of the 7 that main asks
    // for.
    return values[values.size() / 2];
  };
  return VerifyFigures{median(cats),
                       median(verifies),
                       median(ratios),
                       *std::min_element(ratios.begin(), ratios.end()),
                       *std::max_element(ratios.begin(), ratios.end()),
                       runs};
#else
  (void)path;
  (void)runs;
  return {};
#endif
}

// The page cache holds a file in folios whose size depends on how the file came in: one written
// in small pieces sits in small folios, where `cat` copies some 4-5 GB/s here; the same file
// dropped and read back through readahead sits in large ones, and `cat` copies it 2-3 times as
// fast. verify is timed against `cat` in both states, on a copy of the archive written 4 KiB at a
// time (state 0), then dropped from the cache (flushed first: dirty pages are not dropped) and
// read back once by `cat` (state 1). The copy is removed afterwards.
std::array<std::optional<VerifyFigures>, 2> measure_verify(int runs) {
  // The copy lies beside the archive, so that directory needs room for the archive a second time.
  const std::string copy = g_archive_path + ".verify-copy";
  {
    const int in = ::open(g_archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    // Truncates a copy that an earlier run may have left, so no old bytes remain behind the new
    // end.
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) die("cannot copy the archive for the verify pairs");
    std::array<char, 4096> piece;
    for (;;) {
      const ssize_t n = ::read(in, piece.data(), piece.size());
      if (n < 0) die("cannot read the archive");
      if (n == 0) break;
      // A short write counts as a failure, so a copy that passes this loop has all the bytes that
      // were read.
      if (::write(out, piece.data(), static_cast<std::size_t>(n)) != n) die("cannot write a copy");
    }
    ::close(in);
    // After the flush the pages are clean but still cached as they were written, which is the
    // state the first set of pairs needs.
    if (::fsync(out) != 0) die("cannot flush the copy");
    ::close(out);
  }
  std::array<std::optional<VerifyFigures>, 2> states;
  // Must be timed before the block below, which throws away the cached pages this state consists
  // of.
  states[0] = verify_pairs(copy, runs);
  {
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    // A length of 0 means up to the end of the file. posix_fadvise returns the error number
    // itself, hence the comparison with 0 and not with -1.
    if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) die("cannot drop the copy");
    ::close(fd);
    // Fills the cache again before the timing starts. Its own time is not used, since this pass
    // may have to go to the disk.
    if (!run_timed({"/bin/cat", copy}, 0)) die("cat of the copy failed");
  }
  states[1] = verify_pairs(copy, runs);
  std::filesystem::remove(copy);
  return states;
}

void print_verify(const std::array<std::optional<VerifyFigures>, 2>& states) {
  // Both labels are padded to the same width so that the columns line up, and their order matches
  // the indices set in measure_verify.
  static constexpr const char* kState[] = {"as written  ", "read back   "};
  auto verdict = [](bool ok) { return ok ? "PASS" : "FAIL"; };
  for (int state = 0; state < 2; ++state) {
    const auto& verify = states[state];
    if (!verify) {
      std::printf("verify vs cat           not measured (tool not built)\n");
      // Whether the tool was built holds for both states alike, so one line is enough.
      return;
    }
    std::printf(
        "verify vs cat, %s%6.3f s  cat %.3f s  ratio %.2f (%.2f..%.2f over %d pairs)"
        "   target <= 1.00: %s\n",
        kState[state], verify->verify_median, verify->cat_median, verify->ratio_median,
        verify->ratio_min, verify->ratio_max, verify->runs, verdict(verify->ratio_median <= 1.0));
  }
}

void print_ratios(const MedianReporter& reporter, const std::optional<SurveyFigures>& survey,
                  const std::array<std::optional<VerifyFigures>, 2>& verify) {
  // A name without a median gives zeros, so a benchmark left out by a filter flag shows as 0 in
  // the table and does not stop the report.
  auto figure = [&](const std::string& name) {
    auto it = reporter.medians.find(name);
    return it == reporter.medians.end() ? MedianReporter::Figure{} : it->second;
  };
  const auto text = figure("BM_DecompressLrs/0");
  const auto binary = figure("BM_DecompressLrs/1");
  const auto literal = figure("BM_DecompressLrs/2");
  const auto copy = figure("BM_MemcpyOutput");
  const auto region = figure("BM_RegionUnpack");
  const double mb = 1e6;
  auto verdict = [](bool ok) { return ok ? "PASS" : "FAIL"; };

  std::printf("\n== Google Benchmark medians ==\n");
  std::printf(
      "decompress_lrs text     %9.0f MB/s memcpy          %8.0f MB/s ratio %.2f   target >= 1000 "
      "MB/s: %s\n",
      text.bytes_per_second / mb, copy.bytes_per_second / mb,
      text.bytes_per_second / copy.bytes_per_second, verdict(text.bytes_per_second >= 1e9));
  std::printf("decompress_lrs binary   %9.0f MB/s memcpy          %8.0f MB/s ratio %.2f\n",
              binary.bytes_per_second / mb, copy.bytes_per_second / mb,
              binary.bytes_per_second / copy.bytes_per_second);
  std::printf("decompress_lrs literal  %9.0f MB/s memcpy          %8.0f MB/s ratio %.2f\n",
              literal.bytes_per_second / mb, copy.bytes_per_second / mb,
              literal.bytes_per_second / copy.bytes_per_second);
  std::printf("Region::unpack          %9.0f MB/s\n", region.bytes_per_second / mb);
  if (survey) {
    std::printf(
        "survey end to end       %9.2f s     peak RSS %.1f MiB          target < 64 MiB: %s\n",
        survey->wall_seconds, survey->peak_rss_mib, verdict(survey->peak_rss_mib < 64));
  } else {
    std::printf("survey end to end       not measured (survey executable not built)\n");
  }
  print_verify(verify);
}

}  // namespace
}  // namespace tarnwick_dat::bench

// The order of the steps matters: --lrs-only leaves before an archive is demanded, the library's
// flags are parsed before the other modes run, and the children are measured before this process
// loads the archive and grows.
int main(int argc, char** argv) {
  // Our own flag first; the rest goes to Google Benchmark, with repetitions by default.
  std::vector<char*> args;
  bool repetitions_given = false;
  int rounds = 15;
  bool suite = true;
  bool lrs_only = false;
  bool verify_only = false;
  // Starts at 0 so that the program name becomes the first of the passed-on arguments, where
  // Google Benchmark expects it.
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // The value is consumed together with the flag. When the flag comes last and has no value, it
    // is passed on with the other arguments.
    if (arg == "--archive" && i + 1 < argc) {
      tarnwick_dat::bench::g_archive_path = argv[++i];
      continue;
    }
    if (arg == "--rounds" && i + 1 < argc) {
      // Text that is not a number reads as 0 and is raised to 1, so there is at least one kept
      // round behind every spread.
      rounds = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (arg == "--ratios-only") {
      suite = false;
      continue;
    }
    if (arg == "--open-only") {
      tarnwick_dat::bench::g_open_only = true;
      continue;
    }
    if (arg == "--verify-only") {
      verify_only = true;
      continue;
    }
    if (arg == "--lrs-only") {
      lrs_only = true;
      continue;
    }
    // The flag is noted and still passed on; an explicit repetition count turns off both defaults
    // added below.
    if (arg.rfind("--benchmark_repetitions", 0) == 0) repetitions_given = true;
    args.push_back(argv[i]);
  }
  // Named, writable strings, because the argument list holds pointers into them and they must live
  // until the library has parsed the flags.
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (!repetitions_given) {
    args.push_back(repetitions.data());
    args.push_back(aggregates.data());
  }
  if (lrs_only) {
    const auto lrs = tarnwick_dat::bench::measure_lrs(rounds);
    tarnwick_dat::bench::print_lrs(lrs[0], "wall-clock time");
    tarnwick_dat::bench::print_lrs(lrs[1], "CPU time of the measuring thread");
    return 0;
  }
  if (tarnwick_dat::bench::g_archive_path.empty()) {
    std::fprintf(
        stderr,
        "usage: %s --archive PATH [--rounds N] [--ratios-only | --open-only | --verify-only]"
        " [benchmark flags]\n"
        "       %s --lrs-only [--rounds N]\n",
        argv[0], argv[0]);
    return 2;
  }
  // The library takes the flags it knows out of the list and lowers the count.
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (verify_only) {
    tarnwick_dat::bench::print_verify(tarnwick_dat::bench::measure_verify(7));
    return 0;
  }
  if (tarnwick_dat::bench::g_open_only) {
    const auto pairs = tarnwick_dat::bench::measure_pairs(rounds);
    tarnwick_dat::bench::print_pairs(pairs[0], "wall-clock time");
    tarnwick_dat::bench::print_pairs(pairs[1], "CPU time of the measuring thread");
    return 0;
  }
  // The survey runs first, while this process is still small.
  const auto survey = tarnwick_dat::bench::measure_survey(3);
  const auto verify = tarnwick_dat::bench::measure_verify(7);
  // Loads the archive and its Regions into this process, so it comes after the child processes
  // have been measured.
  const auto pairs = tarnwick_dat::bench::measure_pairs(rounds);
  const auto lrs = tarnwick_dat::bench::measure_lrs(rounds);
  tarnwick_dat::bench::MedianReporter reporter;
  if (suite) benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after the benchmarks have run, so that the tables stand together at the end of the
  // output, below the library's own.
  tarnwick_dat::bench::print_pairs(pairs[0], "wall-clock time");
  tarnwick_dat::bench::print_pairs(pairs[1], "CPU time of the measuring thread");
  tarnwick_dat::bench::print_lrs(lrs[0], "wall-clock time");
  tarnwick_dat::bench::print_lrs(lrs[1], "CPU time of the measuring thread");
  if (suite) tarnwick_dat::bench::print_ratios(reporter, survey, verify);
  benchmark::Shutdown();
  return 0;
}
