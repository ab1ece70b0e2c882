/*
 * Decodes the sound and scene parts of a region from a cursor. SoundDesc::unpack and
 * SceneDesc::unpack each read one counted list, whose element readers take a leading word and then
 * a counted list of their own. The readers advance the same cursor, so bytes are taken in file
 * order, and one that consumed too much or too little would shift every field after it.
 */
#include <tarnwick_dat/sound_scene.hpp>

#include "decode_try.hpp"

namespace tarnwick_dat::file_type::region {

namespace {

using utils::DecodeResult;
using utils::read_counted_list;
using utils::RecordCursor;

// Smallest file sizes of the list elements, which bound how much an untrusted count may reserve.
constexpr std::size_t kAmbientSTBDescMinSize = 4 + 4;
constexpr std::size_t kAmbientSTBEntrySize = 5 * 4;
// A scene type with no values is just its type value and a count, 8 bytes, so a larger figure
// would not be a lower bound.
constexpr std::size_t kSceneTypeMinSize = 4 + 4;
constexpr std::size_t kWordSize = 4;

DecodeResult<AmbientSTBEntry> read_ambient_stb_entry(RecordCursor& cursor) {
  AmbientSTBEntry entry;
  TARNWICK_READ(entry.word_1, cursor.read_u32());
  TARNWICK_READ(entry.word_2, cursor.read_u32());
  TARNWICK_READ(entry.word_3, cursor.read_u32());
  TARNWICK_READ(entry.word_4, cursor.read_u32());
  TARNWICK_READ(entry.word_5, cursor.read_u32());
  return entry;
}

DecodeResult<AmbientSTBDesc> read_ambient_stb_desc(RecordCursor& cursor) {
  AmbientSTBDesc desc;
  TARNWICK_READ(desc.stb_value, cursor.read_u32());
  // A desc with two entries takes 4 + 4 + 2 * 20 = 48 bytes.
  TARNWICK_READ(desc.entries, read_counted_list<AmbientSTBEntry>(cursor, kAmbientSTBEntrySize,
                                                                 read_ambient_stb_entry));
  return desc;
}

DecodeResult<std::uint32_t> read_word(RecordCursor& cursor) { return cursor.read_u32(); }

DecodeResult<SceneType> read_scene_type(RecordCursor& cursor) {
  SceneType scene_type;
  TARNWICK_READ(scene_type.type_value, cursor.read_u32());
  TARNWICK_READ(scene_type.values, read_counted_list<std::uint32_t>(cursor, kWordSize, read_word));
  return scene_type;
}

}  // namespace

DecodeResult<SoundDesc> SoundDesc::unpack(RecordCursor& cursor) {
  SoundDesc sound;
  TARNWICK_READ(sound.ambient_descs, read_counted_list<AmbientSTBDesc>(
                                         cursor, kAmbientSTBDescMinSize, read_ambient_stb_desc));
  return sound;
}

DecodeResult<SceneDesc> SceneDesc::unpack(RecordCursor& cursor) {
  SceneDesc scene;
  TARNWICK_READ(scene.scene_types,
                read_counted_list<SceneType>(cursor, kSceneTypeMinSize, read_scene_type));
  return scene;
}

}  // namespace tarnwick_dat::file_type::region
