// Loading the directory tree: which nodes and entries are read, in which order, how hostile
// trees (bad entry counts, cycles, shared or overlapping nodes, great depth) end, and that nodes
// however they lie in the file load as a node-by-node walk loads them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <archive_fixture.hpp>
#include <directory_reference.hpp>
#include <fstream>
#include <set>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <vector>

namespace tarnwick_dat {
namespace {

using builder::NodeSpec;
using builder::RawArchive;
using test::TempArchive;

// Nodes fit one block, so a node's byte k sits at offset + 4 + k.
constexpr std::uint32_t kBlockSize = 2048;

// The third field is derived from id, so comparing a whole entry, as `at(5) == entry(5)` does,
// also notices fields taken from a neighbouring entry.
DatFileEntry entry(std::uint32_t id, std::uint32_t flags = 0) {
  return DatFileEntry{flags, id, 0x10000 + id, 7, 8, 9};
}

// entry_count follows the list here, but a test may overwrite it afterwards to make the two
// disagree. It also decides how many branches the loader visits: a node with one entry has
// branches 0 and 1 visited, so each child needs enough entries beside it. children may hold at
// most kMaxBranches offsets.
NodeSpec node(std::vector<DatFileEntry> entries, std::vector<std::uint32_t> children = {}) {
  NodeSpec made;
  made.entry_count = static_cast<std::uint32_t>(entries.size());
  made.entries = std::move(entries);
  for (std::size_t i = 0; i < children.size(); ++i) made.branches[i] = children[i];
  return made;
}

// The TempArchive ends with this call while the database lives on, so callers look only at the
// entries and errors that open() has already produced.
std::expected<DatDatabase, DatError> open_with_root(RawArchive& archive, std::uint32_t root) {
  archive.header().root_offset = root;
  TempArchive file(archive.finish());
  return file.open();
}

// The map key is checked against the id stored in the entry, so a test that compares only ids
// still notices entries filed under the wrong key.
std::set<std::uint32_t> ids_of(const DatDatabase& db) {
  std::set<std::uint32_t> ids;
  for (const auto& [id, value] : db.entries()) {
    EXPECT_EQ(id, value.id);
    ids.insert(id);
  }
  return ids;
}

std::set<std::uint32_t> id_range(std::uint32_t first, std::uint32_t count) {
  std::set<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < count; ++i) ids.insert(first + i);
  return ids;
}

std::vector<DatFileEntry> entries_from(std::uint32_t first, std::uint32_t count) {
  std::vector<DatFileEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) entries.push_back(entry(first + i));
  return entries;
}

// Tests compare whole errors, so the text must match exactly. The width of 10 includes the prefix:
// offset 1024 prints as 0x00000400.
DatError reached_twice(std::uint32_t offset) {
  return DatError::Corruption{
      fmt::format("directory node at offset {:#010x} is reached twice", offset)};
}

// A zero branch word 0 alone makes the node a leaf, even with every later word set. Following
// those words would add id 9999 or fail, because they all name the same node.
TEST(DirectoryTest, LeafReadsItsEntriesAndNoBranch) {
  RawArchive archive(kBlockSize);
  const std::uint32_t other = archive.write_node(node({entry(9999)}));
  NodeSpec root = node(entries_from(1, 61));
  for (std::uint32_t i = 1; i < kMaxBranches; ++i) root.branches[i] = other;  // word 0 stays 0
  auto db = open_with_root(archive, archive.write_node(root));
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(ids_of(*db), id_range(1, 61));
  EXPECT_EQ(db->entries().at(5), entry(5));
}

// A node with n entries has n + 1 children: count 0 visits only child 0, and count 61 visits
// children 0 to 61. The branches past the count name real nodes with ids of their own, so reading
// one too many shows up as an extra id.
TEST(DirectoryTest, InnerNodeVisitsChildrenZeroToEntryCount) {
  for (std::uint32_t count : {0u, 2u, 60u, 61u}) {
    SCOPED_TRACE("entry_count " + std::to_string(count));
    RawArchive archive(kBlockSize);
    std::vector<std::uint32_t> children;
    for (std::uint32_t j = 0; j < kMaxBranches; ++j) {
      children.push_back(archive.write_node(node({entry(j)})));
    }
    auto db =
        open_with_root(archive, archive.write_node(node(entries_from(1000, count), children)));
    ASSERT_TRUE(db) << db.error().debug();
    std::set<std::uint32_t> expected = id_range(1000, count);
    for (std::uint32_t j = 0; j <= count; ++j) expected.insert(j);
    EXPECT_EQ(ids_of(*db), expected);
  }
}

