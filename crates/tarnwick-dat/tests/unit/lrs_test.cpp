#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <lrs_reference.hpp>
#include <random>
#include <sample_data.hpp>
#include <string>
#include <string_view>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <utility>
#include <vector>

namespace tarnwick_dat {
namespace {

using utils::decompress_lrs;

using test::reference_decompress_lrs;

// ctest runs these tests again with TARNWICK_TEST_LRS_DECODER set to `avx512`, `avx2`, `ssse3`
// and `baseline`: on the group loops that a processor with a faster one would not run otherwise.
[[maybe_unused]] const bool kDecoderPinned = [] {
  const char* name = std::getenv("TARNWICK_TEST_LRS_DECODER");
  if (name == nullptr || *name == '\0') return false;
  using utils::detail::LrsDecoder;
  constexpr std::pair<std::string_view, LrsDecoder> kDecoders[] = {
      {"avx512", LrsDecoder::avx512},
      {"avx2", LrsDecoder::avx2},
      {"ssse3", LrsDecoder::ssse3},
      {"baseline", LrsDecoder::baseline}};
  const auto* const known =
      std::find_if(std::begin(kDecoders), std::end(kDecoders),
                   [&](const auto& decoder) { return decoder.first == name; });
  if (known == std::end(kDecoders)) {
    std::fprintf(stderr, "TARNWICK_TEST_LRS_DECODER: unknown decoder %s\n", name);
    std::abort();
  }
  // A processor without the loop runs the fastest one it has instead.
  if (!utils::detail::use_lrs_decoder(known->second))
    utils::detail::use_lrs_decoder(LrsDecoder::fastest);
  return true;
}();

Bytes with_size(std::uint32_t size, const Bytes& stream) {
  Bytes out(4 + stream.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(size >> (8 * i));
  std::copy(stream.begin(), stream.end(), out.begin() + 4);
  return out;
}

// One item of a token stream: a literal byte, or a reference (offset 0..4095, length 2..17).
struct Item {
  bool reference;
  std::size_t value;  // the literal byte, or the offset
  std::size_t length = 0;

  static Item literal(std::uint8_t byte) { return {false, byte}; }
  static Item ref(std::size_t offset, std::size_t length) { return {true, offset, length}; }
};

// The items packed eight to a flag byte.
Bytes pack(const std::vector<Item>& items) {
  Bytes stream;
  std::size_t flag_at = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i % 8 == 0) {
      flag_at = stream.size();
      stream.push_back(0);
    }
    const Item& item = items[i];
    stream.push_back(static_cast<std::uint8_t>(item.value));
    if (item.reference) {
      stream[flag_at] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      stream.push_back(static_cast<std::uint8_t>((item.value >> 8) << 4 | (item.length - 2)));
    }
  }
  return stream;
}

void expect_same_as_reference(const Bytes& input, const std::string& what) {
  const Bytes expected = reference_decompress_lrs(input);
  const Bytes actual = decompress_lrs(input);
  ASSERT_EQ(actual.size(), expected.size()) << what;
  ASSERT_TRUE(actual == expected) << what;
}

struct Vector {
  std::string name;
  Bytes input;
  Bytes expected;
};

TEST(DecompressLrsTest, KnownVectors) {
  const std::vector<Vector> vectors = {
      {"empty input", {}, {}},
      {"three bytes returned as stored", {0x07, 0x00, 0x80}, {0x07, 0x00, 0x80}},
      {"size only", {0x05, 0, 0, 0}, {}},
      {"offset 1 repeats the last byte",
       {0x07, 0, 0, 0, 0x40, 0x61, 0x01, 0x04},
       {0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61}},
      {"bytes after S are ignored",
       {0x03, 0, 0, 0, 0x00, 0x61, 0x62, 0x63, 0x7A},
       {0x61, 0x62, 0x63}},
      {"offset 0 ends at once", {0x0A, 0, 0, 0, 0x80, 0x00, 0x00}, {}},
      {"offset 0 after output", {0x0A, 0, 0, 0, 0x40, 0x61, 0x00, 0x0F, 0x62}, {0x61}},
      {"source clamped to the first byte",
       {0x04, 0, 0, 0, 0x40, 0x78, 0x05, 0x01},
       {0x78, 0x78, 0x78, 0x78}},
      {"clamping is worked out per byte",
       {0x08, 0, 0, 0, 0x20, 0x61, 0x62, 0x03, 0x04},
       {0x61, 0x62, 0x61, 0x61, 0x62, 0x61, 0x61, 0x62}},
      {"stream ends after a flag byte",
       {0x0A, 0, 0, 0, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x00},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"stream of one flag byte", {0x0A, 0, 0, 0, 0x00}, {}},
      {"reference passing S stops at S", {0x05, 0, 0, 0, 0x40, 0x61, 0x01, 0x0F}, Bytes(5, 0x61)},
      {"lone first byte of a reference ignored", {0x0A, 0, 0, 0, 0x40, 0x61, 0x01}, {0x61}},
      {"S = 0 with bytes", {0, 0, 0, 0, 0x00, 0x61, 0x62}, {}},
      {"second flag byte read after eight items",
       {0x0A, 0, 0, 0, 0x01, 1, 2, 3, 4, 5, 6, 7, 0x02, 0x00, 0x80, 0x01, 0x00},
       {1, 2, 3, 4, 5, 6, 7, 6, 7, 7}},
      {"unused bits of the last flag byte", {0x02, 0, 0, 0, 0x3F, 0x61, 0x62}, {0x61, 0x62}},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(decompress_lrs(v.input), v.expected) << v.name;
    EXPECT_EQ(reference_decompress_lrs(v.input), v.expected) << v.name << " (reference)";
  }
}

// A back-reference with nothing yet to copy from ends decoding, like the end marker; what
// follows it is not decoded.
TEST(DecompressLrsTest, ReferenceIntoEmptyOutputEndsDecoding) {
  EXPECT_EQ(decompress_lrs(with_size(10, {0x80, 0x01, 0x00, 0x61, 0x62})), Bytes{});
  EXPECT_EQ(decompress_lrs(with_size(10, {0x80, 0xFF, 0xFF})), Bytes{});
  EXPECT_EQ(decompress_lrs(with_size(0xFFFFFFFF, {0x80, 0x01, 0x0F})), Bytes{});
}

// References that reach before the start of the output, inside a stream long enough for the
// group-at-a-time loop: the offset is compared with the output produced before anything is
// formed from it, and the copy is clamped to the first byte.
TEST(DecompressLrsTest, ReferencesBeforeTheStartInTheFastLoopAreClamped) {
  for (const std::size_t produced : {1u, 2u, 15u, 16u, 17u, 100u}) {
    for (const std::size_t offset : {produced + 1, produced + 16, std::size_t{4095}}) {
      // Items: `produced` literals, then far references alternating with literals; enough of
      // them that the group-at-a-time loop is still running at the references.
      std::vector<Item> items;
      for (std::size_t i = 0; i < produced; ++i)
        items.push_back(Item::literal(static_cast<std::uint8_t>('a' + i % 26)));
      for (std::size_t i = 0; i < 16; ++i) {
        items.push_back(Item::ref(offset, 2 + i));
        items.push_back(Item::literal(static_cast<std::uint8_t>('A' + i)));
      }
      for (int i = 0; i < 40; ++i) items.push_back(Item::literal('.'));
      const Bytes stream = pack(items);
      const Bytes input = with_size(0xFFFFFF, stream);
      const Bytes expected = reference_decompress_lrs(input);
      ASSERT_GT(expected.size(), produced + 16 * 3) << "the references must have been decoded";
      ASSERT_EQ(expected[produced], expected[0]) << "the first reference copies the first byte";
      EXPECT_EQ(decompress_lrs(input), expected)
          << "produced " << produced << ", offset " << offset;
    }
  }
}

// The group-at-a-time loop takes each flag byte's layout from a table: every flag byte, with
// its references of every length (17 included) and of offsets that overlap the bytes they make
// or not, at the start of the output (where offsets are checked against it) and past 4095 bytes.
TEST(DecompressLrsTest, EveryFlagByteMatchesTheReference) {
  std::mt19937 rng(17);
  static constexpr std::size_t kOffsets[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 18, 31, 200, 4095};
  for (const std::size_t lead : {std::size_t{24}, std::size_t{5000}}) {
    for (unsigned flags = 0; flags < 256; ++flags) {
      std::vector<Item> items;
      for (std::size_t i = 0; i < lead; ++i)
        items.push_back(Item::literal(static_cast<std::uint8_t>(rng() % 7)));
      for (int group = 0; group < 4; ++group) {
        for (int k = 0; k < 8; ++k) {
          if (((flags >> (7 - k)) & 1u) == 0) {
            items.push_back(Item::literal(static_cast<std::uint8_t>(rng())));
          } else {
            items.push_back(Item::ref(kOffsets[rng() % std::size(kOffsets)], 2 + rng() % 16));
          }
        }
      }
      // Literals after them, so that the groups above are decoded a group at a time and not by
      // the exact loop that takes over near the end of the input.
      for (int i = 0; i < 40; ++i) items.push_back(Item::literal('.'));
      expect_same_as_reference(
          with_size(0xFFFFFF, pack(items)),
          "flags " + std::to_string(flags) + ", after " + std::to_string(lead) + " literals");
    }
  }
}

// A reference reaches before the start only while fewer than 4095 bytes are out; around that
// point, references of the largest offset and ones just past the output.
TEST(DecompressLrsTest, ClampingAroundTheWholeWindow) {
  for (std::size_t produced = 4088; produced <= 4100; ++produced) {
    for (const std::size_t offset :
         {std::size_t{4095}, std::min<std::size_t>(produced + 1, 4095)}) {
      std::vector<Item> items;
      for (std::size_t i = 0; i < produced; ++i)
        items.push_back(Item::literal(static_cast<std::uint8_t>(i * 7 + i / 256)));
      for (std::size_t i = 0; i < 16; ++i) items.push_back(Item::ref(offset, 2 + i));
      for (int i = 0; i < 40; ++i) items.push_back(Item::literal('.'));
      expect_same_as_reference(
          with_size(0xFFFFFF, pack(items)),
          "produced " + std::to_string(produced) + ", offset " + std::to_string(offset));
    }
  }
}

// An end marker, or a reference before any output, ends decoding at any item of a group.
TEST(DecompressLrsTest, DecodingEndsAtEveryItemOfAGroup) {
  for (const std::size_t lead : {std::size_t{0}, std::size_t{8}, std::size_t{4096}}) {
    for (std::size_t at = 0; at < 8; ++at) {
      std::vector<Item> items;
      for (std::size_t i = 0; i < lead; ++i)
        items.push_back(Item::literal(static_cast<std::uint8_t>('a' + i % 26)));
      for (std::size_t k = 0; k < 8; ++k) {
        if (k == at) {
          items.push_back(Item::ref(lead + k == 0 ? 1 : 0, 5));
        } else {
          items.push_back(k % 2 == 0 ? Item::literal('x') : Item::ref(1, 3));
        }
      }
      for (int i = 0; i < 40; ++i) items.push_back(Item::literal('.'));
      const Bytes input = with_size(0xFFFFFF, pack(items));
      const Bytes expected = reference_decompress_lrs(input);
      EXPECT_EQ(decompress_lrs(input), expected) << "lead " << lead << ", item " << at;
      EXPECT_LT(expected.size(), lead + 8 * 3) << "decoding must end in the group";
    }
  }
}

// S comes from the file: a huge S must not make the decoder reserve more than the stream can
// expand to (9 bytes per stream byte), plus a fixed room for copying whole groups.
TEST(DecompressLrsTest, HugeSizeReservesOnlyWhatTheStreamCanProduce) {
  constexpr std::size_t kGroupRoom = 256;
  Bytes small = decompress_lrs(with_size(0xFFFFFFFF, {0x00, 0x61}));
  EXPECT_EQ(small, Bytes{0x61});
  EXPECT_LE(small.capacity(), 9u * 2 + kGroupRoom);

  // The densest stream: every item a 17-byte reference.
  Bytes dense{0x7F, 0x61, 0x01, 0x0F, 0x01, 0x0F, 0x01, 0x0F,
              0x01, 0x0F, 0x01, 0x0F, 0x01, 0x0F, 0x01, 0x0F};
  for (int i = 0; i < 1000; ++i) {
    dense.push_back(0xFF);
    for (int j = 0; j < 8; ++j) dense.insert(dense.end(), {0x01, 0x0F});
  }
  const Bytes out = decompress_lrs(with_size(0xFFFFFFFF, dense));
  EXPECT_EQ(out.size(), 1 + 7 * 17 + 1000 * 8 * 17);
  EXPECT_EQ(out, Bytes(out.size(), 0x61));
  EXPECT_LE(out.capacity(), 9 * dense.size() + kGroupRoom);
}

// Token streams biased towards what real streams and hostile ones contain: runs of literals,
// near and far references, overlapping copies, references that reach before the start, a rare
// end marker, cut at a random point.
Bytes random_stream(std::mt19937& rng, std::size_t items) {
  Bytes stream;
  std::size_t produced = 0;
  std::size_t flag_at = 0;
  for (std::size_t i = 0; i < items; ++i) {
    if (i % 8 == 0) {
      flag_at = stream.size();
      stream.push_back(0);
    }
    const unsigned kind = rng() % 100;
    if (kind < 45) {
      stream.push_back(static_cast<std::uint8_t>(rng()));
      ++produced;
      continue;
    }
    stream[flag_at] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    std::size_t offset;
    if (kind < 65)
      offset = 1 + rng() % 20;  // short, overlapping
    else if (kind < 97)
      offset = 1 + rng() % std::min<std::size_t>(4095, produced + 1);
    else if (kind < 99)
      offset = 1 + rng() % 4095;  // may reach before the start
    else
      offset = 0;
    const unsigned length_code = rng() % 16;
    stream.push_back(static_cast<std::uint8_t>(offset));
    stream.push_back(static_cast<std::uint8_t>((offset >> 8) << 4 | length_code));
    produced += length_code + 2;
  }
  return stream;
}

TEST(DecompressLrsTest, MatchesReferenceOnRandomBytes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    Bytes input(rng() % 300);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    // Mostly plausible sizes, some huge ones.
    if (input.size() >= 4 && round % 4 != 0) {
      const std::uint32_t size = rng() % 2000;
      for (int i = 0; i < 4; ++i) input[i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    expect_same_as_reference(input, "random bytes, round " + std::to_string(round));
  }
}

TEST(DecompressLrsTest, MatchesReferenceOnRandomTokenStreams) {
  std::mt19937 rng(11);
  for (int round = 0; round < 1500; ++round) {
    const Bytes stream = random_stream(rng, 1 + rng() % 2000);
    const Bytes full = reference_decompress_lrs(with_size(0xFFFFFFFF, stream));
    // S exact, smaller and larger than what the stream produces, and cut streams.
    const std::uint32_t sizes[] = {static_cast<std::uint32_t>(full.size()),
                                   static_cast<std::uint32_t>(rng() % (full.size() + 1)),
                                   static_cast<std::uint32_t>(full.size() + 1 + rng() % 100),
                                   0xFFFFFFFF};
    for (const std::uint32_t size : sizes) {
      const std::string what = "round " + std::to_string(round) + ", S " + std::to_string(size);
      expect_same_as_reference(with_size(size, stream), what);
      Bytes cut = with_size(size, stream);
      cut.resize(4 + rng() % (stream.size() + 1));
      expect_same_as_reference(cut, what + ", cut");
    }
  }
}

// The fast loop copies in fixed-size chunks that may write past an item's end. Dense groups of
// long references, with S at every point of the last groups, show a chunk written past the
// output (the sanitized build reports it) or a wrong byte left behind.
TEST(DecompressLrsTest, ChunkedCopiesStayInsideTheOutput) {
  for (const std::size_t offset : {1u, 3u, 9u, 15u, 16u, 17u, 40u}) {
    Bytes stream;
    for (int group = 0; group < 4; ++group) {
      stream.push_back(0x00);
      for (int i = 0; i < 8; ++i) stream.push_back(static_cast<std::uint8_t>(group * 8 + i + 1));
    }
    for (int group = 0; group < 6; ++group) {
      stream.push_back(0xFF);
      for (int i = 0; i < 8; ++i) {
        stream.push_back(static_cast<std::uint8_t>(offset));
        stream.push_back(static_cast<std::uint8_t>(0x0F - (group + i) % 3));
      }
    }
    const std::size_t full = reference_decompress_lrs(with_size(0xFFFFFFFF, stream)).size();
    for (std::size_t size = 1; size <= full + 1; ++size)
      expect_same_as_reference(with_size(static_cast<std::uint32_t>(size), stream),
                               "offset " + std::to_string(offset) + ", S " + std::to_string(size));
  }
}

// The fastest loop copies 16 bytes per item while 17-byte references are rare, and 32 bytes for
// a stretch of groups after they come close together. A stream that goes through every change:
// rare 17-byte references (each one leaves the loop), a dense run of them (a wide stretch starts),
// then none for long enough that the stretch ends, then one again; with overlapping and short
// references and groups of eight references throughout, cut at points inside every part.
TEST(DecompressLrsTest, CopyWidthsChangeWithTheStream) {
  std::mt19937 rng(17);
  std::vector<Item> items;
  for (int i = 0; i < 16; ++i) items.push_back(Item::literal(static_cast<std::uint8_t>(rng())));
  // One group of `kind`: 0 mixed items with short references, 1 eight references; with a 17-byte
  // reference as its fourth item when `longest`.
  auto add_group = [&](int kind, bool longest) {
    for (int i = 0; i < 8; ++i) {
      if (i == 3 && longest) {
        items.push_back(Item::ref(20 + rng() % 60, 17));
      } else if (kind == 0 && rng() % 2 == 0) {
        items.push_back(Item::literal(static_cast<std::uint8_t>(rng())));
      } else {
        const std::size_t length = 2 + rng() % 15;  // 2..16
        // Mostly reads of output a few items back; some overlap the bytes they make.
        const std::size_t offset = rng() % 8 == 0 ? 1 + rng() % length : length + rng() % 48;
        items.push_back(Item::ref(offset, length));
      }
    }
  };
  std::vector<std::size_t> cuts;  // item counts where a part ends
  for (int group = 0; group < 200; ++group) add_group(group % 3 == 0, group % 60 == 59);
  cuts.push_back(items.size());
  for (int group = 0; group < 20; ++group) add_group(group % 2, true);
  cuts.push_back(items.size());
  for (int group = 0; group < 300; ++group) add_group(group % 4 == 0, false);
  cuts.push_back(items.size());
  for (int group = 0; group < 4; ++group) add_group(0, group == 1);

  const Bytes stream = pack(items);
  const Bytes full = reference_decompress_lrs(with_size(0xFFFFFFFF, stream));
  ASSERT_GT(full.size(), 8000u);
  expect_same_as_reference(with_size(static_cast<std::uint32_t>(full.size()), stream), "whole");
  for (const std::size_t cut : cuts) {
    const Bytes head = pack(std::vector<Item>(items.begin(), items.begin() + cut));
    const auto produced = reference_decompress_lrs(with_size(0xFFFFFFFF, head)).size();
    for (const std::size_t size : {produced - 1, produced, produced + 1, produced + 40}) {
      expect_same_as_reference(with_size(static_cast<std::uint32_t>(size), stream),
                               "S " + std::to_string(size));
    }
    Bytes cut_input = with_size(0xFFFFFFFF, head);
    expect_same_as_reference(cut_input, "cut after " + std::to_string(cut) + " items");
  }
}

TEST(DecompressLrsTest, MatchesReferenceOnCompressorOutput) {
  std::mt19937 rng(3);
  const std::vector<Bytes> contents = {test::text_like(200000, 1), test::binary_like(200000, 2),
                                       Bytes(50000, 0x20)};
  for (const Bytes& content : contents) {
    const Bytes packed = utils::compress_lrs(content);
    ASSERT_EQ(decompress_lrs(packed), content);
    for (int round = 0; round < 20; ++round) {
      Bytes input = packed;
      input.resize(4 + rng() % (packed.size() - 3));
      expect_same_as_reference(input, "truncated to " + std::to_string(input.size()));
      const std::uint32_t size = rng() % (content.size() + 1000);
      for (int i = 0; i < 4; ++i) input[i] = static_cast<std::uint8_t>(size >> (8 * i));
      expect_same_as_reference(input, "truncated, S " + std::to_string(size));
    }
  }
}

}  // namespace
}  // namespace tarnwick_dat
