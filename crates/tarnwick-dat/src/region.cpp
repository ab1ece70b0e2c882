#include <new>
#include <tarnwick_dat/region.hpp>

#include "decode_try.hpp"

namespace tarnwick_dat::file_type::region {

namespace {

using utils::DecodeResult;
using utils::read_pstring_char;
using utils::RecordCursor;

DecodeResult<RegionParameters> read_parameters(RecordCursor& cursor) {
  RegionParameters params;
  TARNWICK_READ(params.param_1, cursor.read_u32());
  TARNWICK_READ(params.param_2, cursor.read_u32());
  TARNWICK_READ(params.param_3, cursor.read_f32());
  TARNWICK_READ(params.param_4, cursor.read_u32());
  TARNWICK_READ(params.param_5, cursor.read_u32());
  TARNWICK_READ(params.param_6, cursor.read_f32());
  TARNWICK_READ(params.param_7, cursor.read_u32());
  TARNWICK_READ(params.param_8, cursor.read_u32());
  // 256 words with no count in front.
  for (std::uint32_t& word : params.param_table) TARNWICK_READ(word, cursor.read_u32());
  return params;
}

}  // namespace

DecodeResult<RegionMisc> RegionMisc::unpack(RecordCursor& cursor) {
  RegionMisc misc;
  TARNWICK_READ(misc.value_1, cursor.read_u32());
  TARNWICK_READ(misc.value_2, cursor.read_u32());
  TARNWICK_READ(misc.value_3, cursor.read_u32());
  TARNWICK_READ(misc.value_4, cursor.read_u32());
  TARNWICK_READ(misc.value_5, cursor.read_u32());
  TARNWICK_READ(misc.value_6, cursor.read_u32());
  return misc;
}

namespace {

DecodeResult<Region> unpack_region(RecordCursor& cursor) {
  Region region;
  TARNWICK_READ(region.head_value_1, cursor.read_u32());
  TARNWICK_READ(region.head_value_2, cursor.read_u32());
  TARNWICK_READ(region.head_value_3, cursor.read_u32());
  TARNWICK_READ(region.name, read_pstring_char(cursor));
  TARNWICK_READ(region.parameters, read_parameters(cursor));
  TARNWICK_READ(region.game_time, game_time::GameTime::unpack(cursor));
  TARNWICK_READ(region.parts_mask, cursor.read_u32());
  // The data order of the optional parts is not the order of their bits: sky comes first.
  if (region.parts_mask & kPartSky) TARNWICK_READ(region.sky_desc, SkyDesc::unpack(cursor));
  if (region.parts_mask & kPartSound) TARNWICK_READ(region.sound_desc, SoundDesc::unpack(cursor));
  if (region.parts_mask & kPartScene) TARNWICK_READ(region.scene_desc, SceneDesc::unpack(cursor));
  TARNWICK_READ(region.terrain_desc, TerrainDesc::unpack(cursor));
  if (region.parts_mask & kPartMisc) TARNWICK_READ(region.region_misc, RegionMisc::unpack(cursor));
  return region;
}

}  // namespace

DecodeResult<Region> Region::unpack(RecordCursor& cursor) {
  // A Region's strings and lists are sized by the record, so a large one can exhaust memory;
  // that is reported like any other decoding failure, and everything built so far is released.
  try {
    return unpack_region(cursor);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecodeError(IoError::out_of_memory()));
  }
}

}  // namespace tarnwick_dat::file_type::region
