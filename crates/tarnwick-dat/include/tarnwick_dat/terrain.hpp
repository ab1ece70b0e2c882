// The terrain description of a Region record: terrain types and the terrain texture set with
// the vertex-modulation bounds of every texture entry.
#pragma once

#include <cstdint>
#include <string>
#include <tarnwick_dat/record_cursor.hpp>
#include <vector>

namespace tarnwick_dat::file_type::region {

// Holds decoded terrain: a TerrainDesc owns a list of named terrain types and one texture set,
// which in turn owns three pair lists and the texture entries. Region holds the description
// directly, not in an optional as it does sky, sound and scene.
struct TerrainType {
  std::string name;
  std::uint32_t value = 0;
  std::vector<std::uint32_t> values;

  bool operator==(const TerrainType&) const = default;
};

struct WordPair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;

  bool operator==(const WordPair&) const = default;
};

struct TerrainTex {
  std::uint32_t texture_id = 0;
  std::uint32_t texture_tiling = 0;
  // Each maximum stands before its minimum. All ten members share one type, so a positional
  // initializer with two values swapped still compiles.
  std::uint32_t max_vertex_bright = 0;
  std::uint32_t min_vertex_bright = 0;
  std::uint32_t max_vertex_saturate = 0;
  std::uint32_t min_vertex_saturate = 0;
  std::uint32_t max_vertex_hue = 0;
  std::uint32_t min_vertex_hue = 0;
  std::uint32_t detail_texture_tiling = 0;
  std::uint32_t detail_texture_id = 0;

  bool operator==(const TerrainTex&) const = default;
};

struct TerrainTexEntry {
  // A bare number: nothing in these types ties it to an element of TerrainDesc::terrain_types, so
  // code using it as an index must check the range itself.
  std::uint32_t terrain_type = 0;
  TerrainTex terrain_tex;

  bool operator==(const TerrainTexEntry&) const = default;
};

struct TerrainTextureSet {
  std::uint32_t set_value = 0;
  std::vector<WordPair> pair_list_1;
  std::vector<WordPair> pair_list_2;
  std::vector<WordPair> pair_list_3;
  std::vector<TerrainTexEntry> terrain_textures;

  bool operator==(const TerrainTextureSet&) const = default;
};

struct TerrainDesc {
  std::vector<TerrainType> terrain_types;
  std::uint32_t desc_value = 0;
  TerrainTextureSet texture_set;

  static utils::DecodeResult<TerrainDesc> unpack(utils::RecordCursor& cursor);
  bool operator==(const TerrainDesc&) const = default;
};

}  // namespace tarnwick_dat::file_type::region
