/*
 * Checks the exact bytes that write_pstring appends to a buffer: a little-endian 16-bit length,
 * the encoded body and zero padding to a multiple of 4. The first tests compare against literal
 * bytes, covering the choice of encoding, the marks and the long form. The later ones pass the
 * buffer to read_pstring_char, which must return the same text and stop exactly at the end of the
 * padding.
 */
#include <gtest/gtest.h>

#include <byte_layout.hpp>
#include <string>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <tarnwick_dat/record_cursor.hpp>

namespace tarnwick_dat::builder {
namespace {

using testing::ByteLayout;

Bytes pstring(std::string_view text, StringEncoding encoding = StringEncoding::Auto,
              bool long_form = false) {
  Bytes out;
  write_pstring(out, text, encoding, long_form);
  return out;
}

TEST(WritePstringTest, AutoPrefersWindows1252) {
  struct Case {
    const char* text;
    Bytes expected;
  };
  // The length counts encoded bytes with the mark but without the padding: U+65E5 takes 3 mark
  // bytes and 3 body bytes, so 0x06, and 2 + 6 = 8 needs no padding.
  const Case cases[] = {
      {"", {0x00, 0x00, 0x00, 0x00}},
      {"caf\u00E9", {0x04, 0x00, 'c', 'a', 'f', 0xE9, 0x00, 0x00}},
      {"\u20AC\u0081", {0x02, 0x00, 0x80, 0x81}},
      // Outside Windows-1252: UTF-8 with its mark.
      {"\u65E5", {0x06, 0x00, 0xEF, 0xBB, 0xBF, 0xE6, 0x97, 0xA5}},
      // Representable, but the bytes would read as a mark.
      {"\u00FF\u00FE", {0x07, 0x00, 0xEF, 0xBB, 0xBF, 0xC3, 0xBF, 0xC3, 0xBE, 0x00, 0x00, 0x00}},
      {"\u00FE\u00FFx", {0x08, 0x00, 0xEF, 0xBB, 0xBF, 0xC3, 0xBE, 0xC3, 0xBF, 'x', 0x00, 0x00}},
      {"\u00EF\u00BB\u00BF",
       {0x09, 0x00, 0xEF, 0xBB, 0xBF, 0xC3, 0xAF, 0xC2, 0xBB, 0xC2, 0xBF, 0x00}},
      {"\u00FFx", {0x02, 0x00, 0xFF, 'x'}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pstring(c.text), c.expected) << c.text;
  }
}

TEST(WritePstringTest, ExplicitEncodingsAndLongForm) {
  EXPECT_EQ(pstring("A", StringEncoding::Utf16LE),
            (Bytes{0x04, 0x00, 0xFF, 0xFE, 0x41, 0x00, 0, 0}));
  EXPECT_EQ(pstring("\u0100", StringEncoding::Utf16BE),
            (Bytes{0x04, 0x00, 0xFE, 0xFF, 0x01, 0x00, 0, 0}));
  // 0x1F600 - 0x10000 = 0xF600, which splits into the surrogates 0xD83D and 0xDE00, each stored
  // low byte first.
  EXPECT_EQ(pstring("\U0001F600", StringEncoding::Utf16LE),
            (Bytes{0x06, 0x00, 0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(pstring("a", StringEncoding::Utf8), (Bytes{0x04, 0x00, 0xEF, 0xBB, 0xBF, 'a', 0, 0}));
  EXPECT_EQ(pstring("\u00E9", StringEncoding::Windows1252), (Bytes{0x01, 0x00, 0xE9, 0}));
  // The flag forces the long form on a short text: 0xFFFF, then a 32-bit length. 2 + 4 + 5 = 11,
  // so one byte of padding follows.
  EXPECT_EQ(pstring("hello", StringEncoding::Auto, true),
            (ByteLayout().u16(0xFFFF).u32(5).text("hello").fill(1, 0).bytes()));
}

// Padding counts from the start of the buffer, which is the start of the file.
TEST(WritePstringTest, PaddingIsAbsolute) {
  // 1 + 2 + 2 = 5 rounds up to 8, hence three zeros; counted from the string's own start, 4 bytes
  // would need none.
  Bytes out = {0xAA};
  write_pstring(out, "ab");
  EXPECT_EQ(out, (Bytes{0xAA, 0x02, 0x00, 'a', 'b', 0x00, 0x00, 0x00}));
  out = {0xAA, 0xAA};
  write_pstring(out, "abcd");
  EXPECT_EQ(out, (Bytes{0xAA, 0xAA, 0x04, 0x00, 'a', 'b', 'c', 'd'}));
}

TEST(WritePstringTest, BodiesOf0xFFFFBytesTakeTheLongForm) {
  // 0xFFFE is the longest body for the short form, since a length word of 0xFFFF announces the
  // long one.
  for (const std::size_t length : {0xFFFEu, 0xFFFFu, 0x10001u}) {
    const std::string text(length, 'q');
    const Bytes out = pstring(text);
    const bool long_form = length >= 0xFFFF;
    EXPECT_EQ(out[0] == 0xFF && out[1] == 0xFF, long_form) << length;
    EXPECT_EQ(out.size(), (2 + (long_form ? 4 : 0) + length + 3) / 4 * 4);
    utils::RecordCursor cursor(out);
    EXPECT_EQ(utils::read_pstring_char(cursor).value(), text);
    EXPECT_EQ(cursor.position, out.size());
  }
}

TEST(WritePstringTest, EveryEncodingReadsBack) {
  const std::string texts[] = {
      "",
      "A",
      "\u0100",
      "AB\u0100",
      std::string("\0A", 2),
      std::string("A\0B", 3),
      "\u65E5\u672C",
      "\U0001F600",
      "\u00FF\u00FE",
      "\uFEFF",
      "\u0081\u008D\u008F\u0090\u009D",
      "\u20AC",
  };
  for (const StringEncoding encoding : {StringEncoding::Auto, StringEncoding::Utf8,
                                        StringEncoding::Utf16LE, StringEncoding::Utf16BE}) {
    for (const std::string& text : texts) {
      for (const bool long_form : {false, true}) {
        // The reader starts at 3 to match, and its position also counts from the start of the
        // buffer.
        Bytes out = {0xAA, 0xAA, 0xAA};  // an unaligned start
        write_pstring(out, text, encoding, long_form);
        ASSERT_EQ(out.size() % 4, 0u);
        utils::RecordCursor cursor(out, 3);
        EXPECT_EQ(utils::read_pstring_char(cursor).value(), text)
            << static_cast<int>(encoding) << " " << text;
        EXPECT_EQ(cursor.position, out.size());
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick_dat::builder
