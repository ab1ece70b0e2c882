/*
 * Turns numbers, ids and ranges given as text into values, and picks the directory entries that a
 * filter accepts. parse_id and parse_range both rest on parse_number, so one number syntax and one
 * set of messages serve them. select_entries asks EntryFilter about each id and returns the
 * matches in id order.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <tarnwick_dat/cli/select.hpp>

namespace tarnwick_dat::cli {

std::expected<std::uint32_t, std::string> parse_number(std::string_view text, std::uint32_t max) {
  int base = 10;
  std::string_view digits = text;
  // More than two characters are needed, so a bare "0x" is read as decimal, stops at the "x" and
  // is refused as not a number.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  // from_chars accepts neither a sign nor blanks for unsigned types, so what it stops at is the
  // whole validity check apart from the range.
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return std::unexpected(
        fmt::format("'{}' is not a number (use decimal or 0x-prefixed hex)", text));
  // Tested after the syntax, so a long run of digits that overflows 64 bits is called out of
  // range, while the same run with a stray letter is called not a number.
  if (ec == std::errc::result_out_of_range || value > max)
    return std::unexpected(fmt::format("'{}' is out of range (at most {:#x})", text, max));
  return static_cast<std::uint32_t>(value);
}

std::expected<std::uint32_t, std::string> parse_id(std::string_view text) {
  return parse_number(text);
}

std::expected<IdRange, std::string> parse_range(std::string_view text) {
  // The first dash splits the text: "1-2-3" leaves "2-3" as the end, which is refused, as is the
  // empty side of "5-" or "-5". "5-5" is a valid range of one id.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos)
    return std::unexpected(fmt::format("'{}' is not a range FIRST-LAST", text));
  auto first = parse_number(text.substr(0, dash));
  if (!first) return std::unexpected(first.error());
  auto last = parse_number(text.substr(dash + 1));
  if (!last) return std::unexpected(last.error());
  if (*first > *last) return std::unexpected(fmt::format("range '{}' ends before it starts", text));
  return IdRange{*first, *last};
}

bool EntryFilter::matches(std::uint32_t id) const noexcept {
  // The type is the id's top byte: 0x13000000 >> 24 is 0x13. An unset condition lets every id
  // pass, and range bounds are inclusive.
  if (type && (id >> 24) != *type) return false;
  if (range && (id < range->first || id > range->last)) return false;
  return true;
}

std::vector<DatFileEntry> select_entries(const IdMap& entries, const EntryFilter& filter) {
  std::vector<DatFileEntry> selected;
  for (const auto& [id, entry] : entries)
    if (filter.matches(id)) selected.push_back(entry);
  // Sorted here so that the result does not depend on the map's iteration order.
  std::sort(selected.begin(), selected.end(),
            [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  return selected;
}

std::vector<DatFileEntry> select_entries(const DatDatabase& database, const EntryFilter& filter) {
  return select_entries(database.entries(), filter);
}

// The width of 10 counts the "0x", so 0x1300 is shown as 0x00001300.
std::string hex_id(std::uint32_t id) { return fmt::format("{:#010x}", id); }

}  // namespace tarnwick_dat::cli
