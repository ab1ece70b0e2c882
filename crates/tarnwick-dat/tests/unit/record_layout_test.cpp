// Byte layouts of the Region sub-records, from hand-laid bytes: sizes, field order, padding.
#include <gtest/gtest.h>

#include <bit>
#include <byte_layout.hpp>
#include <cstdint>
#include <tarnwick_dat/game_time.hpp>
#include <tarnwick_dat/region.hpp>
#include <tarnwick_dat/sky.hpp>
#include <tarnwick_dat/sound_scene.hpp>
#include <tarnwick_dat/terrain.hpp>

namespace tarnwick_dat::file_type {
namespace {

using game_time::GameTime;
using game_time::Season;
using game_time::TimeOfDay;
using region::AmbientSTBEntry;
using region::DayGroupEntry;
using region::RegionMisc;
using region::SceneDesc;
using region::SkyDesc;
using region::SkyTimeOfDayEntry;
using region::SoundDesc;
using region::TerrainDesc;
using region::TerrainTex;
using testing::ByteLayout;
using utils::RecordCursor;

// Patterns that a numeric comparison cannot check and a conversion could alter: one has the quiet
// bit clear, the other has the sign bit and a payload set. Tests compare them after a bit_cast.
constexpr std::uint64_t kSignallingNaN = 0x7FF0000000000001ull;
constexpr std::uint64_t kNegativeNaN = 0xFFF8DEADBEEF0001ull;

// ---- GameTime ----

TEST(GameTimeLayoutTest, EveryFieldInFileOrder) {
  ByteLayout b;
  b.u64(kSignallingNaN).u32(0x11).u32(0x12).u32(0x13);
  b.str("ab", 0);                          // label at 20, no padding: 2 + 2
  b.u32(3);                                // times of day at 24
  // The flag is true for any non-zero word. Testing the lowest bit or narrowing to a byte would
  // lose both 0x80000000 and 0x100.
  b.u32(0xA0).u32(0x80000000).str("", 2);  // highest flag bit only
  b.u32(0xA1).u32(0x100).str("n", 1);      // bit 8 only
  b.u32(0xA2).u32(0).str("abc", 3);        // flag word 0
  b.u32(2);                                // names at 68
  // Decodes to an empty name but still takes eight bytes: two of length, four of body and two of
  // padding, from 72 to 80. The next name is found only if the position follows the stored length
  // and not the decoded text.
  b.u16(4).raw({0, 0, 0, 0}).fill(2);      // a body of zeros only
  b.str("Z", 1);
  b.u32(1);  // seasons at 84
  b.u32(0xB0).str("sp", 0);
  ASSERT_EQ(b.size(), 96u);
  // Bytes after the record show that unpack stops at 96 by its own counts and does not run to the
  // end of the buffer.
  b.fill(4);  // not part of the record

  RecordCursor cursor(b.bytes());
  const auto time = GameTime::unpack(cursor);
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(cursor.position, 96u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(time->time_value), kSignallingNaN);
  EXPECT_EQ(time->word_1, 0x11u);
  EXPECT_EQ(time->word_2, 0x12u);
  EXPECT_EQ(time->word_3, 0x13u);
  EXPECT_EQ(time->label, "ab");
  EXPECT_EQ(time->times_of_day,
            (std::vector<TimeOfDay>{{0xA0, true, ""}, {0xA1, true, "n"}, {0xA2, false, "abc"}}));
  EXPECT_EQ(time->names, (std::vector<std::string>{"", "Z"}));
  EXPECT_EQ(time->seasons, (std::vector<Season>{{0xB0, "sp"}}));
}

TEST(GameTimeLayoutTest, AllCountsZero) {
  ByteLayout b;
  // words(1, 3) writes three consecutive values starting at 1. The three counts are still present
  // when zero, which makes the 12 bytes at the end.
  b.u64(std::bit_cast<std::uint64_t>(1.5)).words(1, 3).str("", 2).u32(0).u32(0).u32(0);
  ASSERT_EQ(b.size(), 8u + 12 + 4 + 12);
  RecordCursor cursor(b.bytes());
  const auto time = GameTime::unpack(cursor);
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(cursor.position, b.size());
  EXPECT_EQ(time->time_value, 1.5);
  EXPECT_TRUE(time->times_of_day.empty());
  EXPECT_TRUE(time->names.empty());
  EXPECT_TRUE(time->seasons.empty());
}

TEST(GameTimeLayoutTest, MissingSeasonFails) {
  ByteLayout b;
  // The count promises two seasons, but the data ends at 44, right after the first. The whole
  // record fails instead of returning the one season that was read.
  b.u64(0).words(1, 3).str("", 2).u32(0).u32(0).u32(2).u32(0xB0).str("sp", 0);
  RecordCursor cursor(b.bytes());
  const auto time = GameTime::unpack(cursor);
  ASSERT_FALSE(time.has_value());
  EXPECT_EQ(time.error(), DecodeError::unexpected_eof());
}

// ---- SkyDesc ----

TEST(SkyLayoutTest, EmptySkyTakesTwentyBytes) {
  ByteLayout b;
  // Two doubles and a count of zero: 8 + 8 + 4 = 20, with the four bytes after them left unread.
  b.u64(kSignallingNaN).u64(kNegativeNaN).u32(0).fill(4);
  RecordCursor cursor(b.bytes());
  const auto sky = SkyDesc::unpack(cursor);
  ASSERT_TRUE(sky.has_value());
  EXPECT_EQ(cursor.position, 20u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(sky->real_1), kSignallingNaN);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(sky->real_2), kNegativeNaN);
  EXPECT_TRUE(sky->day_groups.empty());
}

// The alignment after the two doubles is absolute: the count is read at 20 either way.
TEST(SkyLayoutTest, AlignsAfterTheDoubles) {
  for (const std::size_t start : {1u, 2u, 3u}) {
    ByteLayout b;
    // The doubles themselves are read unaligned from 1, 2 or 3 and end at 17, 18 or 19. The next
    // line fills the gap up to 20.
    b.fill(start).u64(std::bit_cast<std::uint64_t>(2.0)).u64(std::bit_cast<std::uint64_t>(-3.0));
    b.fill(20 - b.size());
    b.u32(0);
    RecordCursor cursor(b.bytes(), start);
    const auto sky = SkyDesc::unpack(cursor);
    ASSERT_TRUE(sky.has_value()) << start;
    EXPECT_EQ(cursor.position, 24u);
    EXPECT_EQ(sky->real_1, 2.0);
    EXPECT_EQ(sky->real_2, -3.0);
  }
}

TEST(SkyLayoutTest, DayGroupSizes) {
  struct Case {
    const char* what;
    ByteLayout group;  // one day group, starting at 20
    std::size_t size;
  };
  // A group is a value, a name and two counted lists, so an empty one takes 4 + 4 + 4 + 4 bytes.
  // "abc" needs 2 + 3 + 3 bytes instead of 4. An entry is nine words, 36 bytes. A time is eleven
  // words, a count and six-word entries: 44 + 4 + 2 * 24 = 96.
  Case cases[] = {
      {"empty", {}, 16},
      {"three-byte name", {}, 20},
      {"two entries", {}, 16 + 2 * 36},
      {"a time with two entries", {}, 16 + 96},
  };
  cases[0].group.u32(7).str("", 2).u32(0).u32(0);
  cases[1].group.u32(7).str("abc", 3).u32(0).u32(0);
  cases[2].group.u32(7).str("", 2).u32(2).words(100, 9).words(200, 9).u32(0);
  cases[3].group.u32(7).str("", 2).u32(0).u32(1).words(300, 11).u32(2).words(400, 6).words(500, 6);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.group.size(), c.size);
    ByteLayout b;
    // The group lands at 20, a multiple of four, so the padding worked out while it was built from
    // offset 0 stays right here.
    b.u64(0).u64(0).u32(1).append(c.group.bytes()).fill(3);
    RecordCursor cursor(b.bytes());
    const auto sky = SkyDesc::unpack(cursor);
    ASSERT_TRUE(sky.has_value());
    EXPECT_EQ(cursor.position, 20 + c.size);
    ASSERT_EQ(sky->day_groups.size(), 1u);
    EXPECT_EQ(sky->day_groups[0].group_value, 7u);
  }
}

