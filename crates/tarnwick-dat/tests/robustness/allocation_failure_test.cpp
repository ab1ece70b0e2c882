// Running out of memory: every allocation a read or a decode makes may fail, and each failure
// must come back as an error value of the operation's own error type (never as an exception),
// with the out-of-memory kind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <region_fixtures.hpp>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>

#include "allocation_watch.hpp"

namespace tarnwick_dat {
namespace {

using testing_support::AllocationFailure;

// The three ids cover a plain read, a decompressing read and a structured payload. SetUp writes
// all three into one archive.
constexpr std::uint32_t kStored = 0x06000001;      // 256 KiB, stored as is
constexpr std::uint32_t kCompressed = 0x06000002;  // 256 KiB, LRS-compressed (small when stored)
constexpr std::uint32_t kRegion = 0x13000001;      // a full Region, compressed
// 262144 bytes. The tests derive their bounds from it: kLarge / 2 is 131072 and kLarge / 4 is
// 65536.
constexpr std::size_t kLarge = 256u << 10;

Bytes content(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  // Runs of 7 equal bytes step through 13 values, so the pattern repeats every 91 bytes: with seed
  // 1, bytes 0-6 are 1, bytes 84-90 are 13 and byte 91 is 1 again. Such repetition is what lets
  // the compressed entry become small.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i / 7 % 13);
  return out;
}

// An error of another alternative gives a null pointer and counts as a mismatch, so a wrong error
// type fails the check rather than crashing it.
bool is_out_of_memory(const DatError& error) {
  const auto* io = error.get_if<DatError::Io>();
  return io != nullptr && io->error == IoError::out_of_memory() &&
         io->error.kind() == IoErrorKind::OutOfMemory;
}

// The parameter is the memory_map option: true opens the archive mapped, false unmapped. Each test
// gets a newly written archive.
class AllocationFailureTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The process id and the mode keep test processes that run at the same time from overwriting
    // each other's archive.
    path_ = std::filesystem::temp_directory_path() /
            ("tarnwick-oom-" + std::to_string(getpid()) + (GetParam() ? "-map" : "-pread"));
    const Bytes image = builder::build_archive({
        {.id = kStored, .data = content(kLarge, 1)},
        {.id = kCompressed, .data = content(kLarge, 2), .compress = true},
        {.id = kRegion, .data = builder::encode_region(testing::full_region()), .compress = true},
    });
    ASSERT_TRUE(builder::write_bytes(path_, image).has_value());
    auto opened = DatDatabase::open(path_, OpenOptions{.memory_map = GetParam()});
    ASSERT_TRUE(opened) << opened.error().debug();
    database_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The database goes first, so it no longer uses the file when the file is removed. Both steps
    // also work if SetUp stopped early.
    database_.reset();
    std::filesystem::remove(path_);
  }

  std::filesystem::path path_;
  // Empty until SetUp has written the archive and opened it.
  std::optional<DatDatabase> database_;
};

TEST_P(AllocationFailureTest, LargeAllocationsFailAsOutOfMemoryErrors) {
  const DatDatabase& db = *database_;
  const DatFileEntry stored = db.entries().at(kStored);
  // Read before any failure is armed, because the decompression checks below need this input
  // intact.
  const Bytes compressed_stored =
      *db.read_file_data(db.entries().at(kCompressed).offset, db.entries().at(kCompressed).size);
  // Keeps the compressed input well under the 131072-byte limit used next, so what gets refused is
  // the 262144-byte output and not the input.
  ASSERT_LT(compressed_stored.size(), kLarge / 4);

  AllocationFailure failure({.min_size = kLarge / 2});
  for (const std::uint32_t id : {kStored, kCompressed}) {
    SCOPED_TRACE(id);
    auto file = db.get_file(id);
    ASSERT_FALSE(file);
    EXPECT_TRUE(is_out_of_memory(file.error())) << file.error().debug();
    // Starts with contents so that the check below proves a failed read empties the caller's
    // buffer.
    Bytes out{1, 2, 3};
    auto into = db.get_file(id, out);
    ASSERT_FALSE(into);
    EXPECT_TRUE(is_out_of_memory(into.error())) << into.error().debug();
    EXPECT_TRUE(out.empty());
  }
  auto data = db.read_file_data(stored.offset, stored.size);
  ASSERT_FALSE(data);
  EXPECT_TRUE(is_out_of_memory(data.error())) << data.error().debug();

  // decompress_lrs has no error result: it hands back an empty list; the checked form says why.
  EXPECT_TRUE(utils::decompress_lrs(compressed_stored).empty());
  Bytes out;
  auto decompressed = utils::decompress_lrs_into(compressed_stored, out);
  ASSERT_FALSE(decompressed);
  EXPECT_TRUE(is_out_of_memory(decompressed.error()));
  // Two ids read in two forms give 4, then the raw read and the two decompressions add 3. More are
  // accepted, since one call may try more than once.
  EXPECT_GE(failure.refused(), 7u);
}

