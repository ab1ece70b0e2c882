/*
 * Checks Region::unpack against byte images laid out by hand and against the bytes that
 * builder::encode_region writes. Several hand-made cases start from region_head and add
 * sub-records in the order the decoder reads them, which is not the numeric order of the mask
 * bits. Terrain is appended even when the mask is 0, because no mask bit switches it off. The
 * later tests encode whole Region values, decode them again and compare, and also cut the bytes
 * short to check the error path.
 */
#include <gtest/gtest.h>

#include <bit>
#include <byte_layout.hpp>
#include <cstdint>
#include <random>
#include <region_fixtures.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <tarnwick_dat/region.hpp>

namespace tarnwick_dat::file_type::region {
namespace {

using builder::StringEncoding;
using testing::ByteLayout;
using utils::DecodeResult;
using utils::RecordCursor;

// The head, the name with `pad` bytes of padding, parameters (param_1 = 0x101 ...), table
// (0x1000 + i), an empty game time and the mask: 1112 bytes with the default name.
ByteLayout region_head(std::uint32_t parts_mask, std::string_view name = "r", std::size_t pad = 1) {
  // With the default name the sizes add up as 12 + 4 + 32 + 1024 + 8 + 12 + 4 + 12 + 4 = 1112.
  // `pad` is not worked out from the name, so a caller who changes the name must also pass the
  // padding that brings 14 + name length to a multiple of 4.
  ByteLayout b;
  b.u32(0xA1).u32(0xA2).u32(0xA3);
  b.str(name, pad);
  b.words(0x101, 8);
  b.words(0x1000, 256);
  b.u64(std::bit_cast<std::uint64_t>(4.5)).words(0x31, 3).str("", 2).u32(0).u32(0).u32(0);
  b.u32(parts_mask);
  return b;
}

// Sub-records whose values say which bytes they came from.
void append_sky(ByteLayout& b) {
  b.u64(std::bit_cast<std::uint64_t>(1.0)).u64(std::bit_cast<std::uint64_t>(2.0)).u32(0);
}
void append_sound(ByteLayout& b) { b.u32(1).u32(0x51).u32(0); }
// One scene type made of 0x61, a count of 1 and the value 0x62; adding a value means raising that
// second count too.
void append_scene(ByteLayout& b) { b.u32(1).u32(0x61).u32(1).u32(0x62); }
void append_terrain(ByteLayout& b) { b.u32(0).u32(0xD0).u32(0xE0).u32(0).u32(0).u32(0).u32(0); }
void append_misc(ByteLayout& b) { b.words(0xC0, 6); }

// Decodes from the first byte and drops the cursor, so bytes left over after the region go
// unnoticed here. A test that cares about the end position needs its own cursor, as
// RandomRegionsRoundTrip has.
DecodeResult<Region> decode(const Bytes& bytes) {
  RecordCursor cursor(bytes);
  return Region::unpack(cursor);
}

TEST(RegionTest, HeadParametersAndGameTime) {
  ByteLayout b = region_head(0);
  ASSERT_EQ(b.size(), 1112u);
  append_terrain(b);
  const auto region = decode(b.bytes());
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->head_value_1, 0xA1u);
  EXPECT_EQ(region->head_value_3, 0xA3u);
  EXPECT_EQ(region->name, "r");
  const RegionParameters& p = region->parameters;
  EXPECT_EQ(p.param_1, 0x101u);
  EXPECT_EQ(p.param_2, 0x102u);
  // Comparing bits ties the check to the stored word, whatever number that word stands for in the
  // field's own type.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(p.param_3), 0x103u);
  EXPECT_EQ(p.param_5, 0x105u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(p.param_6), 0x106u);
  EXPECT_EQ(p.param_8, 0x108u);
  EXPECT_EQ(p.param_table.front(), 0x1000u);
  EXPECT_EQ(p.param_table.back(), 0x10FFu);
  EXPECT_EQ(region->game_time.time_value, 4.5);
  EXPECT_EQ(region->game_time.word_3, 0x33u);
}

// 12 + 2 + 5 = 19, rounded up to 20.
TEST(RegionTest, NameOfFiveBytesMovesTheParametersToTwenty) {
  ByteLayout b = region_head(0, "abcde", 1);
  ASSERT_EQ(b.first(24), (ByteLayout().words(0xA1, 3).str("abcde", 1).u32(0x101).bytes()));
  append_terrain(b);
  const auto region = decode(b.bytes());
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->name, "abcde");
  EXPECT_EQ(region->parameters.param_1, 0x101u);
  EXPECT_EQ(region->terrain_desc.desc_value, 0xD0u);
}

