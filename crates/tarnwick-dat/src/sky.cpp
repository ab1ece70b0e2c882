/*
 * Decodes the sky part of a region record from a cursor that every reader here shares and moves
 * forward. SkyDesc::unpack reads two doubles and then a list of day groups; each group holds a
 * name, a list of fixed-size entries and a list of times of day, which carry entry lists of their
 * own. Since nothing seeks back, the order of the reads is the file layout, and swapping two of
 * them would misread everything after.
 */
#include <tarnwick_dat/sky.hpp>

#include "decode_try.hpp"

namespace tarnwick_dat::file_type::region {

namespace {

using utils::DecodeResult;
using utils::read_counted_list;
using utils::read_pstring_char;
using utils::RecordCursor;

// Smallest file sizes of the list elements, which bound how much an untrusted count may reserve.
constexpr std::size_t kDayGroupMinSize = 4 + 2 + 4 + 4;
constexpr std::size_t kDayGroupEntrySize = 9 * 4;
// Eleven words and the count of an empty entry list, 48 bytes; two entries would bring the element
// to 96.
constexpr std::size_t kSkyTimeOfDayMinSize = 11 * 4 + 4;
constexpr std::size_t kSkyTimeOfDayEntrySize = 6 * 4;

DecodeResult<DayGroupEntry> read_day_group_entry(RecordCursor& cursor) {
  DayGroupEntry entry;
  TARNWICK_READ(entry.word_1, cursor.read_u32());
  TARNWICK_READ(entry.word_2, cursor.read_u32());
  TARNWICK_READ(entry.word_3, cursor.read_u32());
  TARNWICK_READ(entry.word_4, cursor.read_u32());
  TARNWICK_READ(entry.word_5, cursor.read_u32());
  TARNWICK_READ(entry.word_6, cursor.read_u32());
  TARNWICK_READ(entry.word_7, cursor.read_u32());
  TARNWICK_READ(entry.word_8, cursor.read_u32());
  TARNWICK_READ(entry.word_9, cursor.read_u32());
  // Nine words take 36 bytes, so this moves the cursor only if the entry began off a four-byte
  // boundary.
  TARNWICK_CHECK(cursor.align_cursor());
  return entry;
}

DecodeResult<SkyTimeOfDayEntry> read_sky_time_of_day_entry(RecordCursor& cursor) {
  SkyTimeOfDayEntry entry;
  TARNWICK_READ(entry.word_1, cursor.read_u32());
  TARNWICK_READ(entry.word_2, cursor.read_u32());
  TARNWICK_READ(entry.word_3, cursor.read_u32());
  TARNWICK_READ(entry.word_4, cursor.read_u32());
  TARNWICK_READ(entry.word_5, cursor.read_u32());
  TARNWICK_READ(entry.word_6, cursor.read_u32());
  TARNWICK_CHECK(cursor.align_cursor());
  return entry;
}

DecodeResult<SkyTimeOfDay> read_sky_time_of_day(RecordCursor& cursor) {
  SkyTimeOfDay time;
  TARNWICK_READ(time.word_1, cursor.read_u32());
  TARNWICK_READ(time.word_2, cursor.read_u32());
  TARNWICK_READ(time.word_3, cursor.read_u32());
  TARNWICK_READ(time.word_4, cursor.read_u32());
  TARNWICK_READ(time.word_5, cursor.read_u32());
  TARNWICK_READ(time.word_6, cursor.read_u32());
  TARNWICK_READ(time.word_7, cursor.read_u32());
  TARNWICK_READ(time.word_8, cursor.read_u32());
  TARNWICK_READ(time.word_9, cursor.read_u32());
  TARNWICK_READ(time.word_10, cursor.read_u32());
  TARNWICK_READ(time.word_11, cursor.read_u32());
  // Alignment comes before the list, so its count is read from a four-byte boundary.
  TARNWICK_CHECK(cursor.align_cursor());
  TARNWICK_READ(time.entries, read_counted_list<SkyTimeOfDayEntry>(cursor, kSkyTimeOfDayEntrySize,
                                                                   read_sky_time_of_day_entry));
  return time;
}

DecodeResult<DayGroup> read_day_group(RecordCursor& cursor) {
  DayGroup group;
  TARNWICK_READ(group.group_value, cursor.read_u32());
  // The string reader also skips the padding after the name: a length at position 4 with 5 bytes
  // of text ends at 11, and the entry list starts at 12.
  TARNWICK_READ(group.name, read_pstring_char(cursor));
  TARNWICK_READ(group.entries,
                read_counted_list<DayGroupEntry>(cursor, kDayGroupEntrySize, read_day_group_entry));
  TARNWICK_READ(group.times_of_day, read_counted_list<SkyTimeOfDay>(cursor, kSkyTimeOfDayMinSize,
                                                                    read_sky_time_of_day));
  return group;
}

}  // namespace

DecodeResult<SkyDesc> SkyDesc::unpack(RecordCursor& cursor) {
  SkyDesc sky;
  TARNWICK_READ(sky.real_1, cursor.read_f64());
  TARNWICK_READ(sky.real_2, cursor.read_f64());
  // The doubles take 16 bytes, so a start at a multiple of four needs no padding here.
  TARNWICK_CHECK(cursor.align_cursor());
  TARNWICK_READ(sky.day_groups,
                read_counted_list<DayGroup>(cursor, kDayGroupMinSize, read_day_group));
  return sky;
}

}  // namespace tarnwick_dat::file_type::region
