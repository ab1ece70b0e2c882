// Region records (file ids 0x13000000 to 0x13FFFFFF): a head, a name, parameters, the game
// calendar, a parts mask and the sky, sound, scene, terrain and miscellany sub-records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tarnwick_dat/game_time.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/sky.hpp>
#include <tarnwick_dat/sound_scene.hpp>
#include <tarnwick_dat/terrain.hpp>

namespace tarnwick_dat::file_type::region {

// Parts-mask bits that select the optional sub-records.
inline constexpr std::uint32_t kPartSound = 0x01;
inline constexpr std::uint32_t kPartScene = 0x02;
inline constexpr std::uint32_t kPartSky = 0x10;
inline constexpr std::uint32_t kPartMisc = 0x200;

struct RegionParameters {
  std::uint32_t param_1 = 0;
  std::uint32_t param_2 = 0;
  float param_3 = 0;
  std::uint32_t param_4 = 0;
  std::uint32_t param_5 = 0;
  float param_6 = 0;
  std::uint32_t param_7 = 0;  // word
  std::uint32_t param_8 = 0;  // word
  std::array<std::uint32_t, 256> param_table{};

  bool operator==(const RegionParameters&) const = default;
};

struct RegionMisc {
  std::uint32_t value_1 = 0;
  std::uint32_t value_2 = 0;
  std::uint32_t value_3 = 0;
  std::uint32_t value_4 = 0;
  std::uint32_t value_5 = 0;
  std::uint32_t value_6 = 0;

  static utils::DecodeResult<RegionMisc> unpack(utils::RecordCursor& cursor);
  bool operator==(const RegionMisc&) const = default;
};

struct Region {
  std::uint32_t head_value_1 = 0;
  std::uint32_t head_value_2 = 0;
  std::uint32_t head_value_3 = 0;
  std::string name;
  RegionParameters parameters;
  game_time::GameTime game_time;
  std::uint32_t parts_mask = 0;
  std::optional<SkyDesc> sky_desc;
  std::optional<SoundDesc> sound_desc;
  std::optional<SceneDesc> scene_desc;
  TerrainDesc terrain_desc;
  std::optional<RegionMisc> region_misc;

  // Decodes a whole Region from the cursor's position, all or nothing: the first failure is
  // returned unchanged and nothing decoded survives. A failed allocation is such a failure too:
  // the I/O decode error of kind OutOfMemory ("out of memory"); nothing is thrown.
  static utils::DecodeResult<Region> unpack(utils::RecordCursor& cursor);
  bool operator==(const Region&) const = default;
};

}  // namespace tarnwick_dat::file_type::region
