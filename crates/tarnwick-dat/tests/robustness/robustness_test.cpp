// Hostile archives written by the builder's raw access: every one must end in its documented
// error or result, and none may make a large allocation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/record_cursor.hpp>

#include "allocation_watch.hpp"

namespace tarnwick_dat {
namespace {

using builder::NodeSpec;
using builder::RawArchive;
using testing_support::AllocationWatch;

// No hostile case may allocate more than this in one piece.
constexpr std::size_t kAllocationBound = 16u << 20;

class TempArchive {
 public:
  explicit TempArchive(const Bytes& image) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("tarnwick-robust-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    EXPECT_TRUE(builder::write_bytes(path_, image).has_value());
  }
  ~TempArchive() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::expected<DatDatabase, DatError> open_image(const Bytes& image) {
  TempArchive file(image);
  return DatDatabase::open(file.path());
}

DatFileEntry entry(std::uint32_t id, std::uint32_t offset, std::uint32_t size,
                   std::uint32_t flags = 0) {
  return DatFileEntry{flags, id, offset, size, 0, 0};
}

// An archive whose root is one leaf holding `entries`.
Bytes with_leaf(RawArchive& archive, std::vector<DatFileEntry> entries) {
  NodeSpec root;
  root.entry_count = static_cast<std::uint32_t>(entries.size());
  root.entries = std::move(entries);
  archive.header().root_offset = archive.write_node(root);
  return archive.finish();
}

bool is_corruption(const std::expected<DatDatabase, DatError>& result) {
  return !result && result.error().kind() == DatError::Kind::Corruption;
}

bool is_end_of_data_io(const DatError& error) {
  const auto* io = error.get_if<DatError::Io>();
  return io && io->error == IoError::unexpected_eof();
}

// A node's first branch word sits right after its first block's next-block word.
std::uint64_t branch_word(std::uint32_t node_offset, std::uint32_t index) {
  return node_offset + 4ull + 4ull * index;
}

TEST(HostileDirectory, CyclesAndSharedNodesFailWithCorruption) {
  AllocationWatch watch;
  {  // A root that is its own first child.
    RawArchive archive(1024);
    NodeSpec root;
    root.branches[0] = 1;  // not a leaf; patched below
    root.entry_count = 1;
    root.entries = {entry(1, 0, 0)};
    const auto offset = archive.write_node(root);
    archive.patch_u32(branch_word(offset, 0), offset);
    archive.header().root_offset = offset;
    EXPECT_TRUE(is_corruption(open_image(archive.finish())));
  }
  {  // A child that points back at its parent.
    RawArchive archive(1024);
    NodeSpec child;
    child.branches[0] = 1;
    child.entry_count = 0;
    const auto child_offset = archive.write_node(child);
    NodeSpec root;
    root.branches[0] = child_offset;
    root.entry_count = 0;
    const auto root_offset = archive.write_node(root);
    archive.patch_u32(branch_word(child_offset, 0), root_offset);
    archive.header().root_offset = root_offset;
    EXPECT_TRUE(is_corruption(open_image(archive.finish())));
  }
  {  // Two siblings that are the same node.
    RawArchive archive(1024);
    NodeSpec leaf;
    leaf.entry_count = 1;
    leaf.entries = {entry(7, 0, 0)};
    const auto leaf_offset = archive.write_node(leaf);
    NodeSpec root;
    root.branches[0] = leaf_offset;
    root.branches[1] = leaf_offset;
    root.entry_count = 1;
    root.entries = {entry(8, 0, 0)};
    archive.header().root_offset = archive.write_node(root);
    EXPECT_TRUE(is_corruption(open_image(archive.finish())));
  }
  EXPECT_LT(watch.largest(), kAllocationBound);
}

TEST(HostileDirectory, EntryCountsBeyondTheNodeFailOnBitFlags) {
  for (const std::uint32_t count : {62u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    RawArchive archive(1024);
    NodeSpec root;
    root.entry_count = count;
    for (std::uint32_t i = 0; i < kMaxEntries; ++i) root.entries.push_back(entry(i + 1, 0, 0));
    archive.header().root_offset = archive.write_node(root);
    AllocationWatch watch;
    auto result = open_image(archive.finish());
    ASSERT_FALSE(result);
    const auto* bin = result.error().get_if<DatError::BinRead>();
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(bin->error.io(), IoError::unexpected_eof());
    ASSERT_EQ(bin->error.context().size(), 1u);
    EXPECT_EQ(bin->error.context()[0].message, "While parsing field 'bit_flags' in DatFileEntry");
    EXPECT_LT(watch.largest(), kAllocationBound);
  }
}

TEST(HostileDirectory, RootBeyondTheEndIsAnIoError) {
  RawArchive archive(1024);
  archive.header().root_offset = 0x7FFFFFF0;
  auto result = open_image(archive.finish());
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_end_of_data_io(result.error()));
}

// Block sizes 0 to 3 wrap the payload size, so a chain's first block supplies every byte however
// it loops; block size 4 gathers nothing per block, and a loop there is stopped.
TEST(HostileChains, TinyBlockSizesWithLoopingChains) {
  for (std::uint32_t block_size = 0; block_size <= 4; ++block_size) {
    SCOPED_TRACE(block_size);
    RawArchive archive(1024);
    Bytes looping(4 + 200);
    for (std::size_t i = 4; i < looping.size(); ++i) looping[i] = static_cast<std::uint8_t>(i);
    const auto chain = archive.append_raw(looping);
    archive.patch_u32(chain, chain);  // next-block word: itself
    // The root is one block whose next word is 0, so it reads alike under every block size.
    Bytes root_block(4);
    NodeSpec root;
    root.entry_count = 1;
    root.entries = {entry(0x06000001, chain, 100)};
    const Bytes node = builder::encode_node(root);
    root_block.insert(root_block.end(), node.begin(), node.end());
    archive.header().root_offset = archive.append_raw(root_block);
    archive.header().block_size = block_size;
    auto database = open_image(archive.finish());
    ASSERT_TRUE(database) << database.error().debug();
    AllocationWatch watch;
    auto file = database->get_file(0x06000001);
    if (block_size < 4) {
      ASSERT_TRUE(file) << file.error().debug();
      EXPECT_EQ(*file, Bytes(looping.begin() + 4, looping.begin() + 104));
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().kind(), DatError::Kind::Corruption);
    }
    EXPECT_LT(watch.largest(), kAllocationBound);
  }
}

TEST(HostileChains, HugeSizesAreRefusedWithoutAllocating) {
  RawArchive archive(1024);
  // A one-block chain that loops onto itself with a full payload.
  const auto looping = archive.write_chain(Bytes(1020, 0x11));
  archive.patch_u32(looping, looping);
  const auto plain = archive.write_chain(Bytes(10, 0x22));
  const Bytes image = with_leaf(
      archive, {entry(0x06000001, looping, 0xFFFFFFFF), entry(0x06000002, plain, 0xFFFFFFFF)});
  auto database = open_image(image);
  ASSERT_TRUE(database) << database.error().debug();
  AllocationWatch watch;
  for (const std::uint32_t id : {0x06000001u, 0x06000002u}) {
    auto file = database->get_file(id);
    ASSERT_FALSE(file);
    EXPECT_TRUE(is_end_of_data_io(file.error())) << file.error().debug();
  }
  EXPECT_LT(watch.largest(), kAllocationBound);
}

TEST(HostileChains, LrsClaimingFourGigabytesStaysSmall) {
  RawArchive archive(1024);
  Bytes stored = utils::compress_lrs(Bytes(5000, 0x61));
  stored[0] = stored[1] = stored[2] = stored[3] = 0xFF;  // S = 0xFFFFFFFF
  const auto chain = archive.write_chain(stored);
  const Bytes image =
      with_leaf(archive, {entry(0x06000003, chain, static_cast<std::uint32_t>(stored.size()), 1)});
  auto database = open_image(image);
  ASSERT_TRUE(database) << database.error().debug();
  AllocationWatch watch;
  auto file = database->get_file(0x06000003);
  ASSERT_TRUE(file) << file.error().debug();
  EXPECT_EQ(*file, Bytes(5000, 0x61));  // the stream ends long before S
  EXPECT_LT(watch.largest(), kAllocationBound);
}

TEST(HostileRecords, StringWithFourGigabyteLengthFailsAtTheEnd) {
  const Bytes bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
  RecordCursor cursor(bytes);
  AllocationWatch watch;
  auto text = utils::read_pstring_char(cursor);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), DecodeError::unexpected_eof());
  EXPECT_EQ(cursor.position, bytes.size());
  EXPECT_LT(watch.largest(), kAllocationBound);
}

