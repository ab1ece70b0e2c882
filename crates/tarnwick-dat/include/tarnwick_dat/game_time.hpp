// The game calendar carried by every Region record.
#pragma once

#include <cstdint>
#include <string>
#include <tarnwick_dat/record_cursor.hpp>
#include <vector>

namespace tarnwick_dat::file_type::game_time {

struct TimeOfDay {
  std::uint32_t value = 0;  // word, kept bit for bit
  bool flag = false;        // its file word is not 0
  std::string name;

  bool operator==(const TimeOfDay&) const = default;
};

struct Season {
  std::uint32_t value = 0;  // word
  std::string name;

  static utils::DecodeResult<Season> unpack(utils::RecordCursor& cursor);
  bool operator==(const Season&) const = default;
};

struct GameTime {
  double time_value = 0;
  std::uint32_t word_1 = 0;
  std::uint32_t word_2 = 0;
  std::uint32_t word_3 = 0;
  std::string label;
  std::vector<TimeOfDay> times_of_day;
  std::vector<std::string> names;
  std::vector<Season> seasons;

  static utils::DecodeResult<GameTime> unpack(utils::RecordCursor& cursor);
  bool operator==(const GameTime&) const = default;
};

}  // namespace tarnwick_dat::file_type::game_time
