// A Region with every optional part present and every list non-empty, for tests that need
// each field of the layout to be there (truncation, hostile counts).
#pragma once

#include <cstdint>
#include <tarnwick_dat/region.hpp>

namespace tarnwick_dat::testing {

// Returns a new Region by value, so a test can change or empty parts of its own copy without
// affecting another test.
inline file_type::region::Region full_region() {
  namespace rg = file_type::region;
  namespace gt = file_type::game_time;
  rg::Region r;
  r.head_value_1 = 0x13000001;
  r.head_value_2 = 2;
  r.head_value_3 = 3;
  r.name = "Vellmarch \u00E9t\u00E9 \u0151 \u20AC";  // U+0151 lies outside Windows-1252
  r.parameters.param_1 = 11;
  r.parameters.param_2 = 12;
  r.parameters.param_3 = 1.25f;
  r.parameters.param_4 = 14;
  r.parameters.param_5 = 15;
  r.parameters.param_6 = -0.5f;
  r.parameters.param_7 = 0x7FC00001;
  r.parameters.param_8 = 18;
  // Fills all 256 slots with distinct values, 0 to 765, so a shifted index shows; from index 86
  // (258) on they no longer fit in one byte.
  for (std::uint32_t i = 0; i < 256; ++i) r.parameters.param_table[i] = i * 3;
  r.game_time.time_value = 7620.5;
  r.game_time.word_1 = 21;
  r.game_time.word_2 = 22;
  r.game_time.word_3 = 23;
  r.game_time.label = "Tarn Reckoning";
  r.game_time.times_of_day = {{0x3F000000, true, "Greylight"}, {0, false, "Noonward"}};
  r.game_time.names = {"Kettleday", "\u65E5\u672C"};
  r.game_time.seasons = {{0, "Spring"}, {90, "Summer"}};
  // Assigning the optional parts below does not update this mask, so adding or dropping one means
  // changing both places.
  r.parts_mask = rg::kPartSky | rg::kPartSound | rg::kPartScene | rg::kPartMisc | 0x100;

  rg::SkyDesc sky;
  sky.real_1 = 0.25;
  sky.real_2 = 1e10;
  rg::DayGroup group;
  group.group_value = 31;
  group.name = "Sunny";
  group.entries = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {11, 12, 13, 14, 15, 16, 17, 18, 19}};
  rg::SkyTimeOfDay time{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, {}};
  time.entries = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
  // These lists hold copies, so `time` must be complete before this line and `group` before the
  // next. Two groups of two times with two entries each give eight innermost entries.
  group.times_of_day = {time, time};
  sky.day_groups = {group, group};
  r.sky_desc = sky;

  rg::SoundDesc sound;
  // The inner lists differ in length, one record and then two, so a decoder that reuses the first
  // count for the second goes wrong.
  sound.ambient_descs = {{41, {{1, 2, 3, 4, 5}}}, {42, {{6, 7, 8, 9, 10}, {1, 1, 1, 1, 1}}}};
  r.sound_desc = sound;

  rg::SceneDesc scene;
  scene.scene_types = {{51, {1, 2, 3}}, {52, {4}}};
  r.scene_desc = scene;

  // A reference into `r`: the terrain lines fill the result directly, unlike the sky, sound and
  // scene parts, which are built apart and then assigned.
  rg::TerrainDesc& terrain = r.terrain_desc;
  terrain.terrain_types = {{"BarrenRock", 61, {1, 2}}, {"Grassland", 62, {3}}};
  terrain.desc_value = 63;
  terrain.texture_set.set_value = 64;
  terrain.texture_set.pair_list_1 = {{1, 2}};
  terrain.texture_set.pair_list_2 = {{3, 4}, {5, 6}};
  terrain.texture_set.pair_list_3 = {{7, 8}};
  terrain.texture_set.terrain_textures = {
      {0, {0x05000001, 4, 200, 100, 180, 120, 30, 0, 8, 0x05000002}},
      {3, {0x05000003, 2, 255, 0, 0, 0, 10, 20, 1, 0x05000004}},
  };

  r.region_misc = rg::RegionMisc{71, 72, 73, 74, 75, 76};
  return r;
}

}  // namespace tarnwick_dat::testing
