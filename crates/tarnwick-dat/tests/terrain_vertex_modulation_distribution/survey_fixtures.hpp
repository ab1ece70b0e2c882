// Texture entries for the survey's tests.
#pragma once

#include <cstdint>
#include <tarnwick_dat/terrain.hpp>

namespace tarnwick_dat::survey_test {

// A texture entry for `terrain_type` with the given vertex-modulation bounds, in the order the
// report prints them (minimum before maximum).
inline file_type::region::TerrainTexEntry entry(std::uint32_t terrain_type, std::uint32_t min_b,
                                                std::uint32_t max_b, std::uint32_t min_s,
                                                std::uint32_t max_s, std::uint32_t min_h,
                                                std::uint32_t max_h) {
  file_type::region::TerrainTexEntry e;
  e.terrain_type = terrain_type;
  e.terrain_tex.texture_id = 0x05000100u + terrain_type;
  e.terrain_tex.texture_tiling = 4;
  e.terrain_tex.max_vertex_bright = max_b;
  e.terrain_tex.min_vertex_bright = min_b;
  e.terrain_tex.max_vertex_saturate = max_s;
  e.terrain_tex.min_vertex_saturate = min_s;
  e.terrain_tex.max_vertex_hue = max_h;
  e.terrain_tex.min_vertex_hue = min_h;
  e.terrain_tex.detail_texture_tiling = 2;
  e.terrain_tex.detail_texture_id = 0x05000200u;
  return e;
}

}  // namespace tarnwick_dat::survey_test
