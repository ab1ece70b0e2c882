// The decoders against the WHATWG Encoding Standard's decoder algorithms in replacement mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tarnwick_dat/record_cursor.hpp>
#include <vector>

namespace tarnwick_dat::utils::text {
namespace {

// The expected text is a std::string, not a char pointer, so that it can hold a NUL byte.
struct Case {
  Bytes input;
  std::string output;
};

// Formats the input for failure messages, high digit first: 0xE2 0x82 becomes "E2 82 " with a
// trailing space.
std::string hex(ByteView bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

const std::string kFFFD = "\uFFFD";

// One U+FFFD stands for one decoding error, so `n` is the number of errors a case expects.
std::string replacements(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFFFD;
  return out;
}

TEST(Utf8DecoderTest, StandardCases) {
  // The number of replacements shows where decoding resumes. After E0 the second byte must be at
  // least A0, so in E0 80 80 the lead fails alone and both 80 bytes fail in turn: three errors. In
  // E2 82 41 the first two bytes are a valid beginning, so they make one error and 41 is still
  // read as "A".
  const Case cases[] = {
      {{}, ""},
      {{0x00}, std::string(1, '\0')},
      {{0x41, 0x7F}, "A\x7F"},
      {{0xC2, 0x80}, "\u0080"},
      {{0xC3, 0xA9}, "\u00E9"},
      {{0xDF, 0xBF}, "\u07FF"},
      {{0xE0, 0xA0, 0x80}, "\u0800"},
      {{0xE2, 0x82, 0xAC}, "\u20AC"},
      {{0xED, 0x9F, 0xBF}, "\uD7FF"},
      {{0xEE, 0x80, 0x80}, "\uE000"},
      {{0xEF, 0xBB, 0xBF}, "\uFEFF"},  // no mark handling
      {{0xEF, 0xBF, 0xBF}, "\uFFFF"},
      {{0xF0, 0x90, 0x80, 0x80}, "\U00010000"},
      {{0xF0, 0x9F, 0x98, 0x80}, "\U0001F600"},
      {{0xF4, 0x8F, 0xBF, 0xBF}, "\U0010FFFF"},
      // Bytes that never start a sequence.
      {{0x80}, replacements(1)},
      {{0xBF}, replacements(1)},
      {{0xC0}, replacements(1)},
      {{0xC1}, replacements(1)},
      {{0xF5}, replacements(1)},
      {{0xFE}, replacements(1)},
      {{0xFF}, replacements(1)},
      {{0xC0, 0x80}, replacements(2)},
      {{0xC1, 0xBF}, replacements(2)},
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, replacements(5)},
      // Out-of-range second bytes: the lead alone is one error, the byte is read again.
      {{0xE0, 0x80}, replacements(2)},
      {{0xE0, 0x80, 0x80}, replacements(3)},
      {{0xE0, 0x9F, 0xBF}, replacements(3)},
      {{0xED, 0xA0, 0x80}, replacements(3)},
      {{0xED, 0xBF, 0xBF}, replacements(3)},
      {{0xF0, 0x80, 0x80, 0x80}, replacements(4)},
      {{0xF0, 0x8F, 0xBF, 0xBF}, replacements(4)},
      {{0xF4, 0x90, 0x80, 0x80}, replacements(4)},
      {{0xC2, 0x41}, kFFFD + "A"},
      {{0xE2, 0x41}, kFFFD + "A"},
      {{0xE2, 0x82, 0x41}, kFFFD + "A"},
      {{0xF0, 0x90, 0x80, 0x41}, kFFFD + "A"},
      {{0xE2, 0x82, 0xE2, 0x82, 0xAC}, kFFFD + "\u20AC"},
      {{0xC2, 0xC3, 0xA9}, kFFFD + "\u00E9"},
      // Truncated by the end of input: one error for the whole maximal subpart.
      {{0xC2}, replacements(1)},
      {{0xE0, 0xA0}, replacements(1)},
      {{0xE2, 0x82}, replacements(1)},
      {{0xF0, 0x90, 0x80}, replacements(1)},
      {{0xF4, 0x8F, 0xBF}, replacements(1)},
      {{0x41, 0xF0, 0x9F, 0x98}, "A" + kFFFD},
      {{0xF0, 0x9F, 0x98, 0xF0, 0x9F, 0x98, 0x80}, kFFFD + "\U0001F600"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8(c.input), c.output) << hex(c.input);
  }
}

TEST(Utf16DecoderTest, LittleEndianStandardCases) {
  // A unit that fails to complete a pair is read again, not swallowed: 3D D8 41 00 gives one error
  // and then "A". In 3D D8 00 DC 00 DC the first two units form U+1F400, which leaves the last one
  // unpaired.
  const Case cases[] = {
      {{}, ""},
      {{0x41, 0x00}, "A"},
      {{0x00, 0x00}, std::string(1, '\0')},
      {{0xE9, 0x00, 0xAC, 0x20}, "\u00E9\u20AC"},
      {{0xFF, 0xFE}, "\uFEFF"},  // no mark handling
      {{0xFF, 0xD7, 0x00, 0xE0}, "\uD7FF\uE000"},
      {{0x3D, 0xD8, 0x00, 0xDE}, "\U0001F600"},
      {{0x00, 0xD8, 0x00, 0xDC}, "\U00010000"},
      {{0xFF, 0xDB, 0xFF, 0xDF}, "\U0010FFFF"},
      // A lone byte at the end.
      {{0x41}, replacements(1)},
      {{0x41, 0x00, 0x42}, "A" + kFFFD},
      // Unpaired surrogates.
      {{0x00, 0xDC}, replacements(1)},
      {{0x3D, 0xD8}, replacements(1)},
      {{0x3D, 0xD8, 0x41, 0x00}, kFFFD + "A"},
      {{0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}, kFFFD + "\U0001F600"},
      {{0x00, 0xDE, 0x3D, 0xD8}, replacements(2)},
      {{0x3D, 0xD8, 0x00, 0xDC, 0x00, 0xDC}, "\U0001F400" + kFFFD},
      // A lead surrogate and then an odd byte at the end: one error.
      {{0x3D, 0xD8, 0x41}, replacements(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf16le(c.input), c.output) << hex(c.input);
  }
}

TEST(Utf16DecoderTest, BigEndianStandardCases) {
  // The same rules with the bytes of each unit swapped. An odd byte after a lead surrogate is
  // again one error, not two.
  const Case cases[] = {
      {{}, ""},
      {{0x00, 0x41}, "A"},
      {{0x01, 0x00}, "\u0100"},
      {{0xFE, 0xFF}, "\uFEFF"},
      {{0xD8, 0x3D, 0xDE, 0x00}, "\U0001F600"},
      {{0x41}, replacements(1)},
      {{0xDC, 0x00}, replacements(1)},
      {{0xD8, 0x3D}, replacements(1)},
      {{0xD8, 0x3D, 0x00, 0x41}, kFFFD + "A"},
      {{0xD8, 0x3D, 0xD8, 0x3D, 0xDE, 0x00}, kFFFD + "\U0001F600"},
      {{0xD8, 0x3D, 0x41}, replacements(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf16be(c.input), c.output) << hex(c.input);
  }
}

TEST(Windows1252DecoderTest, EveryByteFollowsTheIndex) {
  // index-windows-1252, bytes 0x80 to 0x9F; the five without a character map to themselves.
  const char32_t high[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  // An int counter can reach 256 and end the loop; an 8-bit one would wrap to 0.
  for (int b = 0; b < 256; ++b) {
    // Outside 0x80 to 0x9F a byte is its own code point. Byte 0x80 takes high[0], 0x20AC, which
    // becomes the UTF-16LE bytes AC 20 below.
    const char32_t expected = b >= 0x80 && b <= 0x9F ? high[b - 0x80] : static_cast<char32_t>(b);
    const Bytes input = {static_cast<std::uint8_t>(b)};
    // The UTF-16LE decoder (checked above) gives the expected UTF-8 of a BMP code point.
    const Bytes unit = {static_cast<std::uint8_t>(expected),
                        static_cast<std::uint8_t>(expected >> 8)};
    EXPECT_EQ(decode_windows_1252(input), decode_utf16le(unit)) << b;
  }
  EXPECT_EQ(decode_windows_1252(Bytes{0x80, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0x9F}),
            "\u20AC\u0081\u008D\u008F\u0090\u009D\u0178");
  // The length is given because the text contains a NUL: 3 letters, 2 bytes for U+00E9, the NUL
  // and 2 bytes for U+00FF make 8.
  EXPECT_EQ(decode_windows_1252(Bytes{0x63, 0x61, 0x66, 0xE9, 0x00, 0xFF}),
            std::string("caf\u00E9\0\u00FF", 8));
}

// Every scalar value survives UTF-8 and UTF-16 decoding of its own encoding.
TEST(TextDecoderTest, AllScalarValuesRoundTrip) {
  // All the characters go into one long run per encoding, so a decoder must also find the boundary
  // between neighbours. The encoding is done by hand here, which keeps the expected text
  // independent of the decoders under test.
  std::string utf8;
  Bytes utf16le;
  Bytes utf16be;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and have no valid UTF-8 form; skipping them leaves 0x110000
    // - 0x800 = 1112064 characters.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x80) {
      utf8 += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // The shift binds tighter than `|`, so this is 0xC0 | (cp >> 6). For U+00E9 it gives C3, and
      // the next line gives A9.
      utf8 += static_cast<char>(0xC0 | cp >> 6);
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // U+20AC shows the three steps: 0x20AC >> 12 is 2, giving E2; the middle six bits are 2,
      // giving 82; the low six are 0x2C, giving AC.
      utf8 += static_cast<char>(0xE0 | cp >> 12);
      utf8 += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | cp >> 18);
      utf8 += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      utf8 += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    }
    std::vector<char16_t> units;
    if (cp < 0x10000) {
      units.push_back(static_cast<char16_t>(cp));
    } else {
      // Taking off 0x10000 leaves 20 bits, ten for each surrogate: U+10FFFF becomes 0xFFFFF and so
      // 0xDBFF, 0xDFFF.
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
    for (const char16_t u : units) {
      // The cast keeps the low byte; the two outputs differ only in which byte goes first.
      utf16le.push_back(static_cast<std::uint8_t>(u));
      utf16le.push_back(static_cast<std::uint8_t>(u >> 8));
      utf16be.push_back(static_cast<std::uint8_t>(u >> 8));
      utf16be.push_back(static_cast<std::uint8_t>(u));
    }
  }
  const Bytes utf8_bytes(utf8.begin(), utf8.end());
  EXPECT_TRUE(decode_utf8(utf8_bytes) == utf8);
  // Both UTF-16 runs are compared with the same UTF-8 text, since the decoders all produce UTF-8.
  EXPECT_TRUE(decode_utf16le(utf16le) == utf8);
  EXPECT_TRUE(decode_utf16be(utf16be) == utf8);
}

// Whatever the input, the output is valid UTF-8.
TEST(TextDecoderTest, OutputIsAlwaysValidUtf8) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // Bytes near the boundaries of the decoders, mixed with random ones.
  const std::uint8_t tricky[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4,
                                 0xF5, 0xFF, 0xD7, 0xD8, 0xDB, 0xDC, 0xDF, 0xE0, 0xFE};
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 15, so empty input and odd lengths, which end UTF-16 in a lone byte,
    // both occur.
    Bytes input(rng() % 16);
    for (std::uint8_t& b : input) {
      // About half the bytes come from the table. Purely random bytes would seldom line up into
      // nearly valid sequences.
      b = rng() % 2 ? tricky[rng() % std::size(tricky)] : static_cast<std::uint8_t>(rng());
    }
    for (const std::string& out : {decode_utf8(input), decode_utf16le(input), decode_utf16be(input),
                                   decode_windows_1252(input)}) {
      // Checks only that the output is well formed; which characters come out is left to the tests
      // above.
      ASSERT_TRUE(utils::text::is_valid_utf8(out)) << hex(input);
    }
  }
}

}  // namespace
}  // namespace tarnwick_dat::utils::text