TEST(RegionTest, PartsMaskSelectsSubRecordsInDataOrder) {
  // 0x213: sky (0x10) comes before sound (0x01) and scene (0x02), then terrain, then misc.
  ByteLayout all = region_head(0x213);
  append_sky(all);
  append_sound(all);
  append_scene(all);
  append_terrain(all);
  append_misc(all);
  const auto region = decode(all.bytes());
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->parts_mask, 0x213u);
  ASSERT_TRUE(region->sky_desc.has_value());
  EXPECT_EQ(region->sky_desc->real_1, 1.0);
  EXPECT_EQ(region->sky_desc->real_2, 2.0);
  ASSERT_TRUE(region->sound_desc.has_value());
  EXPECT_EQ(region->sound_desc->ambient_descs.at(0).stb_value, 0x51u);
  ASSERT_TRUE(region->scene_desc.has_value());
  EXPECT_EQ(region->scene_desc->scene_types.at(0).values, (std::vector<std::uint32_t>{0x62}));
  EXPECT_EQ(region->terrain_desc.desc_value, 0xD0u);
  EXPECT_EQ(region->terrain_desc.texture_set.set_value, 0xE0u);
  EXPECT_EQ(region->region_misc, (RegionMisc{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}));
}

TEST(RegionTest, MaskBitsThatSelectNothing) {
  struct Case {
    std::uint32_t mask;
    std::size_t trailing;
  };
  // 0x10C has only bits that select nothing; 0 with 24 bytes after the terrain reads no misc.
  for (const Case c : {Case{0, 0}, Case{0x10C, 8}, Case{0, 24}, Case{0xFFFFFDEC, 8}}) {
    // 0xFFFFFDEC is the complement of 0x213: every bit except the four that select a sub-record.
    SCOPED_TRACE(c.mask);
    ByteLayout b = region_head(c.mask);
    append_terrain(b);
    b.fill(c.trailing, 0);
    const auto region = decode(b.bytes());
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(region->parts_mask, c.mask);
    EXPECT_FALSE(region->sky_desc.has_value());
    EXPECT_FALSE(region->sound_desc.has_value());
    EXPECT_FALSE(region->scene_desc.has_value());
    EXPECT_FALSE(region->region_misc.has_value());
    EXPECT_EQ(region->terrain_desc.desc_value, 0xD0u);
  }
}

TEST(RegionTest, TableCutAfter255EntriesFails) {
  ByteLayout b;
  // 12 + 4 + 32 + 255 * 4 = 1068 bytes, one word short of the full table of 256.
  b.words(0, 3).str("", 2).words(0, 8).words(0, 255);
  EXPECT_EQ(decode(b.bytes()).error(), DecodeError::unexpected_eof());
}

// Cutting a complete Region anywhere fails with the end-of-data error; no byte is read past the
// cut (each prefix is its own allocation, so the sanitizer sees any overread).
TEST(RegionTest, EveryTruncationFailsWithEndOfData) {
  const Region full = testing::full_region();
  for (const StringEncoding encoding : {StringEncoding::Auto, StringEncoding::Utf16LE}) {
    const Bytes bytes = builder::encode_region(full, encoding);
    // Without this check the loop below would also pass for bytes that cannot be decoded at their
    // full length.
    ASSERT_EQ(decode(bytes).value(), full);
    // Runs from empty input to one byte short, so the region must need even its last byte.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
      const auto region = decode(prefix);
      ASSERT_FALSE(region.has_value()) << length;
      ASSERT_EQ(region.error(), DecodeError::unexpected_eof()) << length;
    }
  }
}

TEST(RegionTest, RandomRegionsRoundTrip) {
  int with_extra_bits = 0;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    std::mt19937_64 rng(seed);
    const Region region = builder::random_region(rng, {.all_parts = seed % 2 == 0});
    // Counts masks with bits outside the selecting ones. If there were none, the equality check
    // below would say nothing about whether such bits are kept.
    if (region.parts_mask & ~std::uint32_t{0x213}) ++with_extra_bits;
    for (const StringEncoding encoding : {StringEncoding::Auto, StringEncoding::Utf8,
                                          StringEncoding::Utf16LE, StringEncoding::Utf16BE}) {
      const Bytes bytes = builder::encode_region(region, encoding);
      RecordCursor cursor(bytes);
      const auto decoded = Region::unpack(cursor);
      ASSERT_TRUE(decoded.has_value()) << "seed " << seed;
      ASSERT_EQ(*decoded, region) << "seed " << seed << " encoding " << static_cast<int>(encoding);
      // Equality of the values would not reveal unread bytes at the end; the position does.
      ASSERT_EQ(cursor.position, bytes.size());
    }
  }
  EXPECT_GT(with_extra_bits, 0);
}

}  // namespace
}  // namespace tarnwick_dat::file_type::region
