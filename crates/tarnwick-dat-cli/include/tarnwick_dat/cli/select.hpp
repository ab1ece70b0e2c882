// File ids on the command line and the entry filters of `ls` and `extract`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <vector>

namespace tarnwick_dat::cli {

// An unsigned number in hex ("0x13000000", "0X13000000") or decimal ("318767104"), at most
// `max`. No sign, blanks or trailing characters.
std::expected<std::uint32_t, std::string> parse_number(std::string_view text,
                                                       std::uint32_t max = 0xFFFFFFFFu);
// A file id.
std::expected<std::uint32_t, std::string> parse_id(std::string_view text);

// An inclusive id range "FIRST-LAST", FIRST <= LAST.
struct IdRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};
std::expected<IdRange, std::string> parse_range(std::string_view text);

// Which entries a command works on: all, or those whose top byte is `type` and whose id lies in
// `range` (both when both are given).
struct EntryFilter {
  std::optional<std::uint8_t> type;
  std::optional<IdRange> range;

  bool matches(std::uint32_t id) const noexcept;
};

// The entries of the archive that pass the filter, sorted by id.
std::vector<DatFileEntry> select_entries(const DatDatabase& database, const EntryFilter& filter);
std::vector<DatFileEntry> select_entries(const IdMap& entries, const EntryFilter& filter);

// "0x13000000": eight lowercase hex digits.
std::string hex_id(std::uint32_t id);

}  // namespace tarnwick_dat::cli