TEST(DirectoryTest, ZeroChildIsSkippedAndLaterChildrenStillVisited) {
  RawArchive archive(kBlockSize);
  const std::uint32_t a = archive.write_node(node({entry(10)}));
  const std::uint32_t c = archive.write_node(node({entry(30)}));
  const std::uint32_t d = archive.write_node(node({entry(40)}));
  // Three entries are needed to bring branch 3, the one holding d, into the visited range 0 to 3.
  auto db = open_with_root(archive, archive.write_node(node(entries_from(1, 3), {a, 0, c, d})));
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(ids_of(*db), (std::set<std::uint32_t>{1, 2, 3, 10, 30, 40}));
}

TEST(DirectoryTest, DuplicateIdKeepsTheEntryReadLastInPreOrder) {
  // Pre-order: root, child 0, child 0's child, child 1. A breadth-first walk would read the
  // grandchild last instead.
  RawArchive archive(kBlockSize);
  const std::uint32_t grandchild = archive.write_node(node({entry(7, 10)}));
  const std::uint32_t child0 = archive.write_node(node({entry(5, 2)}, {grandchild}));
  const std::uint32_t child1 = archive.write_node(node({entry(7, 20)}));
  auto db = open_with_root(archive, archive.write_node(node({entry(5, 1)}, {child0, child1})));
  ASSERT_TRUE(db) << db.error().debug();
  // Four entries are read, but they share the ids 5 and 7, so two remain.
  EXPECT_EQ(db->entries().size(), 2u);
  EXPECT_EQ(db->entries().at(5).bit_flags, 2u);   // the child's entry beats its parent's
  EXPECT_EQ(db->entries().at(7).bit_flags, 20u);  // the later sibling beats the grandchild
}

// A node has room for 61 entries, so the 62nd starts just past its end and its first field,
// bit_flags, is the one that fails. Larger counts must stop at that same entry, although the block
// itself has bytes left after the node.
TEST(DirectoryTest, EntryCountBeyondTheNodeFailsOnBitFlags) {
  DecodeError expected = DecodeError::unexpected_eof();
  expected.add_context(test::field_context("bit_flags", "DatFileEntry"));
  for (std::uint32_t count : {62u, 63u, 0xFFFFFFFFu}) {
    SCOPED_TRACE("entry_count " + std::to_string(count));
    RawArchive archive(kBlockSize);
    NodeSpec bad = node(entries_from(1, 61));
    bad.entry_count = count;
    const std::uint32_t child = archive.write_node(bad);
    auto db = open_with_root(archive, archive.write_node(node({entry(100)}, {child})));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), DatError(DatError::BinRead{expected}));
  }
  // This looks at the hand-built context, not the one from the load: it must carry a nonzero
  // source line.
  EXPECT_NE(expected.context()[0].line, 0u);
}

TEST(DirectoryTest, FirstErrorInPreOrderEndsTheLoad) {
  NodeSpec bad = node(entries_from(1, 61));
  bad.entry_count = 62;
  const std::uint32_t past_end = 0x7FFFFFF0;
  {
    RawArchive archive(kBlockSize);
    // The bad node is a grandchild. Depth-first order meets it before the root's second branch,
    // while a level-by-level walk would report past_end first.
    const std::uint32_t bad_child =
        archive.write_node(node({entry(50)}, {archive.write_node(bad)}));
    auto db =
        open_with_root(archive, archive.write_node(node({entry(100)}, {bad_child, past_end})));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), DatError::Kind::BinRead);
  }
  {
    RawArchive archive(kBlockSize);
    const std::uint32_t bad_child = archive.write_node(bad);
    // With the branches swapped, the unreadable offset comes first and the error changes from
    // BinRead to Io.
    auto db =
        open_with_root(archive, archive.write_node(node({entry(100)}, {past_end, bad_child})));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), DatError(DatError::Io{IoError::unexpected_eof()}));
  }
}

