// The sound (parts-mask bit 0x01) and scene (bit 0x02) descriptions of a Region record.
#pragma once

#include <cstdint>
#include <tarnwick_dat/record_cursor.hpp>
#include <vector>

namespace tarnwick_dat::file_type::region {

// Holds the decoded sound and scene lists, each a vector of records that own a further vector, so
// copying a description copies its whole tree. SoundDesc and SceneDesc are decoded apart, each by
// its own unpack on the caller's cursor, and Region keeps each in an optional.
struct AmbientSTBEntry {
  std::uint32_t word_1 = 0;
  std::uint32_t word_2 = 0;
  std::uint32_t word_3 = 0;
  std::uint32_t word_4 = 0;
  std::uint32_t word_5 = 0;

  bool operator==(const AmbientSTBEntry&) const = default;
};

struct AmbientSTBDesc {
  std::uint32_t stb_value = 0;
  std::vector<AmbientSTBEntry> entries;

  bool operator==(const AmbientSTBDesc&) const = default;
};

struct SoundDesc {
  std::vector<AmbientSTBDesc> ambient_descs;

  static utils::DecodeResult<SoundDesc> unpack(utils::RecordCursor& cursor);
  // Order counts, as the vectors compare element by element. In Region, an absent description also
  // differs from a present one with an empty list.
  bool operator==(const SoundDesc&) const = default;
};

struct SceneType {
  std::uint32_t type_value = 0;
  std::vector<std::uint32_t> values;

  bool operator==(const SceneType&) const = default;
};

struct SceneDesc {
  std::vector<SceneType> scene_types;

  static utils::DecodeResult<SceneDesc> unpack(utils::RecordCursor& cursor);
  bool operator==(const SceneDesc&) const = default;
};

}  // namespace tarnwick_dat::file_type::region
