/*
 * Checks the pure helpers behind the command line: numbers and id ranges parsed from text, the
 * filter built on them, the id-sorted selection of entries, and the wording of errors. A parsed
 * range has the same first and last bounds that a filter tests, and a filter is what
 * select_entries applies to an id map. Each test builds its input in memory, so no archive file is
 * opened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tarnwick_dat/cli/messages.hpp>
#include <tarnwick_dat/cli/select.hpp>

namespace tarnwick_dat::cli {
namespace {

TEST(ParseNumberTest, AcceptsHexAndDecimalWithinRange) {
  struct Case {
    const char* text;
    std::uint32_t max;
    // No value means the text must be refused, whether malformed or above max: 0x13 passes with
    // max 0xFF, while 0x100 is one too many. Signs, spaces and trailing characters are refused
    // too, even a sign after the 0x prefix.
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"0x13000000", 0xFFFFFFFF, 0x13000000},
      {"0X13abcDEF", 0xFFFFFFFF, 0x13ABCDEF},
      {"318767104", 0xFFFFFFFF, 0x13000000},
      {"0", 0xFFFFFFFF, 0},
      {"0x0", 0xFFFFFFFF, 0},
      {"4294967295", 0xFFFFFFFF, 0xFFFFFFFF},
      {"0xFFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF},
      {"4294967296", 0xFFFFFFFF, std::nullopt},
      {"0x100000000", 0xFFFFFFFF, std::nullopt},
      {"99999999999999999999999", 0xFFFFFFFF, std::nullopt},
      {"0x13", 0xFF, 0x13},
      {"0x100", 0xFF, std::nullopt},
      {"", 0xFFFFFFFF, std::nullopt},
      {"0x", 0xFFFFFFFF, std::nullopt},
      {"-1", 0xFFFFFFFF, std::nullopt},
      {"+1", 0xFFFFFFFF, std::nullopt},
      {" 1", 0xFFFFFFFF, std::nullopt},
      {"1 ", 0xFFFFFFFF, std::nullopt},
      {"12ab", 0xFFFFFFFF, std::nullopt},
      {"0x13g", 0xFFFFFFFF, std::nullopt},
      {"0x-1", 0xFFFFFFFF, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_number(c.text, c.max);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      // The refusal has to quote the text as it was typed.
      EXPECT_NE(parsed.error().find(c.text), std::string::npos) << parsed.error();
    }
  }
}

TEST(ParseRangeTest, InclusiveBoundsInEitherBase) {
  // The bases may be mixed: 335544319 is 0x13FFFFFF, so this spans every id whose top byte is
  // 0x13.
  const auto range = parse_range("0x13000000-335544319");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->first, 0x13000000u);
  EXPECT_EQ(range->last, 0x13FFFFFFu);
  for (const char* bad : {"0x13000000", "5-4", "-", "1-", "-2", "1-2-3", "0x1-0xZ"})
    EXPECT_FALSE(parse_range(bad).has_value()) << bad;
  // Both ends belong to the range, so equal bounds select one id, whereas the reversed 5-4 is
  // refused.
  EXPECT_TRUE(parse_range("7-7").has_value());
}

TEST(EntryFilterTest, TypeAndRangeBothApply) {
  EntryFilter all;
  EXPECT_TRUE(all.matches(0));
  EntryFilter regions{0x13, std::nullopt};
  EXPECT_TRUE(regions.matches(0x13000000));
  EXPECT_TRUE(regions.matches(0x13FFFFFF));
  EXPECT_FALSE(regions.matches(0x12FFFFFF));
  EXPECT_FALSE(regions.matches(0x14000000));
  // The type is the id's top byte. 0x12000000 lies within the range but has type 0x12, and
  // 0x13000011 has the type but lies one past the end.
  EntryFilter both{0x13, IdRange{0x12000000, 0x13000010}};
  EXPECT_TRUE(both.matches(0x13000010));
  EXPECT_FALSE(both.matches(0x13000011));
  EXPECT_FALSE(both.matches(0x12000000));
}

TEST(SelectEntriesTest, SortedByIdWhateverTheMapOrder) {
  IdMap map(16, KeyedIdHash{0x9E3779B97F4A7C15ull});
  for (std::uint32_t id : {0x13000002u, 0x06000001u, 0x13000001u, 0xFFFFFFFFu, 0u})
    map.emplace(id, DatFileEntry{0, id, 1024, 1, 0, 0});
  std::vector<std::uint32_t> ids;
  for (const auto& entry : select_entries(map, {})) ids.push_back(entry.id);
  // Ids compare as unsigned: 0xFFFFFFFF comes last, where a signed comparison would put it before
  // 0.
  EXPECT_THAT(ids, ::testing::ElementsAre(0u, 0x06000001u, 0x13000001u, 0x13000002u, 0xFFFFFFFFu));
  EXPECT_EQ(select_entries(map, {0x13, std::nullopt}).size(), 2u);
  EXPECT_EQ(hex_id(0x13000abc), "0x13000abc");
  EXPECT_EQ(hex_id(5), "0x00000005");
}

TEST(MessagesTest, ErrorsBecomeOneLine) {
  DecodeError decode = DecodeError::unexpected_eof();
  // The field context appears in the line, but the source path and number given with it do not.
  decode.add_context({"While parsing field 'file_size' in DatHeader", "crates/tarnwick-dat/src/lib",
                      3, std::nullopt});
  EXPECT_EQ(one_line(DatError(DatError::BinRead{decode})),
            "failed to fill whole buffer (While parsing field 'file_size' in DatHeader)");
  EXPECT_EQ(one_line(DatError(DatError::NotFound{0x13000000})),
            "no file 0x13000000 in the archive");
  EXPECT_EQ(one_line(DatError(DatError::PathError{"/no/such", IoError::from_os(ENOENT)})),
            "cannot open /no/such: No such file or directory (os error 2)");
  EXPECT_EQ(reason(DatError(DatError::PathError{"/no/such", IoError::from_os(ENOENT)})),
            "No such file or directory (os error 2)");
  EXPECT_EQ(one_line(DatError(DatError::Io{IoError::unexpected_eof()})),
            "read failed: failed to fill whole buffer");
  EXPECT_EQ(one_line(DatError(DatError::Corruption{"a\nb"})).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tarnwick_dat::cli
