/*
 * Checks a bounds-checked, little-endian reader over a byte buffer, and the string decoding built
 * on top of it. The tests lay out bytes by hand, run a cursor over them and compare both the value
 * and the position it leaves behind, since the next field is read from there. Scalar reads take
 * bytes wherever the cursor stands, and padding is skipped by a separate alignment step that
 * counts from the start of the buffer. A failed scalar read leaves the cursor where it was, while
 * a string whose body is cut short moves it to the end.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tarnwick_dat/record_cursor.hpp>
#include <vector>

namespace tarnwick_dat::utils {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// No read aligns first: after the u16 the u32 starts at 2, the f32 at 6 and the f64 at 10, and
// together they end at 2 + 4 + 4 + 8 = 18.
TEST(RecordCursorTest, ScalarsAreLittleEndianAndAdvance) {
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                      0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14};
  RecordCursor cursor(data);
  EXPECT_EQ(cursor.read_u16().value(), 0x0201);
  EXPECT_EQ(cursor.read_u32().value(), 0x06050403u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(cursor.read_f32().value()), 0x0A090807u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(cursor.read_f64().value()), 0x1211100F0E0D0C0Bull);
  EXPECT_EQ(cursor.position, 18u);
  const auto bytes = cursor.read_bytes(2).value();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<std::uint8_t>{0x13, 0x14}));
  EXPECT_EQ(cursor.position, 20u);
}

// Compared as bits because a NaN never equals itself and -0.0 equals 0.0. The first pattern of
// each list is a signalling NaN, which some floating-point conversions would turn into a quiet
// one; the last f64 pattern is the smallest subnormal.
TEST(RecordCursorTest, FloatBitPatternsIncludingNaNsAreKept) {
  for (const std::uint64_t bits : {0x7FF0000000000001ull, 0xFFF8DEADBEEF0001ull,
                                   0x8000000000000000ull, 0x0000000000000001ull}) {
    Bytes data;
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    RecordCursor cursor(data);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(cursor.read_f64().value()), bits);
  }
  for (const std::uint32_t bits : {0x7F800001u, 0xFFC12345u, 0x80000000u}) {
    const Bytes data = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                        static_cast<std::uint8_t>(bits >> 16),
                        static_cast<std::uint8_t>(bits >> 24)};
    RecordCursor cursor(data);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(cursor.read_f32().value()), bits);
  }
}

// Reduces results with different value types to one type, so that every kind of read fits the same
// std::function in a case table. An empty optional means the read succeeded.
template <typename Result>
std::optional<DecodeError> error_of(Result result) {
  if (result) return std::nullopt;
  return result.error();
}

// Every scalar read with too few bytes fails with the end-of-data error and does not move.
TEST(RecordCursorTest, ShortScalarReadFailsWithoutMoving) {
  const Bytes data(10, 0xAB);
  struct Case {
    const char* name;
    std::uint64_t start;
    std::function<std::optional<DecodeError>(RecordCursor&)> read;
  };
  // Out of 10 bytes, start 9 leaves one for the u16, start 7 three for a four-byte read, start 3
  // seven for the f64 and start 6 four for bytes(5). Start 13 is already past the end, where an
  // unsigned size minus position would wrap to a huge count instead of giving none.
  const Case cases[] = {
      {"u16", 9, [](RecordCursor& c) { return error_of(c.read_u16()); }},
      {"u32 with 3 bytes", 7, [](RecordCursor& c) { return error_of(c.read_u32()); }},
      {"f32", 7, [](RecordCursor& c) { return error_of(c.read_f32()); }},
      {"f64", 3, [](RecordCursor& c) { return error_of(c.read_f64()); }},
      {"bytes(5)", 6, [](RecordCursor& c) { return error_of(c.read_bytes(5)); }},
      {"u32 past the end", 13, [](RecordCursor& c) { return error_of(c.read_u32()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordCursor cursor(data, c.start);
    const std::optional<DecodeError> error = c.read(cursor);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, DecodeError::unexpected_eof());
    EXPECT_EQ(error->io().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(error->text(), "failed to fill whole buffer");
    EXPECT_EQ(cursor.position, c.start);
  }
}

// Alignment rounds the position up to a multiple of four without looking at the buffer's length:
// 1001 becomes 1004 over five bytes. Records depend on this when the last field's padding is
// missing from the data.
TEST(RecordCursorTest, AlignIsAbsoluteAndMayPassTheEnd) {
  const Bytes data(5, 0);
  for (const auto& [from, to] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 8}, {7, 8}, {1001, 1004}}) {
    RecordCursor cursor(data, from);
    ASSERT_TRUE(cursor.align_cursor().has_value()) << from;
    EXPECT_EQ(cursor.position, to) << from;
  }
  // Past the end every read fails and the position stays where alignment put it.
  RecordCursor cursor(data, 5);
  ASSERT_TRUE(cursor.align_cursor());
  EXPECT_EQ(cursor.available(), 0u);
  EXPECT_EQ(cursor.read_u16().error(), DecodeError::unexpected_eof());
  EXPECT_EQ(cursor.read_u32().error(), DecodeError::unexpected_eof());
  EXPECT_EQ(cursor.read_f64().error(), DecodeError::unexpected_eof());
  // A read of no bytes succeeds even at 8 in a buffer of five, so an empty field after missing
  // padding is no error.
  EXPECT_TRUE(cursor.read_bytes(0).value().empty());
  EXPECT_EQ(cursor.position, 8u);
}

// The largest multiple of four in 64 bits is kMax - 3. The three positions above it would round up
// to 2^64 and wrap to 0, so they fail. kMax - 3 itself stays put, and kMax - 6 still has room to
// move up three.
TEST(RecordCursorTest, AlignFailsOnlyWhenItWouldOverflow) {
  const Bytes data;
  for (const std::uint64_t start : {kMax, kMax - 1, kMax - 2}) {
    RecordCursor cursor(data, start);
    const auto result = cursor.align_cursor();
    ASSERT_FALSE(result.has_value()) << start;
    EXPECT_EQ(result.error(), DecodeError::invalid_seek());
    EXPECT_EQ(result.error().io().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(result.error().text(), "invalid seek to a negative or overflowing position");
  }
  RecordCursor aligned(data, kMax - 3);
  ASSERT_TRUE(aligned.align_cursor());
  EXPECT_EQ(aligned.position, kMax - 3);
  RecordCursor near(data, kMax - 6);
  ASSERT_TRUE(near.align_cursor());
  EXPECT_EQ(near.position, kMax - 3);
}

// ---- read_pstring_char ----

// A string in record form with a short length prefix.
Bytes string_record(const Bytes& body) {
  // The length goes low byte first. A body must stay shorter than 0xFFFF bytes, because that value
  // announces the long form. No padding is added, so the cursor may align past the end of these
  // bytes.
  Bytes out = {static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(ReadPstringTest, EmptyStringStillAligns) {
  const Bytes data = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                      0xEE, 0xEE, 0x00, 0x00, 0xEE, 0xEE, 0x2A, 0x00, 0x00, 0x00};
  // The two length bytes at 12 end at 14, and alignment moves on to 16 although there is no body.
  RecordCursor cursor(data, 12);
  EXPECT_EQ(read_pstring_char(cursor).value(), "");
  EXPECT_EQ(cursor.position, 16u);
  EXPECT_EQ(cursor.read_u32().value(), 42u);
}

TEST(ReadPstringTest, LongFormLengthIsAcceptedBelow0xFFFF) {
  const Bytes data = {0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00, 'h',  'e',
                      'l',  'l',  'o',  0xEE, 0x07, 0x00, 0x00, 0x00};
  // The marker takes two bytes and the 32-bit length four, so the body runs from 6 to 11 and the
  // padding ends at 12. A length of 5 would have fitted the short form and is still accepted.
  RecordCursor cursor(data);
  EXPECT_EQ(read_pstring_char(cursor).value(), "hello");
  EXPECT_EQ(cursor.position, 12u);
  EXPECT_EQ(cursor.read_u32().value(), 7u);
}

TEST(ReadPstringTest, PaddingFollowsTheAbsolutePosition) {
  // Length 3 at position 2: body ends at 7, one byte of padding, next field at 8.
  const Bytes data = {0xEE, 0xEE, 0x03, 0x00, 'a', 'b', 'c', 0xEE, 0x09, 0x00, 0x00, 0x00};
  RecordCursor cursor(data, 2);
  EXPECT_EQ(read_pstring_char(cursor).value(), "abc");
  // Padding counted from the string's own start would round its five bytes up to eight and land at
  // 10, in the middle of the next field.
  EXPECT_EQ(cursor.position, 8u);
  EXPECT_EQ(cursor.read_u32().value(), 9u);
}

TEST(ReadPstringTest, PaddingPastTheEndIsNotAnError) {
  const Bytes data = {0x01, 0x00, 'x'};
  RecordCursor cursor(data);
  EXPECT_EQ(read_pstring_char(cursor).value(), "x");
  EXPECT_EQ(cursor.position, 4u);
}

struct BodyCase {
  const char* what;
  Bytes body;
  std::string text;
};

// The mark at the start of the body picks the encoding, and without one the bytes are read as
// Windows-1252. UTF-16 zeros are trimmed by whole units once an odd zero byte is gone: trimming
// single bytes would cut 41 00 to 41 and lose the A, or turn big-endian 01 00 into half a unit.
// Malformed input becomes U+FFFD rather than an error.
TEST(ReadPstringTest, BodiesDecodeByMarkAfterTrimming) {
  const BodyCase cases[] = {
      {"trailing zeros are padding", {0x41, 0x42, 0x00, 0x00}, "AB"},
      {"zeros only", {0x00, 0x00, 0x00, 0x00}, ""},
      {"inner zero kept", {0x41, 0x00, 0x42}, std::string("A\0B", 3)},
      {"1252 euro", {0x80}, "\u20AC"},
      {"1252 unassigned byte", {0x81}, "\u0081"},
      {"1252 latin-1 range", {0x63, 0x61, 0x66, 0xE9}, "caf\u00E9"},
      {"1252 lone FF", {0xFF}, "\u00FF"},
      {"1252 FF FF", {0xFF, 0xFF}, "\u00FF\u00FF"},
      {"1252 lone FE", {0xFE}, "\u00FE"},
      {"1252 partial UTF-8 mark", {0xEF, 0xBB}, "\u00EF\u00BB"},
      {"mark only at the start", {0x00, 0xFF, 0xFE}, std::string("\0\u00FF\u00FE", 5)},
      {"UTF-8 mark", {0xEF, 0xBB, 0xBF, 0xC3, 0xA9}, "\u00E9"},
      {"UTF-8 mark wins over 1252", {0xEF, 0xBB, 0xBF, 0x41, 0x80}, "A\uFFFD"},
      {"UTF-8 mark alone", {0xEF, 0xBB, 0xBF}, ""},
      {"UTF-8 mark with padding", {0xEF, 0xBB, 0xBF, 0x41, 0x00, 0x00}, "A"},
      {"UTF-8 mark then FF FE", {0xEF, 0xBB, 0xBF, 0xFF, 0xFE}, "\uFFFD\uFFFD"},
      {"UTF-16LE keeps its last unit", {0xFF, 0xFE, 0x41, 0x00}, "A"},
      {"UTF-16LE padding units", {0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00}, "A"},
      {"UTF-16LE odd zero then units", {0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00, 0x00}, "A"},
      {"UTF-16LE lone odd byte", {0xFF, 0xFE, 0x41}, "\uFFFD"},
      {"UTF-16LE odd non-zero tail", {0xFF, 0xFE, 0x41, 0x00, 0x42}, "A\uFFFD"},
      {"UTF-16LE mark alone", {0xFF, 0xFE}, ""},
      {"UTF-16LE mark with zeros", {0xFF, 0xFE, 0x00, 0x00, 0x00}, ""},
      {"UTF-16LE mark with one zero", {0xFF, 0xFE, 0x00}, ""},
      {"UTF-16LE inner zero unit", {0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00}, std::string("\0A", 2)},
      {"UTF-16LE surrogate pair", {0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, "\U0001F600"},
      {"UTF-16LE unpaired lead", {0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00}, "\uFFFDA"},
      {"UTF-16BE high byte zero", {0xFE, 0xFF, 0x01, 0x00}, "\u0100"},
      {"UTF-16BE ASCII", {0xFE, 0xFF, 0x00, 0x41, 0x00, 0x42}, "AB"},
      {"UTF-16BE padding", {0xFE, 0xFF, 0x00, 0x41, 0x00, 0x00, 0x00}, "A"},
      {"UTF-16BE mark alone", {0xFE, 0xFF}, ""},
      {"UTF-16BE lone trail", {0xFE, 0xFF, 0xDC, 0x00}, "\uFFFD"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = string_record(c.body);
    RecordCursor cursor(data);
    const auto text = read_pstring_char(cursor);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    // Trimmed zeros still count as body: four bytes that decode to "AB" end at 6 and align to 8,
    // just as four letters would.
    EXPECT_EQ(cursor.position, (2 + c.body.size() + 3) / 4 * 4);
  }
}

TEST(ReadPstringTest, LengthFailuresLeaveThePositionAtTheirField) {
  const Bytes one_byte = {0x05};
  RecordCursor a(one_byte);
  EXPECT_EQ(read_pstring_char(a).error(), DecodeError::unexpected_eof());
  EXPECT_EQ(a.position, 0u);

  // Short length 0xFFFF with only 3 bytes after it: the long length fails where it starts.
  const Bytes short_long = {0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0xFF, 0x01, 0x00, 0x00};
  RecordCursor b(short_long, 4);
  EXPECT_EQ(read_pstring_char(b).error(), DecodeError::unexpected_eof());
  EXPECT_EQ(b.position, 6u);
}

TEST(ReadPstringTest, ShortBodyMovesToTheEnd) {
  const Bytes short_body = {0x00, 0x00, 0x08, 0x00, 'a', 'b', 'c'};
  // The length 8 at position 2 is consumed, then only three bytes remain. Unlike a failed
  // read_bytes, which stays where it was, the cursor ends at 7.
  RecordCursor a(short_body, 2);
  EXPECT_EQ(read_pstring_char(a).error(), DecodeError::unexpected_eof());
  EXPECT_EQ(a.position, short_body.size());

  // A long length of 4 GiB needs no memory to fail.
  const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'};
  RecordCursor b(huge);
  EXPECT_EQ(read_pstring_char(b).error(), DecodeError::unexpected_eof());
  EXPECT_EQ(b.position, huge.size());
}

}  // namespace
}  // namespace tarnwick_dat::utils
