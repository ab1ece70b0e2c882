/*
 * Checks the JSON form of decoded records and the indented text outline made from it. Hand-built
 * or fixture records go through to_json, or through region_document and dump, and the tests then
 * look at key order, number types, nulls for absent parts and the handling of bad UTF-8.
 * render_readable takes the same kind of Json value, so its tests cover layout and line width on
 * top of that conversion.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/readable.hpp>

#include "fixtures.hpp"

namespace tarnwick_dat::fe {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Returns the keys in the object's own iteration order. The ElementsAre checks below depend on
// order, so a Json type that sorts its keys would fail them: game_time would come before
// head_value_1.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// JSON has no literal for NaN or the infinities, so these become strings, while finite values must
// stay numbers.
TEST(FloatJsonTest, NonFiniteValuesBecomeStringsAndFiniteOnesStayExactNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(float_json(nan), "NaN");
  // A NaN loses its sign, whereas an infinity keeps it.
  EXPECT_EQ(float_json(-nan), "NaN");
  EXPECT_EQ(float_json(inf), "inf");
  EXPECT_EQ(float_json(-inf), "-inf");
  // The values are picked to lose something in careless printing: 0.1f widened to double is not
  // the double 0.1 and needs more digits, and denorm_min is the smallest positive double.
  for (const double finite : {0.0, -0.0, 0.1, -3.5e300, static_cast<double>(0.1f),
                              static_cast<double>(std::numeric_limits<float>::max()),
                              std::numeric_limits<double>::denorm_min()}) {
    const Json value = float_json(finite);
    // 0.0 must stay a floating-point number and not turn into the integer 0.
    ASSERT_TRUE(value.is_number_float()) << finite;
    // Printed and read back, the value is the same bits.
    EXPECT_EQ(Json::parse(value.dump()).get<double>(), finite) << value.dump();
  }
  // The comparison in the loop cannot see a lost sign, since -0.0 == 0.0 holds, so the printed
  // text is checked as well.
  EXPECT_EQ(float_json(-0.0).dump(), "-0.0");
}

// The key names and their order are part of the output format, so renaming or moving a key in
// to_json shows up here.
TEST(RegionJsonTest, KeysAreTheRecordFieldNamesInFieldOrder) {
  const auto region = testing::nonfinite_region();
  const Json json = to_json(region);
  EXPECT_THAT(keys(json), ElementsAre("head_value_1", "head_value_2", "head_value_3", "name",
                                      "parameters", "game_time", "parts_mask", "sky_desc",
                                      "sound_desc", "scene_desc", "terrain_desc", "region_misc"));
  EXPECT_THAT(keys(json["parameters"]),
              ElementsAre("param_1", "param_2", "param_3", "param_4", "param_5", "param_6",
                          "param_7", "param_8", "param_table"));
  EXPECT_THAT(keys(json["game_time"]), ElementsAre("time_value", "word_1", "word_2", "word_3",
                                                   "label", "times_of_day", "names", "seasons"));
  EXPECT_THAT(keys(json["sky_desc"]), ElementsAre("real_1", "real_2", "day_groups"));
  EXPECT_THAT(keys(json["sound_desc"]), ElementsAre("ambient_descs"));
  EXPECT_THAT(keys(json["scene_desc"]), ElementsAre("scene_types"));
  EXPECT_THAT(keys(json["terrain_desc"]),
              ElementsAre("terrain_types", "desc_value", "texture_set"));
  EXPECT_THAT(
      keys(json["terrain_desc"]["texture_set"]),
      ElementsAre("set_value", "pair_list_1", "pair_list_2", "pair_list_3", "terrain_textures"));
  EXPECT_THAT(keys(json["region_misc"]),
              ElementsAre("value_1", "value_2", "value_3", "value_4", "value_5", "value_6"));
  // The table is written out as 256 separate elements, not as one packed string.
  EXPECT_EQ(json["parameters"]["param_table"].size(), 256u);
}

// Only the keys are compared, so default-constructed records will do: a field that is zero or
// empty still gets its key.
TEST(RegionJsonTest, NestedListElementsHaveTheirFieldNames) {
  using namespace file_type::region;
  using file_type::game_time::Season;
  using file_type::game_time::TimeOfDay;
  EXPECT_THAT(keys(to_json(TimeOfDay{1, true, "dawn"})), ElementsAre("value", "flag", "name"));
  EXPECT_THAT(keys(to_json(Season{2, "spring"})), ElementsAre("value", "name"));
  EXPECT_THAT(keys(to_json(DayGroup{})),
              ElementsAre("group_value", "name", "entries", "times_of_day"));
  EXPECT_THAT(keys(to_json(DayGroupEntry{})),
              ElementsAreArray({"word_1", "word_2", "word_3", "word_4", "word_5", "word_6",
                                "word_7", "word_8", "word_9"}));
  EXPECT_THAT(keys(to_json(SkyTimeOfDay{})),
              ElementsAreArray({"word_1", "word_2", "word_3", "word_4", "word_5", "word_6",
                                "word_7", "word_8", "word_9", "word_10", "word_11", "entries"}));
  EXPECT_THAT(keys(to_json(SkyTimeOfDayEntry{})),
              ElementsAre("word_1", "word_2", "word_3", "word_4", "word_5", "word_6"));
  EXPECT_THAT(keys(to_json(AmbientSTBDesc{})), ElementsAre("stb_value", "entries"));
  EXPECT_THAT(keys(to_json(AmbientSTBEntry{})),
              ElementsAre("word_1", "word_2", "word_3", "word_4", "word_5"));
  EXPECT_THAT(keys(to_json(SceneType{})), ElementsAre("type_value", "values"));
  EXPECT_THAT(keys(to_json(TerrainType{})), ElementsAre("name", "value", "values"));
  EXPECT_THAT(keys(to_json(WordPair{})), ElementsAre("first", "second"));
  EXPECT_THAT(keys(to_json(TerrainTexEntry{})), ElementsAre("terrain_type", "terrain_tex"));
  EXPECT_THAT(
      keys(to_json(TerrainTex{})),
      ElementsAreArray({"texture_id", "texture_tiling", "max_vertex_bright", "min_vertex_bright",
                        "max_vertex_saturate", "min_vertex_saturate", "max_vertex_hue",
                        "min_vertex_hue", "detail_texture_tiling", "detail_texture_id"}));
  EXPECT_THAT(keys(to_json(DatFileEntry{})), ElementsAre("bit_flags", "id", "offset", "size",
                                                         "timestamp", "version", "compressed"));
}

TEST(RegionJsonTest, ValuesKeepTheirBitsAndTypes) {
  file_type::region::Region region = testing::nonfinite_region();
  region.head_value_1 = 0xFFFFFFFFu;  // a word whose float reading would be a NaN
  // Appended last, so that back() finds this entry whatever the fixture already holds. 70000 does
  // not fit in 16 bits and would come out as 4464 if cut short. The third word is
  // max_vertex_bright.
  region.terrain_desc.texture_set.terrain_textures.push_back(
      {70000, {1, 2, 0xFFFFFFFFu, 0, 3, 4, 5, 6, 7, 8}});
  const Json json = to_json(region);
  // Read as a signed 32-bit value this word would print as -1, so the number type is checked along
  // with the value.
  EXPECT_TRUE(json["head_value_1"].is_number_unsigned());
  EXPECT_EQ(json["head_value_1"].get<std::uint64_t>(), 0xFFFFFFFFu);
  EXPECT_EQ(json["parameters"]["param_3"], "NaN");
  EXPECT_EQ(json["parameters"]["param_6"], "inf");
  EXPECT_EQ(json["game_time"]["time_value"], "-inf");
  EXPECT_EQ(json["sky_desc"]["real_1"], "NaN");
  // A finite value beside the NaN remains a plain number: the switch to a string is made for each
  // value, not for the whole record.
  EXPECT_EQ(json["sky_desc"]["real_2"], 0.5);
  EXPECT_EQ(json["name"], "Caf\u00e9 \u6c34");
  const Json& last = json["terrain_desc"]["texture_set"]["terrain_textures"].back();
  EXPECT_EQ(last["terrain_type"], 70000u);
  EXPECT_EQ(last["terrain_tex"]["max_vertex_bright"], 0xFFFFFFFFu);
  EXPECT_TRUE(json["game_time"]["times_of_day"].is_array());
  for (const auto& t : json["game_time"]["times_of_day"]) EXPECT_TRUE(t["flag"].is_boolean());
}

// A part that is absent keeps its key with a null value, so a reader can tell it from an empty
// one. terrain_desc is an object even in the bare region.
TEST(RegionJsonTest, AbsentSubRecordsAreNull) {
  const Json json = to_json(testing::bare_region());
  EXPECT_EQ(json["parts_mask"], 0x100u);
  EXPECT_TRUE(json["sky_desc"].is_null());
  EXPECT_TRUE(json["sound_desc"].is_null());
  EXPECT_TRUE(json["scene_desc"].is_null());
  EXPECT_TRUE(json["region_misc"].is_null());
  EXPECT_TRUE(json["terrain_desc"].is_object());
}

TEST(RegionJsonTest, DocumentCarriesSchemaVersionAndSurvivesBadUtf8) {
  file_type::region::Region region = testing::bare_region();
  region.name = "bad \xff\xfe byte";  // never made by the decoder; must not throw anyway
  // The free function dump is used because the member dump() of the JSON library throws on invalid
  // UTF-8 by default. Here each bad byte becomes its own U+FFFD, so \xff\xfe gives two replacement
  // characters.
  const std::string text = dump(region_document(0x13000005, region));
  const Json parsed = Json::parse(text);
  EXPECT_EQ(parsed["schema_version"], 1);
  EXPECT_EQ(parsed["id"], 0x13000005u);
  EXPECT_EQ(parsed["region"]["name"], "bad \xef\xbf\xbd\xef\xbf\xbd byte");
  EXPECT_THAT(keys(parsed), ElementsAre("schema_version", "id", "region"));
}

// Covers each layout in one document: null is written as the word absent, strings are quoted with
// the newline escaped so that a value cannot break its line, and a dash marks the first key of
// each object in a list.
TEST(ReadableTest, OutlineOfNestedObjectsListsAndScalars) {
  const Json document = {
      {"name", "x\ny"},
      {"absent", nullptr},
      {"inner", {{"a", 1}, {"b", -2.5}}},
      {"empty", Json::array()},
      {"items", Json::array({{{"k", 1}, {"v", "one"}}, {{"k", 2}, {"v", "two"}}})},
      {"words", Json::array({1, 22, 333, 4444, 55555})},
  };
  // With width 20 the list breaks after "333,", which ends at column 19, because " 4444," would
  // reach 25. The next line is indented to stand under the first element and is exactly 20
  // characters long, so the limit itself is allowed.
  EXPECT_EQ(render_readable(document, 20),
            "name: \"x\\ny\"\n"
            "absent: absent\n"
            "inner:\n"
            "  a: 1\n"
            "  b: -2.5\n"
            "empty: []\n"
            "items:\n"
            "  - k: 1\n"
            "    v: \"one\"\n"
            "  - k: 2\n"
            "    v: \"two\"\n"
            "words: [1, 22, 333,\n"
            "        4444, 55555]\n");
}

// Uses the default width and measures each line in bytes, without its newline.
TEST(ReadableTest, RegionOutlineLinesStayWithinWidth) {
  const std::string text = render_readable(to_json(testing::nonfinite_region()));
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Every line, the last included, must end in a newline. The assertion also stops the loop:
    // npos + 1 wraps to 0 and would start the search over again.
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 100u) << text.substr(start, end - start);
    start = end + 1;
  }
  // The quotes show that the outline prints the string made by float_json, not a number of its
  // own.
  EXPECT_NE(text.find("param_3: \"NaN\"\n"), std::string::npos);
  EXPECT_NE(text.find("sky_desc:\n  real_1: \"NaN\"\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick_dat::fe
