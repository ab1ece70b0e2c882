// measure_lrs must give the length decompress_lrs produces, and the verdict of
// decompress_lrs_checked, without producing output.
#include <gtest/gtest.h>

#include <random>
#include <tarnwick_dat/lrs.hpp>

namespace tarnwick_dat::utils {
namespace {

Bytes text(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* const words[] = {"terrain ", "sky ", "region ", "of the ", "\n", "0x13 "};
  Bytes out;
  while (out.size() < size) {
    const std::string word = words[rng() % 6];
    out.insert(out.end(), word.begin(), word.end());
  }
  out.resize(size);
  return out;
}

// The measure agrees with both decoders: the plain one's length, the checked one's verdict; and
// the checked one hands out the plain one's bytes whenever it takes a stream as whole.
void expect_same_verdict(ByteView input) {
  const LrsMeasure measure = measure_lrs(input);
  const auto checked = decompress_lrs_checked(input);
  ASSERT_EQ(measure.whole(), checked.has_value()) << (checked ? "" : checked.error().debug());
  const Bytes plain = decompress_lrs(input);
  ASSERT_EQ(measure.produced, plain.size());
  if (checked) {
    ASSERT_EQ(*checked, plain);
  }
}

// One table for the rule the checked read and the checker share: what is whole (with the
// content it reads as, and the stream bytes it ignores) and what is damage.
TEST(MeasureLrsTest, WholeAndDamagedStreams) {
  struct Case {
    const char* name;
    Bytes input;
    bool whole;
    Bytes content;  // the content when whole
    std::uint64_t ignored;
  };
  const Bytes abc = {'a', 'b', 'c'};
  const std::vector<Case> cases = {
      // Whole.
      {"exact", {3, 0, 0, 0, 0x00, 'a', 'b', 'c'}, true, abc, 0},
      {"exact, closed by an end marker", {3, 0, 0, 0, 0x10, 'a', 'b', 'c', 0, 0}, true, abc, 0},
      {"end marker in a group of its own",
       {8, 0, 0, 0, 0x00, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 0x80, 0, 0},
       true,
       Bytes(8, 'a'),
       0},
      {"a byte past three literals", {3, 0, 0, 0, 0x00, 'a', 'b', 'c', 0x7A}, true, abc, 1},
      {"a group past the announced size",
       {3, 0, 0, 0, 0x00, 'a', 'b', 'c', 0x00, 'x', 'y'},
       true,
       abc,
       3},
      {"end marker, then bytes", {3, 0, 0, 0, 0x10, 'a', 'b', 'c', 0, 0, 'x', 'y'}, true, abc, 2},
      {"reference that runs past S", {4, 0, 0, 0, 0x40, 0x78, 0x05, 0x0F}, true, Bytes(4, 0x78), 0},
      {"literal then overlapping reference",
       {7, 0, 0, 0, 0x40, 0x61, 0x01, 0x04},
       true,
       Bytes(7, 0x61),
       0},
      {"size 0, nothing more", {0, 0, 0, 0}, true, {}, 0},
      {"size 0 with a literal", {0, 0, 0, 0, 0x00, 0x61}, true, {}, 2},
      {"under 4 bytes", {1, 2, 3}, true, {1, 2, 3}, 0},
      {"no bytes at all", {}, true, {}, 0},
      // Damage: the stream stops before S bytes are out.
      {"short", {9, 0, 0, 0, 0x00, 'a', 'b', 'c'}, false, {}, 0},
      {"short, with an end marker", {9, 0, 0, 0, 0x10, 'a', 'b', 'c', 0, 0, 'x'}, false, {}, 0},
      {"end marker first", {10, 0, 0, 0, 0x80, 0x00, 0x00}, false, {}, 0},
      {"reference before any output", {4, 0, 0, 0, 0x80, 0x01, 0x01, 0x61}, false, {}, 0},
      {"stream ends after a flag byte", {9, 0, 0, 0, 0x00, 0x61, 0x00}, false, {}, 0},
      {"lone first byte of a reference", {9, 0, 0, 0, 0x40, 0x61, 0x01}, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LrsMeasure measure = measure_lrs(c.input);
    EXPECT_EQ(measure.whole(), c.whole);
    EXPECT_EQ(measure.has_size_word, c.input.size() >= 4);
    const auto checked = decompress_lrs_checked(c.input);
    ASSERT_EQ(checked.has_value(), c.whole);
    if (c.whole) {
      EXPECT_EQ(*checked, c.content);
      EXPECT_EQ(measure.ignored, c.ignored);
    } else {
      EXPECT_NE(checked.error().debug().find("bytes announced"), std::string::npos)
          << checked.error().debug();
    }
    expect_same_verdict(c.input);
  }
}

TEST(MeasureLrsTest, AgreesWithTheDecoderOnCutAndPaddedStreams) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 200; ++round) {
    const Bytes content = round % 2 ? text(rng() % 5000, round) : [&] {
      Bytes noise(rng() % 3000);
      for (auto& b : noise) b = static_cast<std::uint8_t>(rng() % 7);
      return noise;
    }();
    const Bytes whole = utils::compress_lrs(content);
    const LrsMeasure exact = measure_lrs(whole);
    ASSERT_EQ(exact.produced, content.size());
    ASSERT_TRUE(exact.whole());
    ASSERT_EQ(exact.ignored, 0u);

    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(rng() % whole.size()));
    Bytes padded = whole;
    padded.push_back(static_cast<std::uint8_t>(rng()));
    Bytes resized = whole;
    resized[0] ^= static_cast<std::uint8_t>(1 + rng() % 255);  // another size word
    // Tokens that are mostly not the compressor's: end markers and references with offsets of
    // all kinds anywhere in a long stream, and a reference in first place now and then.
    Bytes garbage = whole;
    for (std::size_t i = 4; i < garbage.size(); ++i) {
      static constexpr std::uint8_t kBytes[] = {0x00, 0x01, 0x0F, 0x10, 0xF0, 0xFF};
      if (rng() % 4 == 0) garbage[i] = kBytes[rng() % 6];
    }
    if (garbage.size() > 4 && round % 3 == 0) garbage[4] |= 0x80;
    for (const Bytes* input : {&cut, &padded, &resized, &garbage}) {
      SCOPED_TRACE(round);
      expect_same_verdict(*input);
    }
  }
}

}  // namespace
}  // namespace tarnwick_dat::utils