TEST(SkyLayoutTest, EveryWordInFileOrder) {
  ByteLayout b;
  b.u64(0).u64(0).u32(1);
  // Each run of words rises by one from its own base, so two swapped fields or a word read from a
  // neighbouring list show up as a wrong number.
  b.u32(7).str("dawn", 2).u32(1).words(100, 9).u32(1).words(300, 11).u32(1).words(400, 6);
  RecordCursor cursor(b.bytes());
  const auto sky = SkyDesc::unpack(cursor);
  ASSERT_TRUE(sky.has_value());
  EXPECT_EQ(cursor.position, b.size());
  const auto& group = sky->day_groups.at(0);
  EXPECT_EQ(group.name, "dawn");
  EXPECT_EQ(group.entries,
            (std::vector<DayGroupEntry>{{100, 101, 102, 103, 104, 105, 106, 107, 108}}));
  const auto& time = group.times_of_day.at(0);
  EXPECT_EQ((std::vector<std::uint32_t>{time.word_1, time.word_2, time.word_3, time.word_4,
                                        time.word_5, time.word_6, time.word_7, time.word_8,
                                        time.word_9, time.word_10, time.word_11}),
            (std::vector<std::uint32_t>{300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310}));
  EXPECT_EQ(time.entries, (std::vector<SkyTimeOfDayEntry>{{400, 401, 402, 403, 404, 405}}));
}

