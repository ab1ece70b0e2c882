// The sky description of a Region record (parts-mask bit 0x10).
#pragma once

#include <cstdint>
#include <string>
#include <tarnwick_dat/record_cursor.hpp>
#include <vector>

namespace tarnwick_dat::file_type::region {

// Holds a decoded sky as a tree of plain values: a SkyDesc owns its day groups, a DayGroup owns
// two separate lists, and each SkyTimeOfDay in the second list owns entries of its own. Decoding
// enters through SkyDesc::unpack, which hands back either the whole tree or a DecodeError; the
// nested types declare no reader. Words stay unsigned integers, so they compare exactly.
struct DayGroupEntry {
  std::uint32_t word_1 = 0;
  std::uint32_t word_2 = 0;
  std::uint32_t word_3 = 0;
  std::uint32_t word_4 = 0;
  std::uint32_t word_5 = 0;
  std::uint32_t word_6 = 0;
  std::uint32_t word_7 = 0;
  std::uint32_t word_8 = 0;
  std::uint32_t word_9 = 0;

  bool operator==(const DayGroupEntry&) const = default;
};

struct SkyTimeOfDayEntry {
  std::uint32_t word_1 = 0;
  std::uint32_t word_2 = 0;
  std::uint32_t word_3 = 0;
  std::uint32_t word_4 = 0;
  std::uint32_t word_5 = 0;
  std::uint32_t word_6 = 0;

  bool operator==(const SkyTimeOfDayEntry&) const = default;
};

struct SkyTimeOfDay {
  std::uint32_t word_1 = 0;
  std::uint32_t word_2 = 0;
  std::uint32_t word_3 = 0;
  std::uint32_t word_4 = 0;
  std::uint32_t word_5 = 0;
  std::uint32_t word_6 = 0;
  std::uint32_t word_7 = 0;
  std::uint32_t word_8 = 0;
  std::uint32_t word_9 = 0;
  std::uint32_t word_10 = 0;
  std::uint32_t word_11 = 0;
  std::vector<SkyTimeOfDayEntry> entries;

  bool operator==(const SkyTimeOfDay&) const = default;
};

struct DayGroup {
  std::uint32_t group_value = 0;
  std::string name;
  std::vector<DayGroupEntry> entries;
  std::vector<SkyTimeOfDay> times_of_day;

  bool operator==(const DayGroup&) const = default;
};

struct SkyDesc {
  double real_1 = 0;
  double real_2 = 0;
  std::vector<DayGroup> day_groups;

  static utils::DecodeResult<SkyDesc> unpack(utils::RecordCursor& cursor);
  // The two doubles compare by value, not by bits: a NaN in either makes a description unequal
  // even to itself, and 0.0 equals -0.0. Region's own comparison inherits this.
  bool operator==(const SkyDesc&) const = default;
};

}  // namespace tarnwick_dat::file_type::region
