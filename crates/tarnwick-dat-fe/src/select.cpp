/*
 * Turns text into numbers, ids and id ranges, and picks archive entries by them. parse_range
 * builds on parse_id and that on parse_number; Selection::parse gathers the results, and the first
 * error ends it with a message as the unexpected value. select_entries and unmatched_ranges then
 * both rely on Selection::matches, so they agree on what a selection covers. hex_id and file_name
 * write ids in forms that parse_id reads back.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <tarnwick_dat/fe/select.hpp>

namespace tarnwick_dat::fe {

// Reads hex digits with or without 0x, so "1F" and "0x1f" both give 31. The limit is inclusive.
std::expected<std::uint32_t, std::string> parse_number(std::string_view text, std::uint32_t max) {
  if (text.empty()) return std::unexpected(std::string("'' is empty (expected a hex number)"));
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  // from_chars accepts neither a sign nor blanks for unsigned types, so what it stops at is the
  // whole validity check apart from the range.
  std::uint64_t value = 0;
  // Parsing into 64 bits lets a value just past 32 bits reach the comparison with max instead of
  // being cut down; longer ones are reported by from_chars as out of range.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // This test comes before the range test, so a number that is too long and also has trailing junk
  // is called malformed. A bare "0x" is caught by the empty digits.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return std::unexpected(fmt::format("'{}' is not a hex number", text));
  if (ec == std::errc::result_out_of_range || value > max)
    return std::unexpected(fmt::format("'{}' is out of range (at most {:#x})", text, max));
  return static_cast<std::uint32_t>(value);
}

// The suffix goes only when something precedes it: ".bin" alone is kept whole and then refused as
// not being hex.
std::expected<std::uint32_t, std::string> parse_id(std::string_view text) {
  if (text.size() > 4 && text.ends_with(".bin")) text.remove_suffix(4);
  return parse_number(text);
}

// The limit of 0xFF is what makes the narrowing cast lossless.
std::expected<std::uint8_t, std::string> parse_type(std::string_view text) {
  auto type = parse_number(text, 0xFF);
  if (!type) return std::unexpected(type.error());
  return static_cast<std::uint8_t>(*type);
}

// Accepts a single id, which becomes a range with equal ends, as well as FIRST-LAST, FIRST- and
// -LAST. An open end keeps the value a default IdRange has there. The text is split at the first
// dash, so in "1-2-3" the rest "2-3" is refused as not a hex number.
std::expected<IdRange, std::string> parse_range(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("'' is empty (expected FIRST-LAST)"));
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto id = parse_id(text);
    if (!id) return std::unexpected(id.error());
    return IdRange{*id, *id};
  }
  const std::string_view first_text = text.substr(0, dash);
  const std::string_view last_text = text.substr(dash + 1);
  if (first_text.empty() && last_text.empty())
    return std::unexpected(fmt::format("'{}' is not a range FIRST-LAST", text));
  IdRange range;
  if (!first_text.empty()) {
    auto first = parse_id(first_text);
    if (!first) return std::unexpected(first.error());
    range.first = *first;
  }
  if (!last_text.empty()) {
    auto last = parse_id(last_text);
    if (!last) return std::unexpected(last.error());
    range.last = *last;
  }
  if (range.first > range.last)
    return std::unexpected(fmt::format("range '{}' ends before it starts", text));
  return range;
}

// An empty list sets no restriction, so a default Selection matches every id. With both lists
// filled an id must pass both: 0x06000001 needs type 0x06, its top byte, and at least one range
// that contains it.
bool Selection::matches(std::uint32_t id) const noexcept {
  if (!types.empty() &&
      std::find(types.begin(), types.end(), static_cast<std::uint8_t>(id >> 24)) == types.end())
    return false;
  if (!ranges.empty() &&
      std::none_of(ranges.begin(), ranges.end(), [id](const IdRange& r) { return r.contains(id); }))
    return false;
  return true;
}

// Types and ranges from options get the option's name in front of their errors; operands do not.
// Ranges from both sources end up in one list, in the order given, with duplicates kept.
std::expected<Selection, std::string> Selection::parse(const std::vector<std::string>& types,
                                                       const std::vector<std::string>& ranges,
                                                       const std::vector<std::string>& operands) {
  Selection selection;
  for (const std::string& text : types) {
    auto type = parse_type(text);
    if (!type) return std::unexpected("--type: " + type.error());
    selection.types.push_back(*type);
  }
  for (const std::string& text : ranges) {
    // A single id is allowed as an operand but not here. Empty text is let through so that
    // parse_range can give its own message for it.
    if (text.find('-') == std::string::npos && !text.empty())
      return std::unexpected(fmt::format("--range: '{}' is not a range FIRST-LAST", text));
    auto range = parse_range(text);
    if (!range) return std::unexpected("--range: " + range.error());
    selection.ranges.push_back(*range);
  }
  for (const std::string& text : operands) {
    auto range = parse_range(text);
    if (!range) return std::unexpected(range.error());
    selection.ranges.push_back(*range);
  }
  return selection;
}

std::vector<DatFileEntry> select_entries(const IdMap& entries, const Selection& selection) {
  std::vector<DatFileEntry> selected;
  for (const auto& [id, entry] : entries)
    if (selection.matches(id)) selected.push_back(entry);
  // The result is in ascending id order whatever order the map is walked in.
  std::sort(selected.begin(), selected.end(),
            [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  return selected;
}

std::vector<DatFileEntry> select_entries(const DatDatabase& database, const Selection& selection) {
  return select_entries(database.entries(), selection);
}

// Each range is tried alone but together with the selected types. A range is therefore also
// unmatched when the archive has ids in it and none of them is of a selected type. Every range may
// scan all entries.
std::vector<IdRange> unmatched_ranges(const IdMap& entries, const Selection& selection) {
  std::vector<IdRange> unmatched;
  for (const IdRange& range : selection.ranges) {
    Selection one{selection.types, {range}};
    const bool any = std::any_of(entries.begin(), entries.end(),
                                 [&](const auto& item) { return one.matches(item.first); });
    if (!any) unmatched.push_back(range);
  }
  return unmatched;
}

std::string range_text(const IdRange& range) {
  if (range.first == range.last) return hex_id(range.first);
  return hex_id(range.first) + "-" + hex_id(range.last);
}

// The width of ten includes the 0x, leaving eight padded digits: 0x06000001.
std::string hex_id(std::uint32_t id) { return fmt::format("{:#010x}", id); }

std::string file_name(std::uint32_t id) { return fmt::format("{:08x}.bin", id); }

}  // namespace tarnwick_dat::fe