TEST(DirectoryTest, NodeReachedTwiceIsCorruption) {
  {  // a node that is its own child
    RawArchive archive(kBlockSize);
    // A node's offset is known only once it is written, so the child word 1 is a placeholder that
    // the patch replaces.
    const std::uint32_t root = archive.write_node(node({entry(1)}, {1}));
    archive.patch_u32(test::node_byte(root, 0), root);
    auto db = open_with_root(archive, root);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), reached_twice(root));
  }
  {  // a child that points back at its parent
    RawArchive archive(kBlockSize);
    const std::uint32_t child = archive.write_node(node({entry(2)}, {1}));
    const std::uint32_t root = archive.write_node(node({entry(1)}, {child}));
    archive.patch_u32(test::node_byte(child, 0), root);
    auto db = open_with_root(archive, root);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), reached_twice(root));
  }
  {  // the same child under two branch words
    RawArchive archive(kBlockSize);
    const std::uint32_t child = archive.write_node(node({entry(2)}));
    auto db = open_with_root(archive, archive.write_node(node({entry(1)}, {child, child})));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), reached_twice(child));
  }
  {  // a subtree shared by two parents
    RawArchive archive(kBlockSize);
    const std::uint32_t shared = archive.write_node(node({entry(3)}));
    const std::uint32_t left = archive.write_node(node({entry(2)}, {shared}));
    // The left subtree is finished before right names the shared node, so offsets must be
    // remembered for the whole walk. Checking only the ancestors of the current node would miss
    // this.
    const std::uint32_t right = archive.write_node(node({entry(4)}, {shared}));
    auto db = open_with_root(archive, archive.write_node(node({entry(1)}, {left, right})));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), reached_twice(shared));
  }
}

TEST(DirectoryTest, DoublyLinkedLevelsFailFast) {
  // 30 levels, each pointing twice at the next: read naively that is 2^31 node reads.
  RawArchive archive(kBlockSize);
  std::uint32_t below = archive.write_node(node({entry(30)}));
  const std::uint32_t bottom = below;
  // The loop runs from level 29 down to 0, so below ends up as the top node.
  for (std::uint32_t level = 30; level-- > 0;) {
    below = archive.write_node(node({entry(level)}, {below, below}));
  }
  auto db = open_with_root(archive, below);
  ASSERT_FALSE(db);
  // The walk first follows branch 0 down to the bottom; the first repeat is then branch 1 of the
  // level just above it.
  EXPECT_EQ(db.error(), reached_twice(bottom));
}

TEST(DirectoryTest, OverlappingNodesBeyondTheArchiveSizeAreCorruption) {
  // Block size 8 (payload 4): every node's chain starts with its own block, whose payload is its
  // branch word 0 naming the next node, then joins one shared tail of 428 zero blocks. A thousand
  // nodes thus fit in a few kilobytes, far fewer than a thousand nodes' 1716 bytes.
  constexpr std::uint32_t kNodes = 1000;
  // A node's own block supplies 4 bytes and the tail the other 1712, at 4 per block: 428 blocks.
  constexpr std::uint32_t kTailBlocks = (kNodeSize - 4) / 4;
  RawArchive archive(8);
  const std::uint32_t tail = static_cast<std::uint32_t>(archive.size());
  for (std::uint32_t i = 0; i < kTailBlocks; ++i) {
    const std::uint32_t next = i + 1 < kTailBlocks ? tail + 8 * (i + 1) : 0;
    // Only the two low bytes of next are written, so tail offsets must stay below 65536.
    archive.append_raw(Bytes{static_cast<std::uint8_t>(next), static_cast<std::uint8_t>(next >> 8),
                             0, 0, 0, 0, 0, 0});
  }
  const std::uint32_t first = static_cast<std::uint32_t>(archive.size());
  // These words lie at and beyond the size just taken, so the loop relies on patch_u32 extending
  // the archive. The zero tail gives every node an entry count of 0, leaving branch 0 as its only
  // child.
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    const std::uint32_t at = first + 8 * i;
    archive.patch_u32(at, tail);
    archive.patch_u32(at + 4, i + 1 < kNodes ? at + 8 : 0);
  }
  auto db = open_with_root(archive, first);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DatError::Kind::Corruption) << db.error().debug();
  // All node offsets differ, so the reached-twice check cannot end this load; the message shows
  // that the limit on the number of nodes did.
  EXPECT_NE(db.error().debug().find("more nodes than an archive of"), std::string::npos);
}

