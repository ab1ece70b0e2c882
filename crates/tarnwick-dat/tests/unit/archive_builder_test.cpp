// The archive builder's own layouts: node and header bytes, directory shape, chains, the
// streaming writer's errors.
#include <gtest/gtest.h>

#include <archive_fixture.hpp>
#include <functional>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/format.hpp>
#include <vector>

namespace tarnwick_dat {
namespace {

using builder::NodeSpec;
using test::TempArchive;

// Checks the builder's output in two ways: by reading words at the offsets the format constants
// name, and by opening the image as a `DatDatabase` and reading it back. `word_at` serves both,
// picking fields out of encoded nodes and headers and following the links of trees and chains. The
// directory test builds archives of several sizes and hands each non-empty tree to `check_tree`,
// which recurses from the root and gathers the ids for comparison with a sorted list.
std::uint32_t word_at(const Bytes& bytes, std::size_t at) { return coding::load_u32(bytes, at); }

TEST(BuilderTest, NodeLayout) {
  NodeSpec node;
  node.branches[0] = 0x11111111;
  node.branches[61] = 0x22222222;
  node.entry_count = 99;  // written as given
  // Seventy entries are more than the 61 a node has room for, so the size check below also covers
  // the surplus. Each field starts from its own hundred, so a swapped field shows up as a wrong
  // value.
  for (std::uint32_t i = 0; i < 70; ++i)
    node.entries.push_back({i, 100 + i, 200 + i, 300 + i, 400 + i, 500 + i});
  const Bytes bytes = builder::encode_node(node);
  ASSERT_EQ(bytes.size(), kNodeSize);
  EXPECT_EQ(word_at(bytes, kBranchesOffset), 0x11111111u);
  EXPECT_EQ(word_at(bytes, kBranchesOffset + 61 * 4), 0x22222222u);
  EXPECT_EQ(word_at(bytes, kEntryCountOffset), 99u);
  // The first and the last slot of the node; entry 60 must hold id 160 and version 560.
  for (std::uint32_t i : {0u, 60u}) {
    const std::size_t at = kEntriesOffset + i * kEntrySize;
    EXPECT_EQ(word_at(bytes, at + entry_field::kBitFlags), i);
    EXPECT_EQ(word_at(bytes, at + entry_field::kId), 100 + i);
    EXPECT_EQ(word_at(bytes, at + entry_field::kVersion), 500 + i);
  }
}

TEST(BuilderTest, HeaderLayoutPadsOrCutsTheVersionString) {
  DatHeader header;
  header.magic = 1;
  header.root_offset = 9;
  header.version_minor = 17;
  header.version_string = {'a', 'b'};
  Bytes bytes = builder::encode_header(header);
  ASSERT_EQ(bytes.size(), kHeaderSize);
  EXPECT_EQ(word_at(bytes, header_field::kMagic), 1u);
  EXPECT_EQ(word_at(bytes, header_field::kRootOffset), 9u);
  EXPECT_EQ(word_at(bytes, header_field::kVersionMinor), 17u);
  EXPECT_EQ(Bytes(bytes.begin() + header_field::kVersionString,
                  bytes.begin() + header_field::kVersionString + kVersionStringSize),
            (Bytes{'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Twenty bytes exceed the field's sixteen; the header must keep its size and its minor version.
  header.version_string = Bytes(20, 'x');
  bytes = builder::encode_header(header);
  ASSERT_EQ(bytes.size(), kHeaderSize);
  EXPECT_EQ(word_at(bytes, header_field::kVersionMinor), 17u);
}

// Reads the directory tree back node by node through the library and checks its shape: ids in
// order when read in order, at most `max_entries` per node, child 0 present in every inner node.
void check_tree(const DatDatabase& db, std::uint32_t offset, std::uint32_t max_entries,
                std::vector<std::uint32_t>& in_order, int depth, int& max_depth) {
  auto bytes = db.read_file_data(offset, kNodeSize);
  ASSERT_TRUE(bytes) << bytes.error().debug();
  const std::uint32_t count = word_at(*bytes, kEntryCountOffset);
  // Stops before a bad count drives the loop below. A fatal assertion returns from this call only,
  // so the calling level carries on with its other children.
  ASSERT_LE(count, max_entries);
  max_depth = std::max(max_depth, depth);
  const bool leaf = word_at(*bytes, kBranchesOffset) == 0;
  // A node with n entries has up to n + 1 children. Visiting child i before entry i, and the last
  // child after the last entry, yields the ids in ascending order if the tree is sorted.
  for (std::uint32_t i = 0; i <= count; ++i) {
    const std::uint32_t child = word_at(*bytes, kBranchesOffset + 4 * i);
    // A missing child in an inner node is passed over here; ids lost that way show up when the
    // caller compares `in_order`.
    if (!leaf && child != 0) check_tree(db, child, max_entries, in_order, depth + 1, max_depth);
    if (i < count)
      in_order.push_back(word_at(*bytes, kEntriesOffset + i * kEntrySize + entry_field::kId));
  }
  if (leaf) {
    for (std::uint32_t i = 1; i < kMaxBranches; ++i)
      EXPECT_EQ(word_at(*bytes, kBranchesOffset + 4 * i), 0u);
  }
}

TEST(BuilderTest, DirectoryIsASortedBalancedTree) {
  struct Case {
    std::size_t files;
    std::uint32_t max_entries;
    int max_depth;
  };
  // Depth bounds: a full tree of d levels with m entries per node holds (m + 1)^d - 1 ids.
  const Case cases[] = {{0, 61, 0},    {1, 61, 1},  {61, 61, 1}, {62, 61, 2}, {3843, 61, 2},
                        {3844, 61, 3}, {100, 1, 7}, {500, 3, 5}, {1000, 2, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE("files " + std::to_string(c.files) + ", max entries " +
                 std::to_string(c.max_entries));
    std::vector<builder::FileSpec> files(c.files);
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < c.files; ++i) {
      // The modulus is prime and the indices stay far below it, so the ids are distinct: 0, 427799
      // and so on. A repeated id would hide a file and upset the entry count.
      files[i].id = static_cast<std::uint32_t>((i * 2654435761u) % 1000003);  // unsorted
      ids.push_back(files[i].id);
    }
    std::sort(ids.begin(), ids.end());
    builder::ArchiveOptions options;
    options.block_size = 256;
    options.max_entries_per_node = c.max_entries;
    TempArchive file(builder::build_archive(files, options));
    auto db = file.open();
    ASSERT_TRUE(db) << db.error().debug();
    EXPECT_EQ(db->entries().size(), c.files);
    std::vector<std::uint32_t> in_order;
    int depth = 0;
    // A root offset of 0 means no directory, as with zero files; depth then stays 0 and `in_order`
    // empty.
    if (db->header().root_offset != 0) {
      check_tree(*db, db->header().root_offset, c.max_entries, in_order, 1, depth);
    }
    EXPECT_EQ(in_order, ids);
    // For 100 files at one entry per node, six levels hold only 63 ids and seven hold 127, so 7 is
    // the limit.
    EXPECT_LE(depth, c.max_depth);
  }
}

TEST(BuilderTest, ScatteredChainsShuffleTheirBlocks) {
  builder::RawArchive archive(64);
  std::mt19937_64 rng(3);
  // A 64-byte block carries 60 bytes after its 4-byte link, so this fills exactly fifty blocks.
  Bytes data(60 * 50);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  const std::uint32_t first = archive.write_chain(data, builder::Layout::Scattered, &rng);
  const Bytes image = archive.finish();
  int adjacent = 0;
  std::uint32_t position = first;
  // Fifty blocks have 49 links between them; the word at the start of each block is the offset of
  // the next.
  for (int block = 0; block < 49; ++block) {
    const std::uint32_t next = word_at(image, position);
    ASSERT_NE(next, 0u);
    adjacent += next == position + 64;
    position = next;
  }
  EXPECT_EQ(word_at(image, position), 0u);
  // Blocks laid front to back would give 49 here, whereas a random order gives about one on
  // average.
  EXPECT_LT(adjacent, 10);
  TempArchive file(image);
  auto db = file.open();
  ASSERT_TRUE(db);
  // Reading through the library must follow the shuffled links and restore the original byte
  // order.
  EXPECT_EQ(db->read_file_data(first, static_cast<std::uint32_t>(data.size())), data);
}

TEST(BuilderTest, FileWriterReportsMisuse) {
  EXPECT_FALSE(builder::ArchiveFileWriter::create("/nonexistent-dir/out.dat"));
  TempArchive file;
  auto writer = builder::ArchiveFileWriter::create(file.path());
  ASSERT_TRUE(writer) << writer.error();
  // Finishing closes the writer to further use: both a later `add` and a second `finish` must
  // return errors.
  ASSERT_TRUE(writer->finish());
  EXPECT_FALSE(writer->add(builder::FileSpec{}));
  EXPECT_FALSE(writer->finish());
  auto db = file.open();
  ASSERT_TRUE(db) << db.error().debug();
  // The refused calls must leave the finished file intact, still opening as an archive without
  // entries.
  EXPECT_TRUE(db->entries().empty());
}

}  // namespace
}  // namespace tarnwick_dat
