// File ids on the command line and the selections of `ls`, `extract` and the other front ends.
//
// Ids, types and ranges are hexadecimal, with or without "0x", exactly as the tool prints them
// (`13000000`, `0x13000000` and the file name `13000000.bin` all name the same file).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <vector>

namespace tarnwick_dat::fe {

// A hexadecimal number, with or without a "0x"/"0X" prefix, at most `max`. No sign, blanks or
// trailing characters; the empty string is refused.
std::expected<std::uint32_t, std::string> parse_number(std::string_view text,
                                                       std::uint32_t max = 0xFFFFFFFFu);
// A file id: eight hex digits at most, "0x" optional. A trailing ".bin" (an extracted file's
// name) is accepted too.
std::expected<std::uint32_t, std::string> parse_id(std::string_view text);
// A type: the top byte of an id, "13" or "0x13".
std::expected<std::uint8_t, std::string> parse_type(std::string_view text);

// An inclusive id range.
struct IdRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0xFFFFFFFFu;

  bool contains(std::uint32_t id) const noexcept { return id >= first && id <= last; }
  bool operator==(const IdRange&) const = default;
};
// "FIRST-LAST", "FIRST-" (to the last id) or "-LAST" (from id 0), FIRST <= LAST; a single id
// "ID" is the range ID-ID.
std::expected<IdRange, std::string> parse_range(std::string_view text);

// Which entries a command works on. An entry is selected when its type is one of `types` and its
// id lies in one of `ranges`; an empty list does not restrict.
struct Selection {
  std::vector<std::uint8_t> types;
  std::vector<IdRange> ranges;

  bool matches(std::uint32_t id) const noexcept;
  bool selects_all() const noexcept { return types.empty() && ranges.empty(); }

  // Builds a selection from the command line: each `--type` value, each `--range` value and each
  // operand (an id or a range). Every value must be well-formed and non-empty; the error names
  // the option and the value ("--type: '' is empty").
  static std::expected<Selection, std::string> parse(const std::vector<std::string>& types,
                                                     const std::vector<std::string>& ranges,
                                                     const std::vector<std::string>& operands);
};
using EntryFilter = Selection;

// The entries of the archive that the selection picks, sorted by id.
std::vector<DatFileEntry> select_entries(const DatDatabase& database, const Selection& selection);
std::vector<DatFileEntry> select_entries(const IdMap& entries, const Selection& selection);

// The ranges of the selection that pick nothing in `entries` (for "not in the archive" messages;
// a single id shows as that id).
std::vector<IdRange> unmatched_ranges(const IdMap& entries, const Selection& selection);
// "0x13000000" for a single id, "0x13000000-0x13ffffff" for a range.
std::string range_text(const IdRange& range);

// "0x13000000": eight lowercase hex digits.
std::string hex_id(std::uint32_t id);
// "13000000.bin": the name `extract` gives a file.
std::string file_name(std::uint32_t id);

}  // namespace tarnwick_dat::fe
