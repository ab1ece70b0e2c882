// Encodes Region records (the inverse of Region::unpack), and makes random ones for tests.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/region.hpp>

namespace tarnwick_dat::builder {

enum class StringEncoding {
  Auto,  // Windows-1252 when the text fits it and reads back the same, else UTF-8 with a mark
  Windows1252,  // text must be representable
  Utf8,         // EF BB BF, then UTF-8
  Utf16LE,      // FF FE, then UTF-16LE
  Utf16BE,      // FE FF, then UTF-16BE
};

// Appends a string in record form: the length prefix (the long form when the body needs it or
// `long_form` is set), the body, and zero padding up to the next multiple of 4 of `out.size()`
// (`out` holds the file from its first byte, so alignment is absolute).
void write_pstring(Bytes& out, std::string_view utf8,
                   StringEncoding encoding = StringEncoding::Auto, bool long_form = false);

// Appends each record in file form; sub-records are appended at `out`'s end.
void write_game_time(Bytes& out, const file_type::game_time::GameTime& value,
                     StringEncoding encoding = StringEncoding::Auto);
void write_sky_desc(Bytes& out, const file_type::region::SkyDesc& value,
                    StringEncoding encoding = StringEncoding::Auto);
void write_sound_desc(Bytes& out, const file_type::region::SoundDesc& value);
void write_scene_desc(Bytes& out, const file_type::region::SceneDesc& value);
void write_terrain_desc(Bytes& out, const file_type::region::TerrainDesc& value,
                        StringEncoding encoding = StringEncoding::Auto);
void write_region_misc(Bytes& out, const file_type::region::RegionMisc& value);

// A whole Region record. The optional sub-records are written as present in `region` (which
// should agree with its parts_mask for the record to read back the same).
Bytes encode_region(const file_type::region::Region& region,
                    StringEncoding encoding = StringEncoding::Auto);

struct RandomRegionOptions {
  std::uint32_t max_list = 4;  // largest count of each list
  std::uint32_t max_texture_entries = 8;
  bool all_parts = false;  // every optional sub-record present
};

// A random Region that reads back equal after encode_region: finite floats, strings that
// survive trimming (no trailing U+0000), parts_mask agreeing with the optional sub-records.
file_type::region::Region random_region(std::mt19937_64& rng,
                                        const RandomRegionOptions& options = {});

}  // namespace tarnwick_dat::builder
