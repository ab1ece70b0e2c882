/*
 * Produces repeatable benchmark content from seeded random numbers and writes archives out of it
 * through the builder. The three content generators append words or fixed-size records until the
 * requested size is reached, then cut to it. write_bench_archive builds one text and one binary
 * pool, adds files sliced from them, then adds random Regions; write_survey_archive draws nothing
 * and derives its fields from the index. Both stop at the first writer error and call finish()
 * last. In the large archive all draws share one generator, so adding, removing or reordering a
 * draw changes everything generated after it.
 */
#include "bench_data.hpp"

#include <algorithm>
#include <cmath>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <tarnwick_dat/format.hpp>
#include <vector>

namespace tarnwick_dat::bench {

namespace {

// The order matters: text_like picks an index by geometric rank, so words near the front come up
// far more often than those at the end.
constexpr std::string_view kWords[] = {
    "the",    "of",     "and",   "stone",   "region", "texture", "hollow", "ridge",  "water",
    "light",  "north",  "cairn", "<node",   "id=",    "/>",      "marsh",  "value",  "shadow",
    "bright", "season", "dawn",  "dusk",    "tarn",   "moor",    "height", "scale",  "vertex",
    "path",   "gate",   "tower", "lantern", "field",  "grass",   "sand",   "gravel", "snow"};

// Log-uniform size in [lo, hi).
std::uint32_t log_uniform(std::mt19937_64& rng, double lo, double hi) {
  // Uniform in the logarithm, so equal ratios are equally likely: from 100 to 4096, a size in
  // 100..200 is as probable as one in 2000..4000.
  std::uniform_real_distribution<double> u(std::log(lo), std::log(hi));
  return static_cast<std::uint32_t>(std::exp(u(rng)));
}

// 85% small (100 B..4 KiB), 14% medium (..32 KiB), 1% large (..1 MiB): about 5.8 KB on average.
std::uint32_t file_size(std::mt19937_64& rng) {
  const auto pick = rng() % 100;
  if (pick < 85) return log_uniform(rng, 100, 4096);
  if (pick < 99) return log_uniform(rng, 4096, 32768);
  return log_uniform(rng, 32768, 1 << 20);
}

}  // namespace

Bytes text_like(std::mt19937_64& rng, std::size_t size) {
  Bytes out;
  // The spare 16 bytes absorb the last step's overshoot, at most 11 bytes: a seven-letter word,
  // three digits and a space.
  out.reserve(size + 16);
  std::geometric_distribution<std::size_t> word_rank(0.12);
  while (out.size() < size) {
    // Rank 0 has a 12% chance and each later rank 0.88 times the one before. The distribution has
    // no upper end, so ranks past the table fall on its last word.
    const auto word = kWords[std::min(word_rank(rng), std::size(kWords) - 1)];
    out.insert(out.end(), word.begin(), word.end());
    const auto r = rng() % 16;
    if (r == 0) {
      out.push_back('.');
      out.push_back('\n');
    } else if (r == 1) {
      const auto n = std::to_string(rng() % 1000);
      out.insert(out.end(), n.begin(), n.end());
      out.push_back(' ');
    } else {
      out.push_back(' ');
    }
  }
  out.resize(size);
  return out;
}

Bytes binary_like(std::mt19937_64& rng, std::size_t size) {
  Bytes out;
  out.reserve(size + 32);
  std::uint32_t id = 0x06000000;
  while (out.size() < size) {
    // A 32-byte record: an id, small counts, a float, and some noise.
    id += 1 + rng() % 3;
    builder::put_u32(out, id);
    builder::put_u32(out, static_cast<std::uint32_t>(rng() % 8));
    builder::put_f32(out, static_cast<float>(rng() % 256) * 0.25f);
    builder::put_u32(out, 0);
    // The second draw happens in about a quarter of the records, so the number of draws per record
    // varies.
    builder::put_u32(out, static_cast<std::uint32_t>(rng() % 4 == 0 ? rng() : 0));
    builder::put_u32(out, 0x3F800000);
    builder::put_u32(out, static_cast<std::uint32_t>(rng() % 65536));
    builder::put_u32(out, 0xFFFFFFFF);
  }
  out.resize(size);
  return out;
}

Bytes literal_heavy(std::mt19937_64& rng, std::size_t size) {
  Bytes out;
  out.reserve(size + 32);
  std::uint32_t id = 0x06000000;
  while (out.size() < size) {
    // A 24-byte record: an id, a float with a random mantissa, a small count, a zero word, a
    // random word and a random 16-bit value.
    id += 1 + rng() % 3;
    builder::put_u32(out, id);
    builder::put_f32(out, static_cast<float>(rng() % 100000) * 0.001f);
    builder::put_u32(out, static_cast<std::uint32_t>(rng() % 8));
    builder::put_u32(out, 0);
    builder::put_u32(out, static_cast<std::uint32_t>(rng()));
    builder::put_u32(out, static_cast<std::uint32_t>(rng() % 65536));
  }
  out.resize(size);
  return out;
}

std::expected<BenchArchiveStats, std::string> write_bench_archive(const std::filesystem::path& path,
                                                                  std::uint32_t files,
                                                                  std::uint32_t regions,
                                                                  std::uint64_t seed,
                                                                  std::uint32_t change_every) {
  // Changes touch nothing drawn from `rng`, so every other file comes out byte for byte the same.
  auto changed = [&](std::uint32_t i) {
    // With N = 100 this picks indices 50, 150, 250 and so on; with N = 1 it picks all of them.
    // Zero is tested first because the remainder would divide by it.
    return change_every != 0 && i % change_every == change_every / 2;
  };
  std::mt19937_64 rng(seed);
  // Content is cut from two 8 MiB pools so that generating a gigabyte stays cheap.
  const Bytes text_pool = text_like(rng, 8u << 20);
  const Bytes binary_pool = binary_like(rng, 8u << 20);

  builder::ArchiveOptions options;
  options.block_size = 1024;
  auto writer = builder::ArchiveFileWriter::create(path, options);
  if (!writer) return std::unexpected(writer.error());

  BenchArchiveStats stats;
  const std::uint32_t types[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x0A, 0x0D, 0x0E};
  for (std::uint32_t i = 0; i < files; ++i) {
    builder::FileSpec file;
    // The type goes in the top byte and the running number below it: i = 23 gives types[3] and 2,
    // hence 0x04000002. Ids stay distinct while i / 10 fits in 24 bits.
    file.id = (types[i % std::size(types)] << 24) | (i / std::size(types));
    const std::uint32_t size = file_size(rng);
    file.compress = rng() % 5 == 0;
    // Compressed files take text without a further draw; the others split evenly, so about 60% of
    // files are text and 40% binary.
    const Bytes& pool = (file.compress || rng() % 2 == 0) ? text_pool : binary_pool;
    // The subtraction cannot wrap: sizes end at 1 MiB and both pools hold 8 MiB.
    const std::size_t start = rng() % (pool.size() - size);
    file.data.assign(pool.begin() + start, pool.begin() + start + size);
    // Flips one bit at offsets 0, 997, 1994 and so on, so even the smallest file changes; one of
    // 4096 bytes changes in five places.
    if (changed(i))
      for (std::size_t k = 0; k < file.data.size(); k += 997) file.data[k] ^= 0x20;
    stats.files++;
    stats.compressed_files += file.compress;
    stats.content_bytes += size;
    if (auto added = writer->add(file); !added) return std::unexpected(added.error());
  }
  for (std::uint32_t i = 0; i < regions; ++i) {
    builder::RandomRegionOptions region_options;
    region_options.all_parts = true;
    region_options.max_list = 6;
    region_options.max_texture_entries = 48;
    builder::FileSpec file;
    file.id = kFirstRegionId + i;
    auto region = builder::random_region(rng, region_options);
    // The edit comes after random_region has made its draws, which keeps later Regions identical.
    // With no texture entries, the name alone changes.
    if (changed(i)) {
      region.name += " (new)";
      auto& textures = region.terrain_desc.texture_set.terrain_textures;
      if (!textures.empty()) textures.front().terrain_tex.max_vertex_hue += 1;
    }
    file.data = builder::encode_region(region);
    file.compress = i % 3 == 0;
    stats.files++;
    stats.regions++;
    stats.compressed_files += file.compress;
    stats.content_bytes += file.data.size();
    if (auto added = writer->add(file); !added) return std::unexpected(added.error());
  }
  if (auto done = writer->finish(); !done) return std::unexpected(done.error());
  std::error_code ec;
  stats.archive_bytes = std::filesystem::file_size(path, ec);
  return stats;
}

std::expected<void, std::string> write_survey_archive(const std::filesystem::path& path,
                                                      std::uint32_t regions) {
  auto writer = builder::ArchiveFileWriter::create(path);
  if (!writer) return std::unexpected(writer.error());
  for (std::uint32_t i = 0; i < regions; ++i) {
    file_type::region::Region region;
    region.name = "Region " + std::to_string(i);
    file_type::region::TerrainTexEntry entry;
    entry.terrain_type = i % 32;
    // The minimum stays at 99 or less and the maximum at 100 or more, so the survey counts a
    // bright range for each of these Regions.
    entry.terrain_tex.min_vertex_bright = i % 100;
    entry.terrain_tex.max_vertex_bright = 100 + i % 150;
    entry.terrain_tex.max_vertex_hue = i % 360;
    region.terrain_desc.texture_set.terrain_textures = {entry};
    builder::FileSpec file;
    file.id = kFirstRegionId + i;
    file.data = builder::encode_region(region);
    file.compress = true;
    if (auto added = writer->add(file); !added) return std::unexpected(added.error());
  }
  return writer->finish();
}

}  // namespace tarnwick_dat::bench