TEST(SkyLayoutTest, EndInsideTheLastEntryFails) {
  ByteLayout b;
  // The second entry has eight of its nine words and two bytes of the last, so the end falls
  // inside a word and not between two entries.
  b.u64(0).u64(0).u32(1).u32(7).str("", 2).u32(2).words(100, 9).words(200, 8).raw({1, 2});
  RecordCursor cursor(b.bytes());
  const auto sky = SkyDesc::unpack(cursor);
  ASSERT_FALSE(sky.has_value());
  EXPECT_EQ(sky.error(), DecodeError::unexpected_eof());
}

// ---- SoundDesc and SceneDesc ----

TEST(SoundSceneLayoutTest, EmptyDescriptionsTakeFourBytes) {
  // Both descriptions begin with a count, so one buffer of zeros serves for either. The two bytes
  // after it must stay unread.
  const Bytes data = {0, 0, 0, 0, 0xEE, 0xEE};
  RecordCursor sound_cursor(data);
  EXPECT_EQ(SoundDesc::unpack(sound_cursor).value(), SoundDesc{});
  EXPECT_EQ(sound_cursor.position, 4u);
  RecordCursor scene_cursor(data);
  EXPECT_EQ(SceneDesc::unpack(scene_cursor).value(), SceneDesc{});
  EXPECT_EQ(scene_cursor.position, 4u);
}

// No alignment anywhere: a description at position 2 is read there, packed.
TEST(SoundSceneLayoutTest, SoundIsReadUnaligned) {
  ByteLayout b;
  b.fill(2).u32(3);
  // A description is its value, a count and five-word entries: 4 + 4 + 20 = 28 bytes here, and 4 +
  // 4 + 2 * 20 = 48 for the last one.
  b.u32(0x51).u32(1).words(10, 5);  // one entry: 28 bytes
  b.u32(0x52).u32(0);               // no entries: 8 bytes
  b.u32(0x53).u32(2).words(20, 5).words(30, 5);
  ASSERT_EQ(b.size(), 2u + 4 + 28 + 8 + 48);
  b.fill(3);
  RecordCursor cursor(b.bytes(), 2);
  const auto sound = SoundDesc::unpack(cursor);
  ASSERT_TRUE(sound.has_value());
  // 90 is not a multiple of four, so there is no alignment after the last entry either.
  EXPECT_EQ(cursor.position, 90u);
  ASSERT_EQ(sound->ambient_descs.size(), 3u);
  EXPECT_EQ(sound->ambient_descs[0].stb_value, 0x51u);
  EXPECT_EQ(sound->ambient_descs[0].entries, (std::vector<AmbientSTBEntry>{{10, 11, 12, 13, 14}}));
  EXPECT_TRUE(sound->ambient_descs[1].entries.empty());
  EXPECT_EQ(sound->ambient_descs[2].entries,
            (std::vector<AmbientSTBEntry>{{20, 21, 22, 23, 24}, {30, 31, 32, 33, 34}}));
}

