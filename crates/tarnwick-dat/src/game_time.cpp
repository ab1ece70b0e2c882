/*
 * Decodes a game time record from a cursor: a 64-bit float, three words and a label, then three
 * counted lists, whose elements are read by the function passed with each. The order of the reads
 * is the order of the data, so moving one shifts what the later ones see.
 */
#include <tarnwick_dat/game_time.hpp>

#include "decode_try.hpp"

namespace tarnwick_dat::file_type::game_time {

namespace {

using utils::DecodeResult;
using utils::read_counted_list;
using utils::read_pstring_char;
using utils::RecordCursor;

// Smallest file sizes of the list elements (a string takes at least its 2-byte length), which
// bound how much an untrusted count may reserve.
constexpr std::size_t kTimeOfDayMinSize = 4 + 4 + 2;
constexpr std::size_t kNameMinSize = 2;
// Matches the reads in Season::unpack, a 4-byte value and a string; a change there changes this
// sum.
constexpr std::size_t kSeasonMinSize = 4 + 2;

DecodeResult<TimeOfDay> read_time_of_day(RecordCursor& cursor) {
  TimeOfDay entry;
  std::uint32_t flag_word = 0;
  TARNWICK_READ(entry.value, cursor.read_u32());
  TARNWICK_READ(flag_word, cursor.read_u32());
  // Any nonzero word counts as set; the word itself is not kept, so 1 and 2 look alike afterwards.
  entry.flag = flag_word != 0;
  TARNWICK_READ(entry.name, read_pstring_char(cursor));
  return entry;
}

}  // namespace

DecodeResult<Season> Season::unpack(RecordCursor& cursor) {
  Season season;
  TARNWICK_READ(season.value, cursor.read_u32());
  TARNWICK_READ(season.name, read_pstring_char(cursor));
  return season;
}

DecodeResult<GameTime> GameTime::unpack(RecordCursor& cursor) {
  GameTime time;
  TARNWICK_READ(time.time_value, cursor.read_f64());
  TARNWICK_READ(time.word_1, cursor.read_u32());
  TARNWICK_READ(time.word_2, cursor.read_u32());
  TARNWICK_READ(time.word_3, cursor.read_u32());
  TARNWICK_READ(time.label, read_pstring_char(cursor));
  TARNWICK_READ(time.times_of_day,
                read_counted_list<TimeOfDay>(cursor, kTimeOfDayMinSize, read_time_of_day));
  TARNWICK_READ(time.names,
                read_counted_list<std::string>(cursor, kNameMinSize, read_pstring_char));
  TARNWICK_READ(time.seasons, read_counted_list<Season>(cursor, kSeasonMinSize, Season::unpack));
  return time;
}

}  // namespace tarnwick_dat::file_type::game_time