// The walk must not need a call frame per level, or this depth could exhaust the stack. The file
// takes 1024 + 100000 * 1720 bytes, about 172 MB, and is written node by node instead of being
// assembled in memory.
TEST(DirectoryTest, HundredThousandLevelsLoad) {
  // One node per level, each a single block naming the next level in branch word 0.
  constexpr std::uint32_t kLevels = 100000;
  constexpr std::uint32_t kNodeBlock = kNodeSize + 4;
  constexpr std::uint32_t kFirst = 1024;
  TempArchive file;
  {
    // The inner scope closes the stream, which flushes it, before the file is opened for reading.
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    // The nodes are written straight after this head, so it must be exactly kFirst bytes long for
    // level 0 to sit at root_offset.
    RawArchive lead(kNodeBlock, kFirst);
    lead.header().root_offset = kFirst;
    const Bytes head = lead.finish();
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    // The first 4 bytes stay 0 for every level, which marks each block as the last of its chain;
    // only the node bytes after them are replaced.
    Bytes block(kNodeBlock, 0);
    for (std::uint32_t level = 0; level < kLevels; ++level) {
      // Level 0 names 1024 + 1720 = 2744; the last level names 0 and so is a leaf.
      const std::uint32_t next = level + 1 < kLevels ? kFirst + (level + 1) * kNodeBlock : 0;
      const Bytes encoded = builder::encode_node(node({entry(level)}, {next}));
      std::copy(encoded.begin(), encoded.end(), block.begin() + 4);
      out.write(reinterpret_cast<const char*>(block.data()), kNodeBlock);
    }
    ASSERT_TRUE(out.good());
  }
  auto db = file.open();
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(db->entries().size(), kLevels);
  // The deepest entry proves that the walk reached the end with its data intact.
  EXPECT_EQ(db->entries().at(kLevels - 1), entry(kLevels - 1));
}

// The directory of `image` as open loads it, beside the node-by-node walk of the same file.
void expect_loads_as_the_walk(const Bytes& image, std::size_t expected_entries) {
  TempArchive file(image);
  auto db = file.open();
  ASSERT_TRUE(db) << db.error().debug();
  auto unloaded = DatDatabase::open(file.path(), OpenOptions{.load_directory = false});
  ASSERT_TRUE(unloaded);
  const auto walked = test::reference_directory(*unloaded);
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->size(), expected_entries);
  EXPECT_EQ(test::loaded_directory(*db), *walked);
}

// Nodes that lie close together are read through one window: many nodes side by side (more
// than a window holds), chains whose blocks jump about, nodes of one block and of hundreds, a
// last block of one byte, blocks larger than the window, a deep tree that goes up and down the
// file.
TEST(DirectoryTest, EveryLayoutOfTheNodesLoadsWhatANodeByNodeWalkLoads) {
  struct Case {
    const char* name;
    std::uint32_t block_size;
    std::uint32_t files;
    std::uint32_t per_node;
    builder::Layout layout;
  };
  const std::vector<Case> cases = {
      {"side by side", 1024, 6000, kMaxEntries, builder::Layout::Contiguous},
      {"blocks jump about", 1024, 6000, kMaxEntries, builder::Layout::Scattered},
      {"deep tree", 1024, 2000, 2, builder::Layout::Contiguous},
      {"429 blocks a node", 8, 400, kMaxEntries, builder::Layout::Contiguous},
      {"429 blocks a node, jumping", 8, 400, kMaxEntries, builder::Layout::Scattered},
      {"one block a node", kNodeSize + 4, 2000, kMaxEntries, builder::Layout::Contiguous},
      {"a last block of one byte", kNodeSize + 3, 2000, kMaxEntries, builder::Layout::Scattered},
      {"blocks larger than the window", 70000, 200, kMaxEntries, builder::Layout::Contiguous},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<builder::FileSpec> files(c.files);
    for (std::uint32_t i = 0; i < c.files; ++i) {
      files[i].id = 0x06000000u + 3 * i;
      files[i].data = Bytes(i % 7, static_cast<std::uint8_t>(i));
    }
    builder::ArchiveOptions options;
    options.block_size = c.block_size;
    options.max_entries_per_node = c.per_node;
    options.layout = c.layout;
    expect_loads_as_the_walk(builder::build_archive(files, options), c.files);
  }
}

