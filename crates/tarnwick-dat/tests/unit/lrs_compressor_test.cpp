#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sample_data.hpp>
#include <string>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/coding.hpp>
#include <vector>

namespace tarnwick_dat {
namespace {

// Walks a compressed stream and checks what the decoder's clamping and end rules would hide:
// the header holds the input length, every reference has an offset of 1..4095 that stays within
// the output so far, and the items produce exactly the input length.
void expect_well_formed(const Bytes& packed, std::size_t input_size) {
  ASSERT_GE(packed.size(), 4u);
  const std::uint32_t size = coding::load_u32(packed, 0);
  ASSERT_EQ(size, input_size);
  std::size_t produced = 0;
  std::size_t pos = 4;
  while (produced < size) {
    ASSERT_LT(pos, packed.size());
    const std::uint8_t flags = packed[pos++];
    for (int bit = 7; bit >= 0 && produced < size; --bit) {
      if ((flags >> bit & 1) == 0) {
        ASSERT_LT(pos, packed.size());
        ++pos;
        ++produced;
        continue;
      }
      ASSERT_LE(2u, packed.size() - pos);
      const std::size_t offset = packed[pos] | (packed[pos + 1] >> 4) << 8;
      const std::size_t length = (packed[pos + 1] & 15) + 2;
      pos += 2;
      ASSERT_GE(offset, 1u);
      ASSERT_LE(offset, produced) << "reference reaches before the start";
      ASSERT_LE(length, size - produced) << "reference passes the size";
      produced += length;
    }
  }
  EXPECT_EQ(pos, packed.size()) << "trailing bytes after the last item";
}

void expect_round_trip(const Bytes& content, const std::string& what) {
  const Bytes packed = utils::compress_lrs(content);
  expect_well_formed(packed, content.size());
  // Whole by the checked decoder, which an archive reader uses to tell damage.
  const auto unpacked = utils::decompress_lrs_checked(packed);
  ASSERT_TRUE(unpacked.has_value()) << what << ": " << unpacked.error().debug();
  ASSERT_EQ(unpacked->size(), content.size()) << what;
  ASSERT_TRUE(*unpacked == content) << what;
}

Bytes random_bytes(std::mt19937& rng, std::size_t size, unsigned alphabet) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() % alphabet);
  return out;
}

TEST(CompressLrsTest, EmptyInputIsJustTheSize) {
  EXPECT_EQ(utils::compress_lrs({}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(utils::decompress_lrs(utils::compress_lrs({})), Bytes{});
}

TEST(CompressLrsTest, RoundTripsShapedInputs) {
  std::mt19937 rng(5);
  // A block repeated at exactly the largest offset and one byte past it.
  Bytes far4095 = random_bytes(rng, 4095, 256);
  far4095.insert(far4095.end(), far4095.begin(), far4095.begin() + 100);
  Bytes far4096 = random_bytes(rng, 4096, 256);
  far4096.insert(far4096.end(), far4096.begin(), far4096.begin() + 100);
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"one byte", {0x41}},
      {"two equal bytes", {0x41, 0x41}},
      {"three bytes", {1, 2, 3}},
      {"long run", Bytes(100000, 0)},
      {"run of 18", Bytes(18, 7)},
      {"distance 4095", far4095},
      {"distance 4096", far4096},
      {"period 3",
       [] {
         Bytes b;
         for (int i = 0; i < 10000; ++i) b.push_back(static_cast<std::uint8_t>(i % 3));
         return b;
       }()},
      {"incompressible", random_bytes(rng, 70000, 256)},
      {"text", test::text_like(300000)},
      {"binary", test::binary_like(300000)},
      // Large enough for the largest hash tables and for the decoder's huge-page advice.
      {"large", test::binary_like(9 << 20)},
  };
  for (const auto& [what, content] : cases) expect_round_trip(content, what);
}

// A repeat of every length the format has (2..17), ending at every distance from the end of the
// input: the last bytes are matched without reading past the end.
TEST(CompressLrsTest, RoundTripsEveryMatchLengthUpToTheEnd) {
  std::mt19937 rng(13);
  for (std::size_t length = 2; length <= 18; ++length) {
    for (std::size_t after = 0; after < 24; ++after) {
      Bytes content = random_bytes(rng, length, 256);
      const Bytes filler = random_bytes(rng, 5, 256);
      content.insert(content.end(), filler.begin(), filler.end());
      content.insert(content.end(), content.begin(), content.begin() + length);
      const Bytes tail = random_bytes(rng, after, 256);
      content.insert(content.end(), tail.begin(), tail.end());
      expect_round_trip(content, "length " + std::to_string(length) + ", " + std::to_string(after) +
                                     " bytes after");
    }
  }
  // Every input of up to 64 bytes over small alphabets: runs and repeats at the very end.
  for (std::size_t size = 0; size <= 64; ++size) {
    for (const unsigned alphabet : {1u, 2u, 3u}) {
      expect_round_trip(random_bytes(rng, size, alphabet),
                        "size " + std::to_string(size) + ", alphabet " + std::to_string(alphabet));
    }
  }
}

TEST(CompressLrsTest, CompressesRepetitiveData) {
  // A run costs a flag byte and 8 full-length references per 136 bytes.
  EXPECT_LE(utils::compress_lrs(Bytes(136000, 0)).size(), 4 + 1 + 1 + 17000u);
  const Bytes text = test::text_like(100000);
  EXPECT_LT(utils::compress_lrs(text).size(), text.size() * 3 / 4);
}

TEST(CompressLrsTest, RoundTripsRandomInputs) {
  std::mt19937 rng(9);
  for (int round = 0; round < 400; ++round) {
    // Small alphabets make many matches, overlaps and runs.
    const unsigned alphabet = std::vector<unsigned>{1, 2, 4, 16, 256}[rng() % 5];
    const Bytes content = random_bytes(rng, rng() % 10000, alphabet);
    expect_round_trip(content, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace tarnwick_dat
