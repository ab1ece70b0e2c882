/*
 * Decodes a region's terrain description from a cursor. TerrainDesc::unpack reads a counted list
 * of terrain types, one word, then a single texture set, which holds three lists of word pairs and
 * a list of texture entries. The helpers share the cursor, so the order of their reads is the file
 * layout.
 */
#include <tarnwick_dat/terrain.hpp>

#include "decode_try.hpp"

namespace tarnwick_dat::file_type::region {

namespace {

using utils::DecodeResult;
using utils::read_counted_list;
using utils::read_pstring_char;
using utils::RecordCursor;

// Smallest file sizes of the list elements, which bound how much an untrusted count may reserve.
constexpr std::size_t kTerrainTypeMinSize = 2 + 4 + 4;
constexpr std::size_t kWordSize = 4;
constexpr std::size_t kWordPairSize = 2 * 4;
// The terrain type word plus the ten words of its TerrainTex, 44 bytes; change it together with
// the reads in read_terrain_tex_entry.
constexpr std::size_t kTerrainTexEntrySize = 11 * 4;

DecodeResult<std::uint32_t> read_word(RecordCursor& cursor) { return cursor.read_u32(); }

DecodeResult<TerrainType> read_terrain_type(RecordCursor& cursor) {
  TerrainType type;
  // The name varies in length, so the fields after it have no fixed offset and are reached only by
  // reading it first.
  TARNWICK_READ(type.name, read_pstring_char(cursor));
  TARNWICK_READ(type.value, cursor.read_u32());
  TARNWICK_READ(type.values, read_counted_list<std::uint32_t>(cursor, kWordSize, read_word));
  return type;
}

DecodeResult<WordPair> read_word_pair(RecordCursor& cursor) {
  WordPair pair;
  TARNWICK_READ(pair.first, cursor.read_u32());
  TARNWICK_READ(pair.second, cursor.read_u32());
  return pair;
}

DecodeResult<TerrainTexEntry> read_terrain_tex_entry(RecordCursor& cursor) {
  TerrainTexEntry entry;
  TerrainTex& tex = entry.terrain_tex;
  TARNWICK_READ(entry.terrain_type, cursor.read_u32());
  TARNWICK_READ(tex.texture_id, cursor.read_u32());
  TARNWICK_READ(tex.texture_tiling, cursor.read_u32());
  TARNWICK_READ(tex.max_vertex_bright, cursor.read_u32());
  TARNWICK_READ(tex.min_vertex_bright, cursor.read_u32());
  TARNWICK_READ(tex.max_vertex_saturate, cursor.read_u32());
  TARNWICK_READ(tex.min_vertex_saturate, cursor.read_u32());
  TARNWICK_READ(tex.max_vertex_hue, cursor.read_u32());
  TARNWICK_READ(tex.min_vertex_hue, cursor.read_u32());
  // Tiling comes before the id here, the reverse of texture_id and texture_tiling above; both are
  // read as plain words, so a swap would still compile.
  TARNWICK_READ(tex.detail_texture_tiling, cursor.read_u32());
  TARNWICK_READ(tex.detail_texture_id, cursor.read_u32());
  return entry;
}

DecodeResult<TerrainTextureSet> read_texture_set(RecordCursor& cursor) {
  TerrainTextureSet set;
  TARNWICK_READ(set.set_value, cursor.read_u32());
  // Each list has its own count, so an empty one still takes 4 bytes before the next begins.
  TARNWICK_READ(set.pair_list_1,
                read_counted_list<WordPair>(cursor, kWordPairSize, read_word_pair));
  TARNWICK_READ(set.pair_list_2,
                read_counted_list<WordPair>(cursor, kWordPairSize, read_word_pair));
  TARNWICK_READ(set.pair_list_3,
                read_counted_list<WordPair>(cursor, kWordPairSize, read_word_pair));
  TARNWICK_READ(set.terrain_textures, read_counted_list<TerrainTexEntry>(
                                          cursor, kTerrainTexEntrySize, read_terrain_tex_entry));
  return set;
}

}  // namespace

DecodeResult<TerrainDesc> TerrainDesc::unpack(RecordCursor& cursor) {
  TerrainDesc desc;
  TARNWICK_READ(desc.terrain_types,
                read_counted_list<TerrainType>(cursor, kTerrainTypeMinSize, read_terrain_type));
  TARNWICK_READ(desc.desc_value, cursor.read_u32());
  // Exactly one set with no count before it, hence no list reader.
  TARNWICK_READ(desc.texture_set, read_texture_set(cursor));
  return desc;
}

}  // namespace tarnwick_dat::file_type::region
