// Gathering bytes from block chains: the chain rules, end of file, looping chains, oversized
// requests, and agreement of the run-reading reader with a plain block-by-block reader.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <archive_fixture.hpp>
#include <functional>
#include <random>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/coding.hpp>
#include <vector>

namespace tarnwick_dat {
namespace {

using builder::RawArchive;
using test::TempArchive;

const DatError kEof = DatError::Io{IoError::unexpected_eof()};

DatError loops_at(std::uint32_t offset) {
  return DatError::Corruption{
      fmt::format("block chain at offset {:#010x} loops without gathering data", offset)};
}

// The chain rules applied one block at a time to an image in memory: one next word and one
// payload per block, the last block's run, u32 arithmetic for the payload size and position + 4,
// and the same decisions on oversized requests and payload-free loops.
std::expected<Bytes, DatError> reference_read(const Bytes& image, std::uint32_t block_size,
                                              std::uint32_t offset, std::uint32_t size) {
  if (size == 0) return Bytes{};
  if (size > image.size()) return std::unexpected(kEof);
  Bytes out;
  auto take = [&](std::uint64_t at, std::uint64_t n) {
    if (at > image.size() || n > image.size() - at) return false;
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
               image.begin() + static_cast<std::ptrdiff_t>(at + n));
    return true;
  };
  const std::uint32_t payload = block_size - 4;
  std::uint32_t position = offset;
  std::uint32_t remaining = size;
  std::uint64_t steps = 0;
  for (;;) {
    if (std::uint64_t{position} + 4 > image.size()) return std::unexpected(kEof);
    const std::uint32_t next = coding::load_u32(image, position);
    const std::uint32_t start = position + 4;
    if (next == 0) {
      if (!take(start, remaining)) return std::unexpected(kEof);
      return out;
    }
    const std::uint32_t n = std::min(payload, remaining);
    if (payload != 0 && !take(start, n)) return std::unexpected(kEof);
    remaining -= n;
    if (remaining == 0) return out;
    position = next;
    // Without payload, more steps than positions in the file means a position came back.
    if (payload == 0 && ++steps > image.size()) return std::unexpected(loops_at(offset));
  }
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

Bytes slice(const Bytes& image, std::uint64_t at, std::uint64_t n) {
  return Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
               image.begin() + static_cast<std::ptrdiff_t>(at + n));
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes header_with_block_size(std::uint32_t block_size) {
  DatHeader header;
  header.block_size = block_size;
  return builder::encode_header(header);
}

DatDatabase open_image(const TempArchive& file) {
  auto db = file.open();
  if (!db) throw std::runtime_error(db.error().debug());
  return std::move(*db);
}

TEST(FileDataTest, ChainExamples) {
  // Block size 256: blocks at x and y, each filled with its own pattern.
  RawArchive archive(256);
  const std::uint32_t x = archive.append_raw(pattern(256, 1));
  const std::uint32_t y = archive.append_raw(pattern(256, 2));
  archive.append_raw(pattern(600, 3));
  archive.patch_u32(x, y);
  archive.patch_u32(y, 0);
  const Bytes image = archive.finish();
  TempArchive file(image);
  DatDatabase db = open_image(file);

  // Two blocks: 252 bytes from the first, 48 from the second.
  EXPECT_EQ(db.read_file_data(x, 300), concat(slice(image, x + 4, 252), slice(image, y + 4, 48)));
  // A single block whose next word is not 0 supplies 252 bytes; the next block is never read.
  EXPECT_EQ(db.read_file_data(x, 252), slice(image, x + 4, 252));
  // A last block supplies everything in one run, past its own end.
  EXPECT_EQ(db.read_file_data(y, 700), slice(image, y + 4, 700));
  // Size 0 reads nothing, wherever the chain would start.
  EXPECT_EQ(db.read_file_data(0xFFFFFFF0, 0), Bytes{});
  // Chains that run off the file: a next word, a payload, a last block's run.
  EXPECT_EQ(db.read_file_data(static_cast<std::uint32_t>(image.size()), 10), std::unexpected(kEof));
  EXPECT_EQ(db.read_file_data(static_cast<std::uint32_t>(image.size()) - 100, 200),
            std::unexpected(kEof));
  EXPECT_EQ(db.read_file_data(y, static_cast<std::uint32_t>(image.size() - y - 3)),
            std::unexpected(kEof));
}

TEST(FileDataTest, NextWordBeyondTheFileIsReadOnlyWhenNeeded) {
  RawArchive archive(256);
  const std::uint32_t x = archive.append_raw(pattern(256, 5));
  archive.patch_u32(x, 0x7FFFFFFF);
  const Bytes image = archive.finish();
  TempArchive file(image);
  DatDatabase db = open_image(file);
  EXPECT_EQ(db.read_file_data(x, 100), slice(image, x + 4, 100));
  EXPECT_EQ(db.read_file_data(x, 252), slice(image, x + 4, 252));
  EXPECT_EQ(db.read_file_data(x, 253), std::unexpected(kEof));
}

TEST(FileDataTest, PayloadFreeBlocksContributeNothing) {
  // Block size 4: only the last block of the chain supplies bytes.
  RawArchive archive(4);
  const std::uint32_t a = archive.append_raw(Bytes(4));
  const std::uint32_t b = archive.append_raw(Bytes(4));
  const std::uint32_t c = archive.append_raw(concat(Bytes(4), pattern(64, 9)));
  archive.patch_u32(a, b);
  archive.patch_u32(b, c);
  archive.patch_u32(c, 0);
  const Bytes image = archive.finish();
  TempArchive file(image);
  DatDatabase db = open_image(file);
  EXPECT_EQ(db.read_file_data(a, 64), pattern(64, 9));
  EXPECT_EQ(db.read_file_data(b, 10), slice(pattern(64, 9), 0, 10));
}

TEST(FileDataTest, BlockSizeBelowFourWrapsToAHugePayload) {
  for (std::uint32_t block_size : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE("block_size " + std::to_string(block_size));
    RawArchive archive(block_size);
    const std::uint32_t x = archive.append_raw(pattern(1000, 4));
    archive.patch_u32(x, 0x7FFFFFFF);  // never followed: the first block supplies everything
    const Bytes image = archive.finish();
    TempArchive file(image);
    DatDatabase db = open_image(file);
    EXPECT_EQ(db.read_file_data(x, 900), slice(image, x + 4, 900));
  }
}

TEST(FileDataTest, LoopWithoutPayloadIsCorruptionNamingTheStart) {
  RawArchive archive(4);
  const std::uint32_t self = archive.append_raw(Bytes(4));
  archive.patch_u32(self, self);
  // start -> a -> b -> c -> a: the loop does not pass through the start.
  std::vector<std::uint32_t> ring;
  for (int i = 0; i < 4; ++i) ring.push_back(archive.append_raw(Bytes(4)));
  archive.patch_u32(ring[0], ring[1]);
  archive.patch_u32(ring[1], ring[2]);
  archive.patch_u32(ring[2], ring[3]);
  archive.patch_u32(ring[3], ring[1]);
  // A long loop: 5000 blocks in a circle.
  const std::uint32_t circle = static_cast<std::uint32_t>(archive.size());
  for (std::uint32_t i = 0; i < 5000; ++i) {
    archive.append_raw(Bytes(4));
    archive.patch_u32(circle + 4 * i, circle + 4 * ((i + 1) % 5000));
  }
  TempArchive file(archive.finish());
  DatDatabase db = open_image(file);
  EXPECT_EQ(db.read_file_data(self, 10), std::unexpected(loops_at(self)));
  EXPECT_EQ(db.read_file_data(ring[0], 10), std::unexpected(loops_at(ring[0])));
  EXPECT_EQ(db.read_file_data(circle + 400, 1), std::unexpected(loops_at(circle + 400)));
}

TEST(FileDataTest, LoopWithPayloadIsFollowedAndSizeIsBoundedByTheArchive) {
  // Block size 8: a block naming itself yields its 4 payload bytes again and again.
  RawArchive archive(8);
  const std::uint32_t self = archive.append_raw(Bytes{0, 0, 0, 0, 'a', 'b', 'c', 'd'});
  archive.patch_u32(self, self);
  const Bytes image = archive.finish();
  TempArchive file(image);
  DatDatabase db = open_image(file);
  Bytes expected;
  for (int i = 0; i < 10; ++i) expected.insert(expected.end(), {'a', 'b', 'c', 'd'});
  EXPECT_EQ(db.read_file_data(self, 40), expected);
  const auto archive_size = static_cast<std::uint32_t>(image.size());
  auto whole = db.read_file_data(self, archive_size);
  ASSERT_TRUE(whole) << whole.error().debug();
  EXPECT_EQ(whole->size(), archive_size);
  // Sizes the archive could not hold are refused before anything is allocated or read.
  EXPECT_EQ(db.read_file_data(self, archive_size + 1), std::unexpected(kEof));
  EXPECT_EQ(db.read_file_data(self, 0xFFFFFFFF), std::unexpected(kEof));
  EXPECT_EQ(db.read_file_data(0xFFFFFFFF, 0xFFFFFFFF), std::unexpected(kEof));
}

// Links `blocks` adjacent blocks from `start` into one chain, as far as the image reaches.
void plant_run(Bytes& image, std::uint32_t start, std::uint32_t block_size, std::uint32_t blocks) {
  for (std::uint32_t i = 0; i < blocks; ++i) {
    const std::uint32_t at = start + i * block_size;
    if (std::uint64_t{at} + 4 > image.size()) return;
    builder::store_u32(image, at, i + 1 < blocks ? at + block_size : 0);
  }
}

void expect_same_as_reference(const TempArchive& file, const Bytes& image, std::uint32_t block_size,
                              std::uint32_t offset, std::uint32_t size) {
  const DatDatabase db = open_image(file);
  ASSERT_EQ(db.read_file_data(offset, size), reference_read(image, block_size, offset, size))
      << "block_size " << block_size << " offset " << offset << " size " << size;
}

// Every form of the plain read against the block-by-block reader: a new list, a list that held
// something before (exactly the bytes, or empty with the error) and a caller's buffer of the size.
// Mapped, a long chain is read with positioned reads the first time and out of the mapping after
// that, so the forms meet both.
void expect_every_form_as_reference(const DatDatabase& db, const Bytes& image,
                                    std::uint32_t block_size, std::uint32_t offset,
                                    std::uint32_t size, Bytes& reused) {
  const auto expected = reference_read(image, block_size, offset, size);
  ASSERT_EQ(db.read_file_data(offset, size), expected);
  const auto into = db.read_file_data(offset, size, reused);
  ASSERT_EQ(into.has_value(), expected.has_value());
  if (expected) {
    EXPECT_EQ(reused, *expected);
  } else {
    EXPECT_EQ(into.error(), expected.error());
    EXPECT_TRUE(reused.empty());
  }
  Bytes exact(size, 0xEE);
  const auto span_read = db.read_file_data_into(offset, exact);
  ASSERT_EQ(span_read.has_value(), expected.has_value());
  if (expected) {
    EXPECT_EQ(exact, *expected);
  } else {
    EXPECT_EQ(span_read.error(), expected.error());
  }
}

TEST(FileDataTest, LongRunsMatchTheBlockByBlockReader) {
  // Runs long enough for the reader's longest vectored reads, broken in every way a run can end.
  constexpr std::uint32_t kBlock = 8;
  constexpr std::uint32_t kStart = 1024;
  RawArchive archive(kBlock);
  archive.append_raw(pattern(kBlock * 6000, 11));
  const Bytes image = archive.finish();

  struct Case {
    std::string name;
    std::function<void(Bytes&)> shape;
    std::uint32_t start;
    std::uint32_t size;
  };
  const Case cases[] = {
      {"one run to its last block", [](Bytes& im) { plant_run(im, kStart, kBlock, 3000); }, kStart,
       3000 * 4},
      {"a run that stops before its last block",
       [](Bytes& im) { plant_run(im, kStart, kBlock, 3000); }, kStart, 2000 * 4 + 3},
      {"last block in mid-run supplies the rest past its end",
       [](Bytes& im) {
         plant_run(im, kStart, kBlock, 3000);
         builder::store_u32(im, kStart + 700 * kBlock, 0);
       },
       kStart, 2500 * 4},
      {"jump in mid-run to another run",
       [](Bytes& im) {
         plant_run(im, kStart, kBlock, 3000);
         plant_run(im, kStart + 4000 * kBlock, kBlock, 1500);
         builder::store_u32(im, kStart + 1499 * kBlock, kStart + 4000 * kBlock);
       },
       kStart, 2800 * 4},
      {"jump backwards into the same run",
       [](Bytes& im) {
         plant_run(im, kStart, kBlock, 3000);
         builder::store_u32(im, kStart + 999 * kBlock, kStart + 10 * kBlock);
       },
       kStart, 2900 * 4},
      {"run off the end of the file",
       [](Bytes& im) { plant_run(im, kStart + 5000 * kBlock, kBlock, 1500); },
       kStart + 5000 * kBlock, 1400 * 4},
      {"jump away just before the end of the file",
       [](Bytes& im) {
         plant_run(im, kStart + 5500 * kBlock, kBlock, 500);
         builder::store_u32(im, kStart + 5999 * kBlock, kStart);
         plant_run(im, kStart, kBlock, 100);
       },
       kStart + 5500 * kBlock, 550 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes shaped = image;
    c.shape(shaped);
    TempArchive file(shaped);
    for (std::uint32_t size : {c.size, c.size - 1, c.size + 1, 1u, 5u, 4u * 700 + 2}) {
      expect_same_as_reference(file, shaped, kBlock, c.start, size);
    }
  }
}

TEST(FileDataTest, ChainsLongerThanOneReadMatchTheBlockByBlockReader) {
  // Block size 1024: a long chain is read a few hundred blocks at a time (256 KiB of raw blocks),
  // so these runs of 700 blocks cross that limit twice and break around the first crossing.
  constexpr std::uint32_t kBlock = 1024;
  constexpr std::uint32_t kRunBlocks = 700;
  constexpr std::uint32_t kPerRead = (256u << 10) / kBlock;
  RawArchive archive(kBlock);
  const std::uint32_t start = archive.append_raw(pattern(kBlock * 1500, 5));
  const std::uint32_t other = start + 750 * kBlock;
  const Bytes image = archive.finish();
  auto block = [&](std::uint32_t i) { return start + i * kBlock; };

  struct Case {
    std::string name;
    std::function<void(Bytes&)> shape;
    std::uint32_t begin;
  };
  const Case cases[] = {
      {"one run to its last block", [](Bytes&) {}, start},
      {"a last block just before the crossing",
       [&](Bytes& im) { builder::store_u32(im, block(kPerRead - 1), 0); }, start},
      {"a last block just after it", [&](Bytes& im) { builder::store_u32(im, block(kPerRead), 0); },
       start},
      {"a jump from the block before the crossing",
       [&](Bytes& im) { builder::store_u32(im, block(kPerRead - 1), other); }, start},
      {"a jump from the block after it",
       [&](Bytes& im) { builder::store_u32(im, block(kPerRead), other); }, start},
      {"a jump back to the chain's start",
       [&](Bytes& im) { builder::store_u32(im, block(kPerRead + 1), start); }, start},
      {"the file ends in the second read", [](Bytes&) {}, other + 400 * kBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes shaped = image;
    plant_run(shaped, start, kBlock, kRunBlocks);
    plant_run(shaped, other, kBlock, kRunBlocks);
    c.shape(shaped);
    TempArchive file(shaped);
    const DatDatabase db = open_image(file);
    Bytes reused = pattern(100, 9);
    for (const std::uint32_t size :
         {kRunBlocks * (kBlock - 4), kRunBlocks * (kBlock - 4) + 1, kPerRead * (kBlock - 4),
          kPerRead * (kBlock - 4) + 1, 2 * kPerRead * (kBlock - 4) + 7, 70000u}) {
      SCOPED_TRACE(size);
      expect_every_form_as_reference(db, shaped, kBlock, c.begin, size, reused);
    }
  }
}

TEST(FileDataTest, BlocksLargerThanOneReadMatchTheBlockByBlockReader) {
  // Blocks of 300 KiB are larger than the reader reads raw at once (256 KiB), so each one is read
  // as its next word and its payload: runs, jumps, last blocks and the file's end as above.
  constexpr std::uint32_t kBlock = 300u << 10;
  constexpr std::uint32_t kPayload = kBlock - 4;
  RawArchive archive(kBlock);
  const std::uint32_t first = archive.append_raw(pattern(std::size_t{kBlock} * 5, 17));
  const Bytes image = archive.finish();
  auto block = [&](std::uint32_t i) { return first + i * kBlock; };

  struct Case {
    std::string name;
    std::function<void(Bytes&)> shape;
    std::uint32_t begin;
  };
  const Case cases[] = {
      {"one run to its last block", [&](Bytes& im) { plant_run(im, first, kBlock, 4); }, first},
      {"a last block in mid-run supplies the rest past its end",
       [&](Bytes& im) {
         plant_run(im, first, kBlock, 4);
         builder::store_u32(im, block(1), 0);
       },
       first},
      {"a jump backwards",
       [&](Bytes& im) {
         plant_run(im, first, kBlock, 4);
         builder::store_u32(im, block(2), block(1));
       },
       first},
      {"a jump to a word past the end of the file",
       [&](Bytes& im) {
         plant_run(im, first, kBlock, 4);
         builder::store_u32(im, block(1), static_cast<std::uint32_t>(im.size()) - 2);
       },
       first},
      {"the file ends in the run", [&](Bytes& im) { plant_run(im, block(3), kBlock, 4); },
       block(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes shaped = image;
    c.shape(shaped);
    TempArchive file(shaped);
    const DatDatabase db = open_image(file);
    Bytes reused = pattern(100, 9);
    for (const std::uint32_t size : {3 * kPayload, 3 * kPayload + 1, kPayload + 7, 100u, 70000u}) {
      SCOPED_TRACE(size);
      expect_every_form_as_reference(db, shaped, kBlock, c.begin, size, reused);
    }
  }
}

TEST(FileDataTest, RandomChainsMatchTheBlockByBlockReader) {
  std::mt19937_64 rng(20261215);
  const std::uint32_t block_sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 33, 64, 256, 1024};
  for (int scenario = 0; scenario < 160; ++scenario) {
    const std::uint32_t block_size = block_sizes[rng() % std::size(block_sizes)];
    const std::uint32_t file_size =
        400 + static_cast<std::uint32_t>(rng() % (scenario % 4 == 0 ? 200000 : 6000));
    Bytes image(file_size);
    for (auto& byte : image) byte = static_cast<std::uint8_t>(rng());
    const Bytes header = header_with_block_size(block_size);
    std::copy(header.begin(), header.end(), image.begin() + kHeaderOffset);

    // Plant chains: mostly adjacent blocks, with jumps, last blocks, words past the end of the
    // file and jumps back into the chain, in proportions that vary between chains.
    std::vector<std::uint32_t> starts;
    for (int chain = 0; chain < 6; ++chain) {
      const double adjacent = std::array{0.5, 0.9, 0.995}[rng() % 3];
      std::uniform_real_distribution<double> unit;
      std::uint32_t position = 400 + static_cast<std::uint32_t>(rng() % file_size);
      starts.push_back(position);
      std::vector<std::uint32_t> visited;
      for (int step = 0; step < 3000; ++step) {
        if (std::uint64_t{position} + 4 > file_size) break;
        visited.push_back(position);
        const double r = unit(rng);
        std::uint32_t next;
        if (r < adjacent) {
          next = position + block_size;
        } else {
          const double kind = unit(rng);
          if (kind < 0.4) {
            next = 400 + static_cast<std::uint32_t>(rng() % (file_size - 400));
          } else if (kind < 0.7) {
            next = 0;
          } else if (kind < 0.85) {
            next = file_size - static_cast<std::uint32_t>(rng() % 8) + 2;
          } else {
            next = visited[rng() % visited.size()];
          }
        }
        builder::store_u32(image, position, next);
        if (next == 0 || next < 400) break;
        position = next;
      }
    }
    image.resize(file_size);  // store_u32 may have grown it
    TempArchive file(image);
    const DatDatabase db = open_image(file);
    Bytes reused{1, 2, 3};  // one list for every read, as a loop over files would keep it
    for (int read = 0; read < 30; ++read) {
      const std::uint32_t offset = read % 3 != 0
                                       ? starts[rng() % starts.size()]
                                       : static_cast<std::uint32_t>(rng() % (file_size + 50));
      std::uint32_t size;
      switch (rng() % 4) {
        case 0:
          size = static_cast<std::uint32_t>(rng() % (3 * std::max(block_size, 8u)));
          break;
        case 1:
          size = static_cast<std::uint32_t>(rng() % (file_size + 1));
          break;
        case 2:
          size = file_size - static_cast<std::uint32_t>(rng() % 16);
          break;
        default:
          size = static_cast<std::uint32_t>(rng() % 600);
      }
      SCOPED_TRACE(fmt::format("scenario {} block_size {} offset {} size {}", scenario, block_size,
                               offset, size));
      expect_every_form_as_reference(db, image, block_size, offset, size, reused);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(FileDataTest, PositionPlusFourWrapsPastFourGibibytes) {
  // A sparse file just over 4 GiB: a block at 0xFFFFFFFE has its next word across the 4 GiB
  // mark, and its payload at (0xFFFFFFFE + 4) mod 2^32 = 2.
#ifdef _WIN32
  GTEST_SKIP() << "needs a sparse 4 GiB file; Windows fills the bytes before a write with zeros";
#else
  constexpr std::uint32_t kWrapBlock = 0xFFFFFFFE;
  TempArchive file;
  Bytes lead = pattern(2048, 21);
  const Bytes header = header_with_block_size(256);
  std::copy(header.begin(), header.end(), lead.begin() + kHeaderOffset);
  builder::store_u32(lead, 1024, 0);  // a last block at 1024
  const int fd = ::open(file.path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, lead.data(), lead.size(), 0), static_cast<ssize_t>(lead.size()));
  if (::ftruncate(fd, static_cast<off_t>(std::uint64_t{kWrapBlock} + 256)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no room for a sparse 4 GiB file";
  }
  auto set_word = [&](std::uint32_t value) {
    const std::uint8_t word[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    ASSERT_EQ(::pwrite(fd, word, 4, static_cast<off_t>(kWrapBlock)), 4);
  };
  set_word(0);
  {
    const DatDatabase db = open_image(file);
    EXPECT_EQ(db.read_file_data(kWrapBlock, 300), slice(lead, 2, 300));
  }
  set_word(1024);
  {
    const DatDatabase db = open_image(file);
    EXPECT_EQ(db.read_file_data(kWrapBlock, 300),
              concat(slice(lead, 2, 252), slice(lead, 1028, 48)));
  }
  ::close(fd);
#endif
}

}  // namespace
}  // namespace tarnwick_dat
