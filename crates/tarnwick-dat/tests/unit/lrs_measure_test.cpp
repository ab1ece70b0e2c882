// measure_lrs must give the length decompress_lrs produces, and the verdict of
// decompress_lrs_checked, without producing output.
#include <gtest/gtest.h>

#include <random>
#include <tarnwick_dat/builder/lrs_compressor.hpp>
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

// The measure agrees with both decoders: the plain one's length, the checked one's verdict.
void expect_same_verdict(ByteView input) {
  const LrsMeasure measure = measure_lrs(input);
  const auto checked = decompress_lrs_checked(input);
  const bool exact =
      measure.has_size_word && measure.produced == measure.announced && !measure.trailing;
  ASSERT_EQ(exact, checked.has_value()) << (checked ? "" : checked.error().debug());
  if (input.size() >= 4) {
    ASSERT_EQ(measure.produced, decompress_lrs(input).size());
  }
}

TEST(MeasureLrsTest, HandWrittenStreams) {
  struct Case {
    const char* name;
    Bytes input;
    bool has_size_word;
    std::uint64_t produced;
    bool trailing;
  };
  const std::vector<Case> cases = {
      {"no size word", {1, 2, 3}, false, 0, false},
      {"size 0, nothing more", {0, 0, 0, 0}, true, 0, false},
      {"size 0 with a literal", {0, 0, 0, 0, 0x00, 0x61}, true, 0, true},
      {"size 0, a flag byte alone", {0, 0, 0, 0, 0x61}, true, 0, false},
      {"literal then overlapping reference", {7, 0, 0, 0, 0x40, 0x61, 0x01, 0x04}, true, 7, false},
      {"a byte past three literals", {3, 0, 0, 0, 0x00, 0x61, 0x62, 0x63, 0x7A}, true, 3, true},
      {"end marker first", {10, 0, 0, 0, 0x80, 0x00, 0x00}, true, 0, false},
      {"reference before any output", {4, 0, 0, 0, 0x80, 0x01, 0x01, 0x61}, true, 0, false},
      {"reference that runs past S", {4, 0, 0, 0, 0x40, 0x78, 0x05, 0x0F}, true, 4, true},
      {"reference that ends at S", {4, 0, 0, 0, 0x40, 0x78, 0x05, 0x01}, true, 4, false},
      {"end marker after the last item", {3, 0, 0, 0, 0x10, 'a', 'b', 'c', 0, 0}, true, 3, false},
      {"stream ends after a flag byte", {9, 0, 0, 0, 0x00, 0x61, 0x00}, true, 2, false},
      {"lone first byte of a reference", {9, 0, 0, 0, 0x40, 0x61, 0x01}, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LrsMeasure measure = measure_lrs(c.input);
    EXPECT_EQ(measure.has_size_word, c.has_size_word);
    EXPECT_EQ(measure.produced, c.produced);
    EXPECT_EQ(measure.trailing, c.trailing);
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
    const Bytes whole = builder::compress_lrs(content);
    const LrsMeasure exact = measure_lrs(whole);
    ASSERT_EQ(exact.produced, content.size());
    ASSERT_FALSE(exact.trailing);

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