// Nodes with file data between them: next to each other, close but not adjacent (inside one
// window, most of it not nodes), and farther apart than a window, with the walk going out to a
// parent and back between the leaves; the leaves read in the order they lie, and in the other.
TEST(DirectoryTest, NodesApartLoadAsTheyLie) {
  for (const bool down : {false, true}) {
    for (const std::uint32_t gap : {0u, 3000u, 100000u}) {
      SCOPED_TRACE(std::string(down ? "down" : "up") + " the file, gap " + std::to_string(gap));
      RawArchive archive(1024);
      std::vector<std::uint32_t> leaves(40);
      for (std::uint32_t k = 0; k < 40; ++k) {
        const std::uint32_t leaf = down ? 39 - k : k;
        leaves[leaf] = archive.write_node(node(entries_from(1000 * (leaf + 1), 30)));
        if (gap != 0) archive.append_raw(Bytes(gap, 0xAB));
      }
      // Two levels above: inner nodes of 20 leaves each, written after their leaves.
      std::vector<std::uint32_t> inner;
      for (std::uint32_t i = 0; i < 2; ++i) {
        std::vector<std::uint32_t> children(leaves.begin() + 20 * i, leaves.begin() + 20 * i + 20);
        inner.push_back(archive.write_node(node(entries_from(50000 + 100 * i, 19), children)));
        if (gap != 0) archive.append_raw(Bytes(gap, 0xCD));
      }
      archive.header().root_offset = archive.write_node(node({entry(90000)}, inner));
      expect_loads_as_the_walk(archive.finish(), 40 * 30 + 2 * 19 + 1);
    }
  }
}

// Where a node's chain leaves what the window holds, the node's own read goes on from there:
// a second block far away is read, one past the end of the file is the end-of-data error.
TEST(DirectoryTest, ANodeLeavingTheWindowIsReadOnByItsOwnRead) {
  {  // the second block 200 KiB after the first, past any window
    RawArchive archive(1024);
    const Bytes leaf = builder::encode_node(node(entries_from(1, kMaxEntries)));
    const std::uint32_t gap = 200u << 10;
    const std::uint32_t first = static_cast<std::uint32_t>(archive.size());
    Bytes block(1024, 0);
    builder::store_u32(block, 0, first + 1024 + gap);
    std::copy(leaf.begin(), leaf.begin() + 1020, block.begin() + 4);
    archive.append_raw(block);
    archive.append_raw(Bytes(gap, 0xEE));
    Bytes last(1024, 0);
    std::copy(leaf.begin() + 1020, leaf.end(), last.begin() + 4);
    archive.append_raw(last);
    archive.header().root_offset = archive.write_node(node({entry(100)}, {first}));
    expect_loads_as_the_walk(archive.finish(), kMaxEntries + 1);
  }
  const DatError end_of_data = DatError(DatError::Io{IoError::unexpected_eof()});
  {  // the last node's second block cut off by the end of the file
    RawArchive archive(1024);
    const std::uint32_t root = archive.write_node(node({entry(100)}, {1}));
    const std::uint32_t leaf = archive.write_node(node(entries_from(1, 50)));
    archive.patch_u32(test::node_byte(root, 0), leaf);
    archive.header().root_offset = root;
    Bytes image = archive.finish();
    image.resize(leaf + 1024 + 100);
    TempArchive file(image);
    auto db = file.open();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), end_of_data);
  }
  {  // a chain that loops on one block would gather a node inside a file smaller than one
    RawArchive archive(64);
    const std::uint32_t block = archive.append_raw(Bytes(64, 0));
    archive.patch_u32(block, block);
    archive.header().root_offset = block;
    const Bytes image = archive.finish();
    ASSERT_LT(image.size(), kNodeSize);
    TempArchive file(image);
    auto db = file.open();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), end_of_data);
  }
}

}  // namespace
}  // namespace tarnwick_dat
