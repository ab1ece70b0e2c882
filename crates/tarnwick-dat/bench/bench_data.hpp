// Data for the benchmarks: text-like and binary-like content, and the large benchmark archive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <random>
#include <string>
#include <tarnwick_dat/bytes.hpp>

namespace tarnwick_dat::bench {

// Words and punctuation with a skewed word frequency: compresses like prose or markup.
Bytes text_like(std::mt19937_64& rng, std::size_t size);
// Small integers, floats and ids in fixed-size records with noise: compresses like game data.
// About half of its LRS items are literals.
Bytes binary_like(std::mt19937_64& rng, std::size_t size);
// Records that are mostly noise (random floats and words among a few small fields): two thirds
// of its LRS items are literals and the matches are short.
Bytes literal_heavy(std::mt19937_64& rng, std::size_t size);

struct BenchArchiveStats {
  std::uint64_t files = 0;
  std::uint64_t compressed_files = 0;
  std::uint64_t regions = 0;
  std::uint64_t content_bytes = 0;  // uncompressed content of all files
  std::uint64_t archive_bytes = 0;
};

// Writes the benchmark archive: `files` files with block size 1024, sizes from 100 bytes to
// 1 MiB (about 1 GiB in all for 200,000 files), a fifth of them compressed, and `regions` Region
// records. Deterministic for a given seed.
//
// With `change_every` N > 0 it writes the same archive but for every Nth file (and every Nth
// Region), whose content changes: a few bytes of a file are flipped (its size stays), a Region's
// name and one texture entry change. N = 100 gives the "1% changed" copy.
std::expected<BenchArchiveStats, std::string> write_bench_archive(const std::filesystem::path& path,
                                                                  std::uint32_t files,
                                                                  std::uint32_t regions,
                                                                  std::uint64_t seed = 2026,
                                                                  std::uint32_t change_every = 0);

// Writes an archive of `regions` small Region records (one texture entry each, stored
// compressed) and nothing else: the survey's per-Region cost, for measuring how it scales.
std::expected<void, std::string> write_survey_archive(const std::filesystem::path& path,
                                                      std::uint32_t regions);

}  // namespace tarnwick_dat::bench
