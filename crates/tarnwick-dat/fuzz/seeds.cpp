/*
 * Builds seed inputs in memory: make_seeds picks a builder function by exact target name, and that
 * function returns its named byte strings. Builders that need random data each start their own
 * generator from a fixed constant, so one target's seeds do not depend on another's or on the
 * order of calls.
 */
#include "seeds.hpp"

#include <random>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <tarnwick_dat/format.hpp>

namespace tarnwick_dat::fuzz {

namespace {

using builder::StringEncoding;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Draws twice per word, for the word and then its separator; about one in seven ends a line. Plain
// % avoids the standard distributions, whose results differ between libraries.
Bytes words(std::mt19937_64& rng, std::size_t count) {
  static constexpr std::string_view kWords[] = {"stone", "marsh", "ridge", "hollow", "cairn",
                                                "fen",   "tarn",  "moor",  "brook",  "scree"};
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += kWords[rng() % std::size(kWords)];
    out += (rng() % 7 == 0) ? ".\n" : " ";
  }
  return text_bytes(out);
}

std::vector<Seed> archive_seeds() {
  std::vector<Seed> seeds;
  std::mt19937_64 rng(7);
  const std::uint32_t block_sizes[] = {64, 256, 1024};
  for (std::uint32_t block_size : block_sizes) {
    std::vector<builder::FileSpec> files;
    for (std::uint32_t i = 0; i < 12; ++i) {
      builder::FileSpec file;
      // Adding i keeps the ids distinct under either type byte: 3 gives 0x13000003, 4 gives
      // 0x06000004.
      file.id = (i % 3 == 0 ? 0x13000000u : 0x06000000u) + i;
      if (is_region_id(file.id)) {
        builder::RandomRegionOptions options;
        options.max_list = 2;
        options.max_texture_entries = 3;
        file.data = builder::encode_region(builder::random_region(rng, options));
      } else {
        file.data = words(rng, 10 + rng() % 40);
      }
      // Odd files are compressed, so both kinds of content occur in both forms: Regions 0 and 6
      // plain, 3 and 9 compressed.
      file.compress = i % 2 == 1;
      files.push_back(std::move(file));
    }
    builder::ArchiveOptions options;
    options.block_size = block_size;
    options.max_entries_per_node = 3;  // a few levels of directory
    options.layout = block_size == 256 ? builder::Layout::Scattered : builder::Layout::Contiguous;
    seeds.push_back(
        {"archive_block" + std::to_string(block_size), builder::build_archive(files, options)});
  }
  // An archive with an empty directory: just the header.
  builder::RawArchive empty(1024, 400);
  seeds.push_back({"archive_empty", empty.finish()});
  return seeds;
}

std::vector<Seed> lrs_seeds() {
  std::mt19937_64 rng(11);
  std::vector<Seed> seeds;
  seeds.push_back({"lrs_text", utils::compress_lrs(words(rng, 200))});
  Bytes binary(600);
  for (auto& b : binary) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 0);
  seeds.push_back({"lrs_binary", utils::compress_lrs(binary)});
  seeds.push_back({"lrs_run", utils::compress_lrs(Bytes(300, 0x61))});
  // Written by hand: a little-endian size word of 7, then the tokens.
  seeds.push_back({"lrs_tiny", {0x07, 0x00, 0x00, 0x00, 0x40, 0x61, 0x01, 0x04}});
  return seeds;
}

std::vector<Seed> region_seeds() {
  std::mt19937_64 rng(13);
  std::vector<Seed> seeds;
  for (int i = 0; i < 4; ++i) {
    builder::RandomRegionOptions options;
    options.all_parts = i % 2 == 0;
    options.max_list = 3;
    options.max_texture_entries = 4;
    seeds.push_back({"region_" + std::to_string(i),
                     builder::encode_region(builder::random_region(rng, options))});
  }
  return seeds;
}

std::vector<Seed> pstring_seeds() {
  std::vector<Seed> seeds;
  const std::pair<const char*, StringEncoding> cases[] = {
      {"cp1252", StringEncoding::Windows1252},
      {"utf8", StringEncoding::Utf8},
      {"utf16le", StringEncoding::Utf16LE},
      {"utf16be", StringEncoding::Utf16BE},
  };
  for (const auto& [name, encoding] : cases) {
    Bytes out;
    // The accented letters and the euro sign exist in all four encodings. The space before the 1
    // also ends the hex escape, which would otherwise take in that digit.
    builder::write_pstring(out, "Tarn \xC3\xA9t\xC3\xA9 \xE2\x82\xAC 1", encoding);
    seeds.push_back({std::string("pstring_") + name, out});
  }
  Bytes long_form;
  builder::write_pstring(long_form, "long form", StringEncoding::Windows1252, true);
  seeds.push_back({"pstring_long", long_form});
  return seeds;
}

}  // namespace

// A target added to kTargets needs a branch here too, or it gets an empty list.
std::vector<Seed> make_seeds(std::string_view target) {
  if (target == "archive") return archive_seeds();
  if (target == "lrs") return lrs_seeds();
  if (target == "region") return region_seeds();
  if (target == "pstring") return pstring_seeds();
  return {};
}

}  // namespace tarnwick_dat::fuzz