// The header is read field by field: a file cut anywhere before byte 400 fails on the field that
// holds the first missing byte.
TEST(HostileHeader, CutAtEveryByteNamesTheFirstIncompleteField) {
  static constexpr const char* kFields[] = {
      "magic",     "block_size", "file_size",     "dataset",        "subset",
      "free_head", "free_tail",  "free_count",    "root_offset",    "new_lru",
      "old_lru",   "use_lru",    "master_map_id", "engine_version", "game_version"};
  RawArchive archive(1024);
  archive.header().root_offset = 0;
  const Bytes full = archive.finish();
  for (std::size_t length = 0; length < kHeaderOffset + kHeaderSize; ++length) {
    SCOPED_TRACE(length);
    const std::size_t missing = length < kHeaderOffset ? 0 : length - kHeaderOffset;
    std::string field;
    IoError io = IoError::unexpected_eof();
    if (missing < 60) {
      field = kFields[missing / 4];
    } else if (missing < 76) {
      field = "version_string";
      io = IoError::not_enough_bytes();
    } else {
      field = "version_minor";
    }
    auto result = open_image(Bytes(full.begin(), full.begin() + static_cast<long>(length)));
    ASSERT_FALSE(result);
    const auto* bin = result.error().get_if<DatError::BinRead>();
    ASSERT_NE(bin, nullptr) << result.error().debug();
    EXPECT_EQ(bin->error.io(), io);
    ASSERT_EQ(bin->error.context().size(), 1u);
    EXPECT_EQ(bin->error.context()[0].message, "While parsing field '" + field + "' in DatHeader");
  }
  EXPECT_TRUE(open_image(full));
}

}  // namespace
}  // namespace tarnwick_dat