TEST(SoundSceneLayoutTest, SceneTypeSizes) {
  ByteLayout b;
  b.fill(1).u32(2);
  // A scene type is its value, a count and single words: 4 + 4 + 3 * 4 = 20. Starting at 1, the
  // description ends at 33, again without alignment.
  b.u32(0x61).u32(3).words(40, 3);  // 20 bytes
  b.u32(0x62).u32(0);               // 8 bytes
  b.fill(2);
  RecordCursor cursor(b.bytes(), 1);
  const auto scene = SceneDesc::unpack(cursor);
  ASSERT_TRUE(scene.has_value());
  EXPECT_EQ(cursor.position, 1u + 4 + 20 + 8);
  EXPECT_EQ(scene->scene_types.at(0).type_value, 0x61u);
  EXPECT_EQ(scene->scene_types.at(0).values, (std::vector<std::uint32_t>{40, 41, 42}));
  EXPECT_EQ(scene->scene_types.at(1).type_value, 0x62u);
  EXPECT_TRUE(scene->scene_types.at(1).values.empty());
}

TEST(SoundSceneLayoutTest, EndInsideTheLastElementFails) {
  ByteLayout sound;
  // The second entry is one byte short of its fifth word. The scene below has two of its three
  // values and one byte of the third.
  sound.u32(1).u32(0x51).u32(2).words(10, 5).words(20, 4).raw({1, 2, 3});
  RecordCursor sound_cursor(sound.bytes());
  EXPECT_EQ(SoundDesc::unpack(sound_cursor).error(), DecodeError::unexpected_eof());

  ByteLayout scene;
  scene.u32(1).u32(0x61).u32(3).words(40, 2).raw({1});
  RecordCursor scene_cursor(scene.bytes());
  EXPECT_EQ(SceneDesc::unpack(scene_cursor).error(), DecodeError::unexpected_eof());
}

// ---- TerrainDesc ----

TEST(TerrainLayoutTest, EmptyDescriptionTakesTwentyEightBytes) {
  ByteLayout b;
  // Seven zero words: the count of terrain types, desc_value, set_value, the counts of the three
  // pair lists and the count of textures.
  b.fill(28, 0).fill(4);
  RecordCursor cursor(b.bytes());
  const auto terrain = TerrainDesc::unpack(cursor);
  ASSERT_TRUE(terrain.has_value());
  EXPECT_EQ(cursor.position, 28u);
  EXPECT_EQ(*terrain, TerrainDesc{});
}