// Each allocation in turn fails: the read either completes with the right bytes or reports the
// out-of-memory error; nothing throws and nothing else goes wrong.
TEST_P(AllocationFailureTest, EveryAllocationOfAReadMayFail) {
  const DatDatabase& db = *database_;
  for (const std::uint32_t id : {kStored, kCompressed, kRegion}) {
    SCOPED_TRACE(id);
    const Bytes expected = *db.get_file(id);
    for (const bool into : {false, true}) {
      // There is no upper bound: a read with 3 allocations fails for nth 1, 2 and 3, then
      // completes at 4 with nothing refused, which ends the loop.
      for (std::size_t nth = 1;; ++nth) {
        std::expected<Bytes, DatError> file;
        std::size_t refused = 0;
        {
          // Armed only within this block, so the assertions and their messages can allocate
          // freely. The count must be taken before the block ends.
          AllocationFailure failure({.nth = nth});
          if (into) {
            Bytes out;
            auto read = db.get_file(id, out);
            // Moved rather than copied, since a copy would allocate while the failure is still
            // armed.
            file = read ? std::expected<Bytes, DatError>(std::move(out))
                        : std::unexpected(std::move(read.error()));
          } else {
            file = db.get_file(id);
          }
          refused = failure.refused();
        }
        if (refused == 0) {
          ASSERT_TRUE(file) << file.error().debug();
          EXPECT_EQ(*file, expected);
          break;
        }
        ASSERT_FALSE(file) << "allocation " << nth << " failed, yet the read succeeded";
        EXPECT_TRUE(is_out_of_memory(file.error())) << nth << ": " << file.error().debug();
      }
    }
  }
}

TEST_P(AllocationFailureTest, EveryAllocationOfAnOpenMayFail) {
  for (std::size_t nth = 1;; ++nth) {
    // Starts as an error so that no database has to exist before open; the call below replaces it.
    std::expected<DatDatabase, DatError> opened = std::unexpected(DatError::Other{""});
    std::size_t refused = 0;
    {
      AllocationFailure failure({.nth = nth});
      opened = DatDatabase::open(path_, OpenOptions{.memory_map = GetParam()});
      refused = failure.refused();
    }
    if (refused == 0) {
      ASSERT_TRUE(opened) << opened.error().debug();
      // One entry for each file SetUp put in the archive.
      EXPECT_EQ(opened->entries().size(), 3u);
      break;
    }
    ASSERT_FALSE(opened) << "allocation " << nth << " failed, yet the open succeeded";
    EXPECT_TRUE(is_out_of_memory(opened.error())) << nth << ": " << opened.error().debug();
  }
}

INSTANTIATE_TEST_SUITE_P(MappedAndPositioned, AllocationFailureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "mapped" : "pread"; });

TEST(RegionAllocationFailure, EveryAllocationOfADecodeMayFail) {
  const Bytes bytes = builder::encode_region(testing::full_region());
  std::size_t failures = 0;
  for (std::size_t nth = 1;; ++nth) {
    // A new cursor each round makes every decode start at the first byte, wherever the failed one
    // stopped.
    RecordCursor cursor(bytes);
    std::size_t refused = 0;
    utils::DecodeResult<file_type::region::Region> region =
        std::unexpected(DecodeError::unexpected_eof());
    {
      AllocationFailure failure({.nth = nth});
      region = file_type::region::Region::unpack(cursor);
      refused = failure.refused();
    }
    if (refused == 0) {
      ASSERT_TRUE(region) << region.error().text();
      EXPECT_EQ(*region, testing::full_region());
      break;
    }
    // Ends up as the number of rounds in which an allocation was refused.
    ++failures;
    ASSERT_FALSE(region) << "allocation " << nth << " failed, yet the decode succeeded";
    EXPECT_EQ(region.error(), DecodeError(IoError::out_of_memory())) << nth;
  }
  // A full Region allocates for every name and list.
  EXPECT_GT(failures, 20u);
}

}  // namespace
}  // namespace tarnwick_dat
