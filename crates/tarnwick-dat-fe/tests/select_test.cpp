/*
 * Checks how command-line text becomes a choice of archive files, and how errors become messages.
 * Numbers, ids and ranges are parsed from text, Selection::parse combines them, and select_entries
 * applies the result to an id map, while unmatched_ranges reports the ranges that hit nothing. The
 * message tests build DatError values by hand and compare the wording made for one-line output
 * with the plainer wording for people.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/select.hpp>

namespace tarnwick_dat::fe {
namespace {

TEST(ParseNumberTest, HexWithOrWithoutPrefixWithinRange) {
  struct Case {
    const char* text;
    // The largest value accepted, itself included: with 0xFF, "13" passes and "0x100" does not.
    std::uint32_t max;
    std::optional<std::uint32_t> expected;
  };
  // Signs, blanks and trailing characters are refused, though the C library's strtoul would let
  // several of them through. The long row of nines does not fit in 64 bits either, so a range
  // check made after the digits are summed could be fooled by wraparound.
  const Case cases[] = {
      {"0x13000000", 0xFFFFFFFF, 0x13000000},
      {"13000000", 0xFFFFFFFF, 0x13000000},  // as printed: hex, not decimal
      {"0X13abcDEF", 0xFFFFFFFF, 0x13ABCDEF},
      {"0100001a", 0xFFFFFFFF, 0x0100001A},
      {"0", 0xFFFFFFFF, 0},
      {"0x0", 0xFFFFFFFF, 0},
      {"ffffffff", 0xFFFFFFFF, 0xFFFFFFFF},
      {"0xFFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF},
      {"100000000", 0xFFFFFFFF, std::nullopt},
      {"0x100000000", 0xFFFFFFFF, std::nullopt},
      {"99999999999999999999999", 0xFFFFFFFF, std::nullopt},
      {"13", 0xFF, 0x13},
      {"0x100", 0xFF, std::nullopt},
      {"", 0xFFFFFFFF, std::nullopt},
      {"0x", 0xFFFFFFFF, std::nullopt},
      {"-1", 0xFFFFFFFF, std::nullopt},
      {"+1", 0xFFFFFFFF, std::nullopt},
      {" 1", 0xFFFFFFFF, std::nullopt},
      {"1 ", 0xFFFFFFFF, std::nullopt},
      {"0x13g", 0xFFFFFFFF, std::nullopt},
      {"0x-1", 0xFFFFFFFF, std::nullopt},
      {"out", 0xFFFFFFFF, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_number(c.text, c.max);
    if (c.expected) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      // The message quotes the input as typed, so an empty argument still shows as ''.
      EXPECT_NE(parsed.error().find(std::string("'") + c.text + "'"), std::string::npos)
          << parsed.error();
    }
  }
  // An extracted file's name names its id.
  EXPECT_EQ(parse_id("13000000.bin"), 0x13000000u);
  // Without its suffix nothing is left to parse, which is an error and not id 0.
  EXPECT_FALSE(parse_id(".bin").has_value());
}

TEST(ParseRangeTest, InclusiveAndOpenEndedBounds) {
  struct Case {
    const char* text;
    std::optional<IdRange> expected;
  };
  // A missing bound is filled in with 0 or 0xFFFFFFFF, so the dash in "-0x06ffffff" is an open
  // start and not a minus sign. A lone "-" has neither bound and is refused instead of meaning
  // every id.
  const Case cases[] = {
      {"0x13000000-13ffffff", IdRange{0x13000000, 0x13FFFFFF}},
      {"13000000-", IdRange{0x13000000, 0xFFFFFFFF}},
      {"-0x06ffffff", IdRange{0, 0x06FFFFFF}},
      {"7-7", IdRange{7, 7}},
      {"0x13000000", IdRange{0x13000000, 0x13000000}},  // one id
      {"5-4", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1-2-3", std::nullopt},
      {"0x1-0xZ", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_range(c.text);
    EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    // The check above does not end the test, so both sides are tested again before they are
    // dereferenced.
    if (parsed && c.expected) {
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    }
  }
}

TEST(SelectionTest, TypesAndRangesRepeatAndCombine) {
  // A type is the top byte of an id. The operand "13000001" stands for one id, and "0x13000100-"
  // runs to the highest id.
  const auto selection =
      Selection::parse({"13", "0x06"}, {"0x06000000-0x06000010"}, {"13000001", "0x13000100-"});
  ASSERT_TRUE(selection.has_value()) << selection.error();
  // Types: either; ranges and operands: any of them.
  EXPECT_TRUE(selection->matches(0x06000005));
  EXPECT_TRUE(selection->matches(0x13000001));
  EXPECT_TRUE(selection->matches(0x13FFFFFF));
  // Types and ranges must both match: this id has type 0x13 but lies in no range, and 0x06000011
  // is one past the end of its range.
  EXPECT_FALSE(selection->matches(0x13000002));
  EXPECT_FALSE(selection->matches(0x06000011));
  EXPECT_FALSE(selection->matches(0x0E000005));
  // A selection with no types and no ranges matches everything, which is why an empty value must
  // not be dropped silently when parsing.
  EXPECT_TRUE(Selection{}.matches(0));
  EXPECT_TRUE(Selection{}.selects_all());

  // An empty or malformed value is an error that names the option, never "everything".
  struct Bad {
    std::vector<std::string> types, ranges, operands;
    const char* fragment;
  };
  // A type must fit in one byte, so 0x100 is out of range. --range insists on a dash: "13000000"
  // is refused there, although parse_range takes it as one id and an operand may have that form.
  const Bad bad[] = {
      {{""}, {}, {}, "--type: '' is empty"},
      {{"0x100"}, {}, {}, "--type: '0x100' is out of range"},
      {{}, {""}, {}, "--range: '' is empty"},
      {{}, {"13000000"}, {}, "--range: '13000000' is not a range"},
      {{}, {"5-4"}, {}, "ends before it starts"},
      {{}, {}, {""}, "'' is empty"},
      {{}, {}, {"out"}, "'out' is not a hex number"},
  };
  for (const Bad& b : bad) {
    const auto parsed = Selection::parse(b.types, b.ranges, b.operands);
    ASSERT_FALSE(parsed.has_value()) << b.fragment;
    EXPECT_THAT(parsed.error(), ::testing::HasSubstr(b.fragment));
  }
}

// The ids go in out of order and include both extremes. A signed comparison would put 0xFFFFFFFF
// first, as -1.
TEST(SelectEntriesTest, SortedByIdWhateverTheMapOrder) {
  IdMap map(16, KeyedIdHash{0x9E3779B97F4A7C15ull});
  for (std::uint32_t id : {0x13000002u, 0x06000001u, 0x13000001u, 0xFFFFFFFFu, 0u})
    map.emplace(id, DatFileEntry{0, id, 1024, 1, 0, 0});
  std::vector<std::uint32_t> ids;
  for (const auto& entry : select_entries(map, {})) ids.push_back(entry.id);
  EXPECT_THAT(ids, ::testing::ElementsAre(0u, 0x06000001u, 0x13000001u, 0x13000002u, 0xFFFFFFFFu));
  // Counts 0x13000001 and 0x13000002, the two ids whose top byte is 0x13.
  EXPECT_EQ(select_entries(map, Selection{{0x13}, {}}).size(), 2u);
  // Only the first range holds an id of the map. The other two come back in the order given, not
  // sorted: 0x13000003 stays ahead of 0x07000000.
  const Selection named{
      {}, {{0x13000001, 0x13000001}, {0x13000003, 0x13000003}, {0x07000000, 0x07ffffff}}};
  EXPECT_THAT(
      unmatched_ranges(map, named),
      ::testing::ElementsAre(IdRange{0x13000003, 0x13000003}, IdRange{0x07000000, 0x07ffffff}));
  // A range of one id prints as that id alone, without a dash.
  EXPECT_EQ(range_text({0x13000003, 0x13000003}), "0x13000003");
  EXPECT_EQ(range_text({0x07000000, 0x07ffffff}), "0x07000000-0x07ffffff");
  EXPECT_EQ(hex_id(0x13000abc), "0x13000abc");
  EXPECT_EQ(hex_id(5), "0x00000005");
  // The file name has eight digits and no 0x prefix, a form that parse_id reads back.
  EXPECT_EQ(file_name(0x0100001a), "0100001a.bin");
}

TEST(MessagesTest, ErrorsBecomeOneLine) {
  DecodeError decode = DecodeError::unexpected_eof();
  // The context carries a source path and a line number, but one_line prints just the field and
  // the record.
  decode.add_context(
      error::ContextEntry::for_field("DatHeader", "file_size", "crates/tarnwick-dat/src/lib", 3));
  EXPECT_EQ(one_line(DatError(DatError::BinRead{decode})),
            "failed to fill whole buffer (While parsing field 'file_size' in DatHeader)");
  EXPECT_EQ(one_line(DatError(DatError::NotFound{0x13000000})),
            "no file 0x13000000 in the archive");
  EXPECT_EQ(one_line(DatError(DatError::PathError{"/no/such", IoError::from_os(ENOENT)})),
            "cannot open /no/such: No such file or directory (os error 2)");
  // The same error without the "cannot open" part and the path.
  EXPECT_EQ(reason(DatError(DatError::PathError{"/no/such", IoError::from_os(ENOENT)})),
            "No such file or directory (os error 2)");
  EXPECT_EQ(one_line(DatError(DatError::Io{IoError::unexpected_eof()})),
            "read failed: failed to fill whole buffer");
  // A newline inside the detail text must not split the message. What takes its place is left open
  // here.
  EXPECT_EQ(one_line(DatError(DatError::Corruption{"a\nb"})).find('\n'), std::string::npos);
}

TEST(MessagesTest, PlainMessagesForPeople) {
  DecodeError header = DecodeError::unexpected_eof();
  header.add_context(
      error::ContextEntry::for_field("DatHeader", "magic", "crates/tarnwick-dat/src/lib", 3));
  const DatError short_header(DatError::BinRead{header});
  // The second argument is the file size. Running out of bytes inside DatHeader means that the
  // file is too short to be an archive, so the message gives sizes instead of the decoder's
  // wording.
  EXPECT_EQ(plain_open_message(short_header, 100),
            "not a portal archive: the file has 100 bytes, its header needs 400");
  EXPECT_EQ(plain_open_message(short_header, 0),
            "not a portal archive: the file has 0 bytes, its header needs 400");
  EXPECT_EQ(debug_message(short_header).find('\n'), std::string::npos);

  // The same end-of-data error, but met in a directory entry: the header was readable, so the
  // message blames the directory and does not deny that this is an archive.
  DecodeError entry = DecodeError::unexpected_eof();
  entry.add_context(error::ContextEntry::for_field("DatFileEntry", "bit_flags",
                                                   "crates/tarnwick-dat/src/lib", 9));
  EXPECT_THAT(plain_open_message(DatError(DatError::BinRead{entry}), 5000),
              ::testing::StartsWith("the archive's directory is damaged"));
  EXPECT_THAT(
      plain_open_message(
          DatError(DatError::Corruption{"directory node at offset 1024 is reached twice"}), 5000),
      ::testing::StartsWith("the archive's directory is damaged: directory node"));

  // one_line words this error as "failed to fill whole buffer"; here it is put in terms of the
  // stored file's block chain.
  EXPECT_EQ(plain_message(DatError(DatError::Io{IoError::unexpected_eof()})),
            "damaged: its block chain runs past the end of the archive");
  // The system's text is kept, but the "(os error N)" ending seen in one_line is dropped.
  EXPECT_EQ(plain_message(DatError(DatError::Io{IoError::from_os(EIO)})),
            "read error: Input/output error");
  EXPECT_EQ(plain_message(
                DatError(DatError::Corruption{"decompressed to 120 of the 5808 bytes announced"})),
            "damaged: decompressed to 120 of the 5808 bytes announced");
  EXPECT_EQ(plain_message(DatError(DatError::NotFound{0x13000000})),
            "no file 0x13000000 in the archive");
}

}  // namespace
}  // namespace tarnwick_dat::fe