TEST(TerrainLayoutTest, EveryFieldInFileOrder) {
  ByteLayout b;
  b.u32(2);
  b.str("", 2).u32(0x71).u32(0);                    // 12 bytes
  b.str("grass", 1).u32(0x72).u32(2).words(80, 2);  // 8 + 4 + 4 + 8 bytes
  b.u32(0xD0);                                      // desc_value
  b.u32(0xE0);                                      // set_value
  // The three pair lists hold one, none and two pairs. The empty one still takes its four-byte
  // count, and its place in the middle shows that the third list is not read in its stead.
  b.u32(1).words(90, 2);
  b.u32(0);
  b.u32(2).words(92, 2).words(94, 2);
  b.u32(2);
  // An entry is eleven words, 44 bytes: the terrain type, then the ten fields of its TerrainTex.
  // The first word, 1000, therefore ends up outside the texture, which starts at 1001.
  b.words(1000, 11);  // max before min for every bound
  b.u32(5).u32(1).u32(2).u32(10).u32(20).u32(0).u32(0).u32(7).u32(3).u32(1).u32(2);
  ASSERT_EQ(b.size(), 4u + 12 + 24 + 8 + 12 + 4 + 20 + 4 + 88);
  b.fill(8);
  RecordCursor cursor(b.bytes());
  const auto terrain = TerrainDesc::unpack(cursor);
  ASSERT_TRUE(terrain.has_value());
  EXPECT_EQ(cursor.position, 176u);

  ASSERT_EQ(terrain->terrain_types.size(), 2u);
  EXPECT_EQ(terrain->terrain_types[0].name, "");
  EXPECT_EQ(terrain->terrain_types[0].value, 0x71u);
  EXPECT_EQ(terrain->terrain_types[1].name, "grass");
  EXPECT_EQ(terrain->terrain_types[1].values, (std::vector<std::uint32_t>{80, 81}));
  EXPECT_EQ(terrain->desc_value, 0xD0u);
  const auto& set = terrain->texture_set;
  EXPECT_EQ(set.set_value, 0xE0u);
  EXPECT_EQ(set.pair_list_1, (std::vector<region::WordPair>{{90, 91}}));
  EXPECT_TRUE(set.pair_list_2.empty());
  EXPECT_EQ(set.pair_list_3, (std::vector<region::WordPair>{{92, 93}, {94, 95}}));
  ASSERT_EQ(set.terrain_textures.size(), 2u);
  EXPECT_EQ(set.terrain_textures[0].terrain_type, 1000u);
  EXPECT_EQ(set.terrain_textures[0].terrain_tex,
            (TerrainTex{1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010}));
  const TerrainTex& tex = set.terrain_textures[1].terrain_tex;
  EXPECT_EQ(set.terrain_textures[1].terrain_type, 5u);
  EXPECT_EQ(tex.texture_id, 1u);
  EXPECT_EQ(tex.texture_tiling, 2u);
  EXPECT_EQ(tex.max_vertex_bright, 10u);
  EXPECT_EQ(tex.min_vertex_bright, 20u);  // min above max is kept
  EXPECT_EQ(tex.max_vertex_saturate, 0u);
  EXPECT_EQ(tex.min_vertex_saturate, 0u);
  EXPECT_EQ(tex.max_vertex_hue, 7u);
  EXPECT_EQ(tex.min_vertex_hue, 3u);
  // The detail fields are stored tiling first and id second, the reverse of texture_id and
  // texture_tiling at the start of the entry. Reading both pairs in the same order would swap
  // these two values.
  EXPECT_EQ(tex.detail_texture_tiling, 1u);
  EXPECT_EQ(tex.detail_texture_id, 2u);
}

TEST(TerrainLayoutTest, EndInsideTheLastTextureEntryFails) {
  ByteLayout b;
  // Six zero words lead up to the texture count of 2. The first entry is complete; the second has
  // ten words and three bytes of its last, so the failure comes on the final field.
  b.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(2).words(1, 11).words(20, 10).raw({1, 2, 3});
  RecordCursor cursor(b.bytes());
  const auto terrain = TerrainDesc::unpack(cursor);
  ASSERT_FALSE(terrain.has_value());
  EXPECT_EQ(terrain.error(), DecodeError::unexpected_eof());
}

// ---- RegionMisc ----

TEST(RegionMiscLayoutTest, SixWords) {
  ByteLayout b;
  // Starting at 3 shows that the six words are read without alignment: 3 + 24 = 27.
  b.fill(3).words(0xC0, 6);
  RecordCursor cursor(b.bytes(), 3);
  EXPECT_EQ(RegionMisc::unpack(cursor).value(), (RegionMisc{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}));
  EXPECT_EQ(cursor.position, b.size());

  const Bytes cut = b.first(b.size() - 1);
  RecordCursor short_cursor(cut, 3);
  EXPECT_EQ(RegionMisc::unpack(short_cursor).error(), DecodeError::unexpected_eof());
  // A failed unpack does not rewind to the start of the record. Five words were read, 20 bytes,
  // and the cursor stays at 23, where the sixth word lacks one byte. A caller that wants to try
  // again must restore the position itself.
  EXPECT_EQ(short_cursor.position, 3u + 20);
}

}  // namespace
}  // namespace tarnwick_dat::file_type
