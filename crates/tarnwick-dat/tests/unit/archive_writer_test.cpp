// The archive writer: new archives, edits in place checked against a model, and every state a
// crash can leave an edit in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <archive_fixture.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sample_data.hpp>
#include <set>
#include <string>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/check.hpp>
#include <tarnwick_dat/paths.hpp>
#include <tarnwick_dat/writer.hpp>
#include <writer_support.hpp>

#include "platform.hpp"

namespace tarnwick_dat {
namespace {

using test::differences;
using test::Model;
using test::TempArchive;
using test::verify;

// Content of a given size: text-like when `text` (compresses well), else noise.
Bytes content_of(std::mt19937_64& rng, std::size_t size, bool text) {
  Bytes bytes(size);
  static constexpr char kWords[] = "moor fen tarn wick dale scar beck gill holm ";
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = text ? static_cast<std::uint8_t>(kWords[(i * 7 + rng() % 3) % (sizeof kWords - 1)])
                    : static_cast<std::uint8_t>(rng());
  }
  return bytes;
}

// Sizes that meet the block boundaries: nothing, a byte, a payload less one, one, one more, and
// a few blocks.
std::size_t size_of(std::mt19937_64& rng, std::uint32_t block_size) {
  const std::size_t payload = block_size - 4;
  const std::size_t sizes[] = {0,
                               1,
                               payload - 1,
                               payload,
                               payload + 1,
                               3 * payload + 7,
                               static_cast<std::size_t>(rng() % (8 * payload))};
  return sizes[rng() % std::size(sizes)];
}

// Writes `model` as a new archive through ArchiveCreator.
void create(const std::filesystem::path& path, const Model& model, const CreateOptions& options,
            bool compress) {
  std::filesystem::remove(path);
  auto created = platform::create_new(path);
  ASSERT_TRUE(created) << created.error().text();
  const NativeHandle handle = *created;
  FileTarget target(handle);
  auto creator = ArchiveCreator::start(target, options);
  ASSERT_TRUE(creator) << creator.error().message;
  for (const auto& [id, content] : model) {
    DatFileEntry words{.id = id};
    std::optional<Bytes> packed = compress ? smaller_compressed(content) : std::nullopt;
    if (packed) words.bit_flags = kCompressedFlag;
    ASSERT_TRUE(creator->add(words, packed ? ByteView(*packed) : ByteView(content)));
  }
  auto summary = creator->finish();
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->files, model.size());
  platform::close(handle);
}

// 100 files under a directory of three entries a node, in 4 KiB blocks: a tree deep enough that an
// edit's path and a freed chain's neighbours span several levels. Returns what it wrote.
constexpr std::uint32_t kDeepBlock = 4096;
Model create_deep(const std::filesystem::path& path, std::mt19937_64& rng) {
  Model model;
  for (std::uint32_t i = 0; i < 100; ++i) model[0x03000000u + i * 4] = content_of(rng, 50, true);
  create(path, model, {.block_size = kDeepBlock, .max_entries_per_node = 3}, false);
  return model;
}

// An id of no Region: random bytes would not decode as one.
std::uint32_t file_id(std::uint64_t random) {
  const auto id = static_cast<std::uint32_t>(random);
  return is_region_id(id) ? id ^ 0x01000000u : id;
}

// The archive holds `model`, its directory is a B-tree in id order, and verify finds nothing
// wrong and no more space unowned than `unowned` (the lead-in before the first block of an
// archive the writer made; a builder's archive also leaves the block of each empty file).
void expect_clean(const std::filesystem::path& path, const Model& model,
                  std::uint64_t unowned = test::kLeadIn) {
  EXPECT_EQ(differences(path, model), "");
  auto db = DatDatabase::open(path);
  ASSERT_TRUE(db);
  auto ids = test::tree_ids(*db);
  ASSERT_TRUE(ids) << ids.error();
  std::vector<std::uint32_t> expected;
  for (const auto& [id, content] : model) expected.push_back(id);
  EXPECT_EQ(*ids, expected);
  const check::Report report = verify(path);
  EXPECT_TRUE(report.ok()) << test::problems(report);
  EXPECT_EQ(report.unowned_bytes, unowned);
  EXPECT_EQ(report.tail_bytes, 0u);
}

TEST(ArchiveCreatorTest, NewArchivesOfSeveralShapesReadBackAndVerifyClean) {
  struct Case {
    std::uint32_t block_size;
    std::size_t files;
    std::uint32_t per_node;
    bool compress;
  };
  const Case cases[] = {{1024, 0, 61, false},   {1024, 1, 61, false}, {64, 200, 61, true},
                        {256, 4000, 61, false}, {8, 30, 3, false},    {4096, 61, 61, true},
                        {1024, 62, 61, false},  {100, 500, 2, true}};
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE("block size " + std::to_string(c.block_size) + ", files " +
                 std::to_string(c.files));
    Model model;
    while (model.size() < c.files) {
      model[file_id(rng())] = content_of(rng, size_of(rng, c.block_size), rng() % 2);
    }
    TempArchive file;
    create(file.path(), model,
           CreateOptions{.block_size = c.block_size, .max_entries_per_node = c.per_node},
           c.compress);
    expect_clean(file.path(), model);
  }
}

TEST(ArchiveCreatorTest, RefusesTwoFilesForOneIdAndBlockSizesWithoutRoom) {
  test::RecordingTarget target;
  auto creator = ArchiveCreator::start(target);
  ASSERT_TRUE(creator);
  ASSERT_TRUE(creator->add({.id = 7}, Bytes{1, 2, 3}));
  auto twice = creator->add({.id = 7}, Bytes{4});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, WriteError::Kind::DuplicateId);
  EXPECT_EQ(twice.error().message, "two files for id 0x00000007");

  for (std::uint32_t size : {0u, 4u, 7u, kMaxBlockSize + 1}) {
    auto refused = ArchiveCreator::start(target, {.block_size = size});
    ASSERT_FALSE(refused) << size;
    EXPECT_EQ(refused.error().kind, WriteError::Kind::Unusable);
  }
}

// ---- edits checked against a model
// ---------------------------------------------------------------

// Random puts (new and replacing), removals and commits of several changes at once, each commit
// read back whole, its directory a B-tree, verify clean with no space lost.
void run_model(const std::filesystem::path& path, Model model, std::uint32_t block_size,
               std::mt19937_64& rng, int steps) {
  const std::uint64_t unowned = verify(path).unowned_bytes;
  std::vector<std::uint32_t> pool;  // ids drawn from a small pool, so that replacing is common
  for (int i = 0; i < 400; ++i) pool.push_back(0x06000000u + static_cast<std::uint32_t>(i) * 3);
  for (const auto& [id, content] : model) pool.push_back(id);
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    auto editor = ArchiveEditor::open(path, test::edit_options());
    ASSERT_TRUE(editor) << editor.error().message;
    const int changes = 1 + static_cast<int>(rng() % (step % 7 == 0 ? 120 : 6));
    for (int c = 0; c < changes; ++c) {
      const std::uint32_t id = pool[rng() % pool.size()];
      if (rng() % 3 == 0) {
        EXPECT_EQ(editor->remove(id), model.erase(id) == 1);
      } else {
        Bytes content = content_of(rng, size_of(rng, block_size), rng() % 2);
        ASSERT_TRUE(editor->put(id, content, {.compress = rng() % 2 == 0}));
        model[id] = std::move(content);
      }
      ASSERT_EQ(editor->size(), model.size());
    }
    auto committed = editor->commit();
    ASSERT_TRUE(committed) << committed.error().message;
    EXPECT_EQ(committed->lost_bytes, 0u);
    expect_clean(path, model, unowned);
    if (testing::Test::HasFailure()) return;
  }
}

TEST(ArchiveEditorTest, RandomEditsMatchAModel) {
  std::mt19937_64 rng(5);
  for (std::uint32_t block_size : {1024u, 64u, 4096u}) {
    SCOPED_TRACE("block size " + std::to_string(block_size));
    TempArchive file;
    Model model;
    create(file.path(), model, {.block_size = block_size}, false);
    run_model(file.path(), model, block_size, rng, 40);
  }
}

TEST(ArchiveEditorTest, EditsBuilderArchivesOfOtherShapes) {
  // Deep trees of few entries a node, scattered chains, a directory with a missing child (one
  // entry a node): the editor keeps what is a B-tree and rewrites what is not.
  std::mt19937_64 rng(9);
  struct Case {
    std::uint32_t per_node;
    builder::Layout layout;
  };
  for (const Case c : {Case{3, builder::Layout::Scattered}, Case{12, builder::Layout::Contiguous},
                       Case{1, builder::Layout::Contiguous}}) {
    SCOPED_TRACE("entries per node " + std::to_string(c.per_node));
    std::vector<builder::FileSpec> files;
    Model model;
    for (std::uint32_t i = 0; i < 150; ++i) {
      const std::uint32_t id = 0x0E000000u + i * 5;
      files.push_back(
          {.id = id, .data = content_of(rng, size_of(rng, 256), true), .compress = i % 3 == 0});
      model[id] = files.back().data;
    }
    builder::ArchiveOptions options;
    options.block_size = 256;
    options.max_entries_per_node = c.per_node;
    options.layout = c.layout;
    TempArchive file(builder::build_archive(files, options));
    run_model(file.path(), model, 256, rng, 12);
  }
}

TEST(ArchiveEditorTest, RemovingEverythingLeavesAnEmptyDirectory) {
  std::mt19937_64 rng(3);
  Model model;
  for (std::uint32_t id = 1; id <= 200; ++id) model[id] = content_of(rng, 300, false);
  TempArchive file;
  create(file.path(), model, {}, false);
  auto editor = ArchiveEditor::open(file.path(), test::edit_options());
  ASSERT_TRUE(editor);
  for (std::uint32_t id = 1; id <= 200; ++id) ASSERT_TRUE(editor->remove(id));
  EXPECT_FALSE(editor->remove(1));
  auto summary = editor->commit();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->removed, 200u);
  auto db = DatDatabase::open(file.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->entries().size(), 0u);
  // The root stays, empty; every other block is free now.
  const check::Report report = verify(file.path());
  EXPECT_TRUE(report.ok()) << test::problems(report);
  EXPECT_EQ(report.nodes, 1u);
  EXPECT_EQ(report.owned_bytes, 2 * 1024u);
  EXPECT_EQ(report.unowned_bytes, test::kLeadIn);
  EXPECT_EQ(report.free_blocks, db->header().free_count);
}

TEST(ArchiveEditorTest, ALargeDirectoryGrowsAndShrinksAsABTree) {
  // Enough ids for three levels: splits and merges of inner nodes, the root splitting and going.
  std::mt19937_64 rng(21);
  TempArchive file;
  Model model;
  create(file.path(), model, {.block_size = 64}, false);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 9000; ++i) ids.push_back(0x0A000000u + i * 7);
  std::shuffle(ids.begin(), ids.end(), rng);
  for (std::size_t from = 0; from < ids.size(); from += 1500) {
    auto editor = ArchiveEditor::open(file.path(), test::edit_options());
    ASSERT_TRUE(editor);
    for (std::size_t i = from; i < std::min(ids.size(), from + 1500); ++i) {
      Bytes content = content_of(rng, rng() % 12, false);
      ASSERT_TRUE(editor->put(ids[i], content));
      model[ids[i]] = std::move(content);
    }
    ASSERT_TRUE(editor->commit());
    expect_clean(file.path(), model);
  }
  std::shuffle(ids.begin(), ids.end(), rng);
  for (std::size_t from = 0; from < ids.size(); from += 1000) {
    auto editor = ArchiveEditor::open(file.path(), test::edit_options());
    ASSERT_TRUE(editor);
    for (std::size_t i = from; i < std::min(ids.size(), from + 1000); ++i) {
      ASSERT_TRUE(editor->remove(ids[i]));
      model.erase(ids[i]);
    }
    auto summary = editor->commit();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->lost_bytes, 0u);
    expect_clean(file.path(), model);
    if (HasFailure()) return;
  }
}

// A deep tree (three entries a node): the editor reads only the nodes an edit reaches, and what
// it reports of the rest (size, ids, find) is the whole directory's. A replace rewrites exactly
// the nodes on the path from the root to the leaf.
TEST(ArchiveEditorTest, AnEditOfADeepTreeRewritesThePathToItsLeaf) {
  constexpr std::uint32_t kBlock = 4096;  // a node in one block: payload at its offset + 4
  std::mt19937_64 rng(81);
  Model model;
  for (std::uint32_t i = 0; i < 300; ++i) model[0x03000000u + i * 4] = content_of(rng, 50, true);
  TempArchive file;
  create(file.path(), model, {.block_size = kBlock, .max_entries_per_node = 3}, false);
  // The leftmost leaf and its depth, from the image.
  const Bytes image = test::read_whole(file.path());
  DatHeader header;
  {
    auto db = DatDatabase::open(file.path());
    ASSERT_TRUE(db);
    header = db->header();
  }
  std::uint32_t leaf = header.root_offset;
  std::uint64_t depth = 1;
  while (coding::load_u32(image.data() + leaf + 4 + kBranchesOffset) != 0) {
    leaf = coding::load_u32(image.data() + leaf + 4 + kBranchesOffset);
    ++depth;
  }
  ASSERT_GE(depth, 5u);
  const std::uint32_t leaf_id =
      coding::load_u32(image.data() + leaf + 4 + kEntriesOffset + entry_field::kId);

  auto editor = ArchiveEditor::open(file.path(), test::edit_options());
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->size(), model.size());
  std::vector<std::uint32_t> ids;
  for (const auto& [id, content] : model) ids.push_back(id);
  EXPECT_EQ(editor->ids(), ids);
  EXPECT_FALSE(editor->contains(0x03000001));
  Bytes content = content_of(rng, 70, false);
  ASSERT_TRUE(editor->put(leaf_id, content));
  model[leaf_id] = content;
  auto summary = editor->commit();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->nodes_written, depth);
  EXPECT_FALSE(summary->directory_rewritten);
  expect_clean(file.path(), model);
}

// The editor proves the directory before it changes it: a damaged one is refused, and one that is
// not a B-tree in id order is laid out anew by the first commit.
TEST(ArchiveEditorTest, ADamagedDirectoryIsRefusedAndOneOutOfOrderIsRewritten) {
  constexpr std::uint32_t kBlock = 4096;
  std::mt19937_64 rng(83);
  Model base;
  for (std::uint32_t i = 0; i < 100; ++i) base[0x03000000u + i * 4] = content_of(rng, 50, true);
  struct Case {
    const char* name;
    // Changes the image given the root and the leftmost leaf (each node in one block); may
    // change what the archive holds.
    std::function<void(Bytes& image, std::uint32_t root, std::uint32_t leaf, Model& model)> change;
    const char* refusal;  // what the message says, or empty when the edit goes ahead
  };
  auto field = [](std::uint32_t node, std::uint32_t slot, std::uint32_t at) {
    return node + 4 + kEntriesOffset + slot * kEntrySize + at;
  };
  const Case cases[] = {
      {"a node reached twice",
       [](Bytes& image, std::uint32_t root, std::uint32_t, Model&) {
         builder::store_u32(image, root + 4 + kBranchesOffset + 4,
                            coding::load_u32(image.data() + root + 4 + kBranchesOffset));
       },
       "is reached twice"},
      {"a node that leads back to the root from the level below it",
       [](Bytes& image, std::uint32_t root, std::uint32_t, Model&) {
         const std::uint32_t child = coding::load_u32(image.data() + root + 4 + kBranchesOffset);
         builder::store_u32(image, child + 4 + kBranchesOffset, root);
       },
       "is reached twice"},
      {"a node with more entries than it holds",
       [](Bytes& image, std::uint32_t, std::uint32_t leaf, Model&) {
         builder::store_u32(image, leaf + 4 + kEntryCountOffset, kMaxEntries + 1);
       },
       "more than the 61 a node holds"},
      {"a file past file_size",
       [&](Bytes& image, std::uint32_t, std::uint32_t leaf, Model&) {
         builder::store_u32(image, field(leaf, 0, entry_field::kOffset),
                            static_cast<std::uint32_t>(image.size()));
       },
       "past the header's file_size"},
      {"an id listed twice",
       [&](Bytes& image, std::uint32_t, std::uint32_t leaf, Model&) {
         builder::store_u32(image, field(leaf, 1, entry_field::kId),
                            coding::load_u32(image.data() + field(leaf, 0, entry_field::kId)));
       },
       "is listed twice in the directory"},
      {"ids out of order",
       [&](Bytes& image, std::uint32_t, std::uint32_t leaf, Model& model) {
         const std::uint32_t a = coding::load_u32(image.data() + field(leaf, 0, entry_field::kId));
         const std::uint32_t b = coding::load_u32(image.data() + field(leaf, 1, entry_field::kId));
         builder::store_u32(image, field(leaf, 0, entry_field::kId), b);
         builder::store_u32(image, field(leaf, 1, entry_field::kId), a);
         std::swap(model[a], model[b]);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempArchive file;
    create(file.path(), base, {.block_size = kBlock, .max_entries_per_node = 3}, false);
    Bytes image = test::read_whole(file.path());
    const std::uint32_t root =
        coding::load_u32(image.data() + kHeaderOffset + header_field::kRootOffset);
    std::uint32_t leaf = root;
    while (coding::load_u32(image.data() + leaf + 4 + kBranchesOffset) != 0) {
      leaf = coding::load_u32(image.data() + leaf + 4 + kBranchesOffset);
    }
    Model model = base;
    c.change(image, root, leaf, model);
    ASSERT_TRUE(builder::write_bytes(file.path(), image));
    auto editor = ArchiveEditor::open(file.path(), test::edit_options());
    if (*c.refusal != '\0') {
      ASSERT_FALSE(editor);
      EXPECT_EQ(editor.error().kind, WriteError::Kind::Unusable);
      EXPECT_THAT(editor.error().message, testing::HasSubstr(c.refusal));
      continue;
    }
    ASSERT_TRUE(editor) << editor.error().message;
    Bytes content = content_of(rng, 10, false);
    ASSERT_TRUE(editor->put(0x03000001, content));
    model[0x03000001] = content;
    auto summary = editor->commit();
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->directory_rewritten);
    EXPECT_EQ(differences(file.path(), model), "");
    const check::Report report = verify(file.path());
    EXPECT_TRUE(report.ok()) << test::problems(report);
  }
}

// After a commit the editor goes on with the new archive, its directory read again when it is
// next used; a failure to read it then ends the edit, and the archive is left as it is.
TEST(ArchiveEditorTest, AnEditorGoesOnAfterACommit) {
  std::mt19937_64 rng(91);
  TempArchive file;
  Model model = create_deep(file.path(), rng);
  auto editor = ArchiveEditor::open(file.path(), test::edit_options());
  ASSERT_TRUE(editor);
  for (std::uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint32_t added = 0x03000001u + round * 4;
    const std::uint32_t removed = 0x03000000u + round * 8;
    Bytes content = content_of(rng, 30, false);
    ASSERT_TRUE(editor->put(added, content));
    model[added] = content;
    ASSERT_TRUE(editor->remove(removed));
    model.erase(removed);
    auto committed = editor->commit();
    ASSERT_TRUE(committed) << committed.error().message;
    EXPECT_EQ(committed->added, 1u);
    EXPECT_EQ(editor->size(), model.size());
    EXPECT_FALSE(editor->contains(removed));
    ASSERT_TRUE(editor->find(added));
    EXPECT_NE(editor->find(added)->offset, 0u);  // as stored, no longer staged
    auto read = editor->get_file(added);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, content);
    expect_clean(file.path(), model);
  }

  // Damage under the editor, by a writer that ignores the lock: the root lists more entries
  // than a node holds. Committing nothing reads nothing; the next change fails with the damage.
  ASSERT_TRUE(editor->put(0x03000003, Bytes{1, 2, 3}));
  ASSERT_TRUE(editor->commit());
  const std::uint32_t root = editor->header().root_offset;
  {
    std::fstream out(file.path(), std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(out);
    std::uint8_t too_many[4];
    coding::store_u32(too_many, kMaxEntries + 1);
    out.seekp(root + 4 + kEntryCountOffset);
    out.write(reinterpret_cast<const char*>(too_many), sizeof too_many);
    ASSERT_TRUE(out.flush());
  }
  const Bytes damaged = test::read_whole(file.path());
  ASSERT_TRUE(editor->commit());
  auto put = editor->put(0x03000005, Bytes{4});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, WriteError::Kind::Unusable);
  EXPECT_THAT(put.error().message, testing::HasSubstr("more than the 61 a node holds"));
  auto refused = editor->commit();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, testing::HasSubstr("an earlier failure ended this edit"));
  EXPECT_EQ(test::read_whole(file.path()), damaged);
}

// The free list's blocks in list order, read from an image (stops at a block outside it).
std::vector<std::uint32_t> free_list_of(const Bytes& image, const DatHeader& header) {
  std::vector<std::uint32_t> blocks;
  std::uint32_t at = header.free_head;
  while (blocks.size() < header.free_count && at != 0 && at + 4 <= image.size()) {
    blocks.push_back(at);
    at = coding::load_u32(image.data() + at);
  }
  return blocks;
}

// Two entries in far apart nodes that start at one chain: replacing one leaves the chain to the
// other (it is not freed, so no later edit writes over it).
TEST(ArchiveEditorTest, AChainAnotherEntryStartsAtIsNotFreed) {
  std::mt19937_64 rng(87);
  TempArchive file;
  Model model = create_deep(file.path(), rng);
  Bytes image = test::read_whole(file.path());
  const std::uint32_t root =
      coding::load_u32(image.data() + kHeaderOffset + header_field::kRootOffset);
  auto descend = [&](bool rightmost) {
    std::uint32_t at = root;
    while (coding::load_u32(image.data() + at + 4 + kBranchesOffset) != 0) {
      const std::uint32_t count = coding::load_u32(image.data() + at + 4 + kEntryCountOffset);
      at = coding::load_u32(image.data() + at + 4 + kBranchesOffset + (rightmost ? 4 * count : 0));
    }
    return at + 4 + kEntriesOffset;  // the first entry's fields
  };
  const std::uint32_t first = descend(false);
  const std::uint32_t last = descend(true);
  const std::uint32_t kept_id = coding::load_u32(image.data() + last + entry_field::kId);
  const std::uint32_t replaced_id = coding::load_u32(image.data() + first + entry_field::kId);
  for (std::uint32_t at : {entry_field::kOffset, entry_field::kSize}) {
    builder::store_u32(image, last + at, coding::load_u32(image.data() + first + at));
  }
  ASSERT_TRUE(builder::write_bytes(file.path(), image));
  model[kept_id] = model[replaced_id];
  const std::uint32_t shared = coding::load_u32(image.data() + first + entry_field::kOffset);

  for (const EditOptions& options : {test::edit_options(), [] {
                                       EditOptions by_rule = test::edit_options();
                                       by_rule.reuse_free_blocks_up_to = 0;
                                       return by_rule;
                                     }()}) {
    auto editor = ArchiveEditor::open(file.path(), options);
    ASSERT_TRUE(editor);
    Bytes content = content_of(rng, 60, false);
    ASSERT_TRUE(editor->put(replaced_id, content));
    model[replaced_id] = content;
    ASSERT_TRUE(editor->commit());
    editor = std::unexpected(WriteError{});  // lets the archive go
    {
      auto db = DatDatabase::open(file.path());
      ASSERT_TRUE(db);
      const std::vector<std::uint32_t> list =
          free_list_of(test::read_whole(file.path()), db->header());
      EXPECT_EQ(std::count(list.begin(), list.end(), shared), 0);
    }
    // An edit that takes every free block there is.
    auto next = ArchiveEditor::open(file.path(), test::edit_options());
    ASSERT_TRUE(next) << next.error().message;
    content = content_of(rng, 40 * kDeepBlock, false);
    ASSERT_TRUE(next->put(0x03000001, content));
    model[0x03000001] = content;
    auto summary = next->commit();
    ASSERT_TRUE(summary);
    // A list that held the chain would not be used (a file's chain crosses it).
    EXPECT_FALSE(summary->free_list_kept);
    EXPECT_EQ(differences(file.path(), model), "");
  }
}

// ---- crashes
// -------------------------------------------------------------------------------------

// Writes `image` to a file of its own and checks that it holds `model` and verifies clean (a tail
// past file_size, the one trace an interrupted edit leaves, is a note).
void expect_state(const Bytes& image, const Model& model, const std::string& label) {
  SCOPED_TRACE(label);
  TempArchive state(image);
  EXPECT_EQ(differences(state.path(), model), "");
  const check::Report report = verify(state.path());
  EXPECT_TRUE(report.ok()) << test::problems(report);
}

// Records the edit that `change` stages on the archive at `path` (holding `before`), then checks
// every state a crash can leave behind: before the header is written, every prefix of the
// writes, and random subsets of them (the disk may keep any of the writes between two flushes),
// read as the old archive; once the header is written they read as the new one, cut or not.
// Returns the image after the edit, what it holds, and what the edit did.
struct Edited {
  Bytes image;
  Model model;
  EditSummary summary;
};
Edited expect_crash_safe(const std::filesystem::path& path, const Model& before,
                         const std::function<void(ArchiveEditor&, Model&)>& change,
                         std::mt19937_64& rng, const EditOptions& options = test::edit_options()) {
  const Bytes old_image = test::read_whole(path);
  const Edited unchanged{old_image, before, {}};
  test::RecordingTarget recording;
  auto editor = ArchiveEditor::open(path, recording, options);
  EXPECT_TRUE(editor) << editor.error().message;
  if (!editor) return unchanged;
  Model after = before;
  change(*editor, after);
  auto committed = editor->commit();
  EXPECT_TRUE(committed) << committed.error().message;
  if (!committed) return unchanged;
  EXPECT_EQ(test::read_whole(path), old_image);  // nothing went to the file itself

  // The shape every commit has: data writes, a flush, the header in one write, a flush, and
  // perhaps a cut.
  using Kind = test::Recorded::Kind;
  const auto& ops = recording.ops;
  const auto first_sync =
      std::find_if(ops.begin(), ops.end(), [](const auto& op) { return op.kind == Kind::Sync; });
  EXPECT_NE(first_sync, ops.end());
  if (first_sync == ops.end()) return unchanged;
  const auto data = std::span(ops.begin(), first_sync);
  const auto rest = std::span(first_sync + 1, ops.end());
  EXPECT_GE(rest.size(), 2u);
  if (rest.size() < 2) return unchanged;
  EXPECT_EQ(rest[0].kind, Kind::Write);
  EXPECT_EQ(rest[0].offset, kHeaderOffset);
  EXPECT_EQ(rest[0].bytes.size(), kHeaderSize);
  EXPECT_EQ(rest[1].kind, Kind::Sync);
  for (const auto& op : data) {
    // Nothing before the header is written over the header.
    EXPECT_TRUE(op.kind != Kind::Write || op.offset >= kHeaderEnd);
  }

  Bytes image = old_image;
  for (std::size_t i = 0; i <= data.size(); ++i) {
    expect_state(image, before, "the first " + std::to_string(i) + " writes");
    if (i < data.size()) test::apply(image, data[i]);
  }
  for (int trial = 0; trial < 12 && data.size() > 1; ++trial) {
    Bytes subset = old_image;
    std::string kept;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (rng() % 2 == 0) continue;
      test::apply(subset, data[i]);
      kept += std::to_string(i) + " ";
    }
    expect_state(subset, before, "writes " + kept);
  }
  test::apply(image, rest[0]);
  expect_state(image, after, "the header written, not cut");
  for (const auto& op : rest.subspan(2)) test::apply(image, op);
  expect_state(image, after, "the edit whole");
  return {image, after, *committed};
}

TEST(ArchiveEditorTest, EveryStateACrashLeavesReadsAsTheOldOrTheNewArchive) {
  std::mt19937_64 rng(31);
  TempArchive file;
  Model model;
  for (std::uint32_t i = 0; i < 150; ++i) {
    model[0x06000000u + i * 2] = content_of(rng, size_of(rng, 256), i % 2 == 0);
  }
  create(file.path(), model, {.block_size = 256}, false);

  struct Edit {
    const char* name;
    std::function<void(ArchiveEditor&, Model&)> change;
  };
  auto put = [&rng](ArchiveEditor& editor, Model& model, std::uint32_t id, std::size_t size) {
    Bytes content = content_of(rng, size, true);
    ASSERT_TRUE(editor.put(id, content, {.compress = size % 2 == 0}));
    model[id] = std::move(content);
  };
  const Edit edits[] = {
      {"adding into appended blocks",
       [&](ArchiveEditor& editor, Model& m) {
         put(editor, m, 0x06000001, 700);
         put(editor, m, 0x0600FFFF, 3);
       }},
      {"removing files (the free list starts)",
       [&](ArchiveEditor& editor, Model& m) {
         for (std::uint32_t id = 0x06000010; id < 0x06000050; id += 2) {
           ASSERT_TRUE(editor.remove(id));
           m.erase(id);
         }
       }},
      {"replacing into free blocks and past them",
       [&](ArchiveEditor& editor, Model& m) {
         put(editor, m, 0x06000000, 4000);
         put(editor, m, 0x06000100, 20000);
       }},
      {"many changes at once",
       [&](ArchiveEditor& editor, Model& m) {
         for (int i = 0; i < 60; ++i) {
           const std::uint32_t id = 0x06000000u + static_cast<std::uint32_t>(rng() % 400);
           if (rng() % 3 == 0) {
             editor.remove(id);
             m.erase(id);
           } else {
             put(editor, m, id, size_of(rng, 256));
           }
         }
       }},
  };
  bool reused = false;
  bool past_the_list = false;  // a chain from the list's last block on into appended ones
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    Edited edited = expect_crash_safe(file.path(), model, edit.change, rng);
    reused = reused || edited.summary.blocks_reused > 0;
    past_the_list =
        past_the_list || (edited.summary.blocks_reused > 0 && edited.summary.blocks_appended > 0);
    // The next edit starts from this one applied whole.
    ASSERT_TRUE(builder::write_bytes(file.path(), edited.image));
    model = std::move(edited.model);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(reused);
  EXPECT_TRUE(past_the_list);
}

// The free list's header words are kept, not read, by the format: an archive may hold a list
// that follows other rules. An edit takes from and adds to a list only when it walks cleanly;
// otherwise the edit still works, every new block is appended past file_size, the three words
// stay exactly as they were and nothing inside the old file but the header is written (the
// blocks it frees are lost space). Each row turns the list of an archive this writer made into
// one it must not use.
TEST(ArchiveEditorTest, AFreeListThatDoesNotWalkCleanlyIsLeftAsItIs) {
  constexpr std::uint32_t kBlock = 256;
  struct ListCase {
    const char* name;
    // Gets the archive's header (its list as this writer made it) and image, and changes them.
    std::function<void(DatHeader& header, Bytes& image, const DatDatabase& db)> change;
    bool trusted = false;
  };
  const std::vector<ListCase> cases = {
      {"as the writer made it", [](DatHeader&, Bytes&, const DatDatabase&) {}, true},
      {"free_count past the list's end",
       [](DatHeader& header, Bytes&, const DatDatabase&) { ++header.free_count; }},
      {"free_count short of free_tail",
       [](DatHeader& header, Bytes&, const DatDatabase&) { --header.free_count; }},
      {"free_tail elsewhere",
       [](DatHeader& header, Bytes&, const DatDatabase&) { header.free_tail = header.free_head; }},
      {"a loop",
       [](DatHeader& header, Bytes& image, const DatDatabase&) {
         builder::store_u32(image, header.free_tail, header.free_head);
         header.free_count += 3;
         header.free_tail = 0;
       }},
      {"into a file's chain",
       [](DatHeader& header, Bytes&, const DatDatabase& db) {
         header.free_head = header.free_tail = db.entries().begin()->second.offset + kBlock;
         header.free_count = 1;
       }},
      {"into a directory node",
       [](DatHeader& header, Bytes&, const DatDatabase&) {
         header.free_head = header.free_tail = header.root_offset;
         header.free_count = 1;
       }},
      {"past file_size",
       [](DatHeader& header, Bytes&, const DatDatabase&) {
         header.free_head = header.free_tail = header.file_size;
         header.free_count = 1;
       }},
      {"in the header area",
       [](DatHeader& header, Bytes&, const DatDatabase&) { header.free_head = 256; }},
      {"free_count 0 with a head",
       [](DatHeader& header, Bytes&, const DatDatabase&) { header.free_count = 0; }},
      {"free_count without a head",
       [](DatHeader& header, Bytes&, const DatDatabase&) { header.free_head = 0; }},
      {"a count larger than the archive's blocks",
       [](DatHeader& header, Bytes&, const DatDatabase&) { header.free_count = 0xFFFFFFFFu; }},
  };
  std::mt19937_64 rng(61);
  Model base;
  for (std::uint32_t i = 0; i < 30; ++i) base[0x05000000u + i] = content_of(rng, 700, false);
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempArchive file;
    Model model = base;
    create(file.path(), model, {.block_size = kBlock}, false);
    {
      // Removing files gives the archive a free list of this writer's making.
      auto editor = ArchiveEditor::open(file.path(), test::edit_options());
      ASSERT_TRUE(editor);
      for (std::uint32_t id : {0x05000003u, 0x05000007u, 0x05000011u}) {
        ASSERT_TRUE(editor->remove(id));
        model.erase(id);
      }
      ASSERT_TRUE(editor->commit());
    }
    Bytes image = test::read_whole(file.path());
    DatHeader header;
    {
      auto db = DatDatabase::open(file.path());
      ASSERT_TRUE(db);
      header = db->header();
      ASSERT_GT(header.free_count, 3u);
      c.change(header, image, *db);
    }
    const Bytes words = builder::encode_header(header);
    std::copy(words.begin(), words.end(), image.begin() + kHeaderOffset);
    ASSERT_TRUE(builder::write_bytes(file.path(), image));
    const check::Report before = verify(file.path());
    ASSERT_TRUE(before.ok()) << test::problems(before);
    EXPECT_EQ(before.notes.empty(), c.trusted);

    Edited edited = expect_crash_safe(
        file.path(), model,
        [&](ArchiveEditor& editor, Model& m) {
          Bytes content = content_of(rng, 1000, false);
          ASSERT_TRUE(editor.put(0x07000000, content));
          m[0x07000000] = std::move(content);
          ASSERT_TRUE(editor.remove(0x05000001));
          m.erase(0x05000001);
        },
        rng);
    if (HasFailure()) return;
    TempArchive result(edited.image);
    auto db = DatDatabase::open(result.path());
    ASSERT_TRUE(db);
    const DatHeader& after = db->header();
    if (c.trusted) {
      EXPECT_FALSE(edited.summary.free_list_kept);
      EXPECT_GT(edited.summary.blocks_reused, 0u);
      EXPECT_EQ(edited.summary.lost_bytes, 0u);
      continue;
    }
    EXPECT_TRUE(edited.summary.free_list_kept);
    EXPECT_EQ(edited.summary.blocks_reused, 0u);
    EXPECT_EQ(edited.summary.blocks_freed, 0u);
    // The removed file's three blocks and the old root's seven are lost, not freed.
    EXPECT_EQ(edited.summary.lost_bytes, (3 + 7) * kBlock);
    EXPECT_EQ(after.free_head, header.free_head);
    EXPECT_EQ(after.free_tail, header.free_tail);
    EXPECT_EQ(after.free_count, header.free_count);
    // Nothing before the old file_size changed but the header.
    Bytes kept(edited.image.begin(), edited.image.begin() + header.file_size);
    Bytes old(image.begin(), image.begin() + header.file_size);
    std::fill_n(kept.begin() + kHeaderOffset, kHeaderSize, 0);
    std::fill_n(old.begin() + kHeaderOffset, kHeaderSize, 0);
    EXPECT_TRUE(kept == old);
  }
}

// The free list rule on an archive past the size that always reuses (here: every size): a small
// edit appends its blocks and puts what it frees before the list's head, writing no block of the
// old list; an edit that would take more than a 64th of the archive, or any edit once the list
// holds more than a 32nd of it, proves the list and takes from it. Each runs through every crash
// state, and the list that results is checked block by block.
TEST(ArchiveEditorTest, SmallEditsAppendAndLargeOnesOrALargeListReuse) {
  constexpr std::uint32_t kBlock = 256;
  std::mt19937_64 rng(71);
  Model base;
  // 800 files of three blocks: about 2,500 blocks, so a 32nd is about 78 blocks.
  for (std::uint32_t i = 0; i < 800; ++i) base[0x05000000u + i * 2] = content_of(rng, 700, false);
  TempArchive file;
  create(file.path(), base, {.block_size = kBlock}, false);
  {
    // A free list of some 50 blocks (between a 64th and a 32nd of the archive): eight files and
    // the nodes on their paths.
    auto editor = ArchiveEditor::open(file.path(), test::edit_options());
    ASSERT_TRUE(editor);
    for (std::uint32_t id : {0x05000010u, 0x05000012u, 0x05000014u, 0x05000300u, 0x05000302u,
                             0x05000304u, 0x05000600u, 0x05000602u}) {
      ASSERT_TRUE(editor->remove(id));
      base.erase(id);
    }
    ASSERT_TRUE(editor->commit());
  }
  const Bytes base_image = test::read_whole(file.path());
  EditOptions by_rule = test::edit_options();
  by_rule.reuse_free_blocks_up_to = 0;

  auto put = [&rng](ArchiveEditor& editor, Model& m, std::uint32_t id, std::size_t size) {
    Bytes content = content_of(rng, size, false);
    ASSERT_TRUE(editor.put(id, content));
    m[id] = std::move(content);
  };
  struct Case {
    const char* name;
    // Edits made first, whole, by the rule (each of them small: they append).
    std::function<void(ArchiveEditor&, Model&)> before;
    std::function<void(ArchiveEditor&, Model&)> change;
    bool reuse;
  };
  const Case cases[] = {
      {"a small replace and a new file append", nullptr,
       [&](ArchiveEditor& editor, Model& m) {
         put(editor, m, 0x05000100, 1000);
         put(editor, m, 0x05000101, 10);
       },
       false},
      {"a removal appends its nodes", nullptr,
       [&](ArchiveEditor& editor, Model& m) {
         ASSERT_TRUE(editor.remove(0x05000200));
         m.erase(0x05000200);
       },
       false},
      {"an edit taking more than a 64th of the archive reuses", nullptr,
       [&](ArchiveEditor& editor, Model& m) { put(editor, m, 0x05000101, 20000); }, true},
      {"a list grown past a 32nd of the archive is reused",
       [&](ArchiveEditor& editor, Model& m) {
         for (std::uint32_t id = 0x05000400; id < 0x05000400 + 2 * 40; id += 2) {
           ASSERT_TRUE(editor.remove(id));
           m.erase(id);
         }
       },
       [&](ArchiveEditor& editor, Model& m) { put(editor, m, 0x05000101, 10); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(builder::write_bytes(file.path(), base_image));
    Model model = base;
    if (c.before) {
      auto editor = ArchiveEditor::open(file.path(), by_rule);
      ASSERT_TRUE(editor);
      c.before(*editor, model);
      auto summary = editor->commit();
      ASSERT_TRUE(summary);
      EXPECT_EQ(summary->blocks_reused, 0u);
      EXPECT_EQ(summary->lost_bytes, 0u);
    }
    const Bytes old_image = test::read_whole(file.path());
    DatHeader old;
    {
      auto old_db = DatDatabase::open(file.path());
      ASSERT_TRUE(old_db);
      old = old_db->header();
    }
    const std::vector<std::uint32_t> old_list = free_list_of(old_image, old);
    ASSERT_EQ(old_list.size(), old.free_count);
    ASSERT_GT(old.free_count, 0u);

    Edited edited = expect_crash_safe(file.path(), model, c.change, rng, by_rule);
    if (HasFailure()) return;
    const EditSummary& summary = edited.summary;
    EXPECT_FALSE(summary.free_list_kept);
    EXPECT_EQ(summary.lost_bytes, 0u);
    EXPECT_GT(summary.blocks_freed, 0u);
    TempArchive result(edited.image);
    expect_clean(result.path(), edited.model);
    auto db = DatDatabase::open(result.path());
    ASSERT_TRUE(db);
    const DatHeader& after = db->header();
    const std::vector<std::uint32_t> list = free_list_of(edited.image, after);
    EXPECT_EQ(list.size(), after.free_count);
    EXPECT_EQ(verify(result.path()).free_blocks, after.free_count);
    if (c.reuse) {
      EXPECT_GT(summary.blocks_reused, 0u);
      continue;
    }
    EXPECT_EQ(summary.blocks_reused, 0u);
    EXPECT_GT(summary.blocks_appended, 0u);
    EXPECT_EQ(after.free_count, old.free_count + summary.blocks_freed);
    EXPECT_EQ(after.free_tail, old.free_tail);
    // The freed blocks lead, then the old list in its order, none of whose blocks was written.
    ASSERT_EQ(list.size(), old_list.size() + summary.blocks_freed);
    EXPECT_TRUE(std::equal(old_list.begin(), old_list.end(),
                           list.begin() + static_cast<std::ptrdiff_t>(summary.blocks_freed)));
    for (std::uint32_t block : old_list) {
      EXPECT_TRUE(std::equal(old_image.begin() + block, old_image.begin() + block + kBlock,
                             edited.image.begin() + block))
          << block;
    }
  }
}

TEST(ArchiveEditorTest, AnInterruptedEditsTailIsReusedByTheNext) {
  std::mt19937_64 rng(41);
  TempArchive file;
  Model model;
  for (std::uint32_t i = 0; i < 40; ++i) model[0x01000000u + i] = content_of(rng, 900, false);
  create(file.path(), model, {.block_size = 512}, false);
  const Bytes old_image = test::read_whole(file.path());

  // An edit cut off after its data, before its header: the file keeps a tail.
  test::RecordingTarget recording;
  {
    auto editor = ArchiveEditor::open(file.path(), recording, test::edit_options());
    ASSERT_TRUE(editor);
    ASSERT_TRUE(editor->put(0x02000000, content_of(rng, 50000, false)));
    ASSERT_TRUE(editor->commit());
  }
  Bytes image = old_image;
  for (const auto& op : recording.ops) {
    if (op.kind == test::Recorded::Kind::Sync) break;
    test::apply(image, op);
  }
  ASSERT_GT(image.size(), old_image.size());
  ASSERT_TRUE(builder::write_bytes(file.path(), image));
  const check::Report interrupted = verify(file.path());
  EXPECT_TRUE(interrupted.ok()) << test::problems(interrupted);
  EXPECT_EQ(interrupted.tail_bytes, image.size() - old_image.size());

  // The next edit writes over the tail and cuts what it does not need.
  auto editor = ArchiveEditor::open(file.path(), test::edit_options());
  ASSERT_TRUE(editor);
  Bytes small = content_of(rng, 100, false);
  ASSERT_TRUE(editor->put(0x02000001, small));
  model[0x02000001] = small;
  auto summary = editor->commit();
  ASSERT_TRUE(summary);
  // The file's block and the root node's (1716 bytes in blocks of 508).
  EXPECT_EQ(summary->file_size, old_image.size() + (1 + 4) * 512);
  EXPECT_EQ(std::filesystem::file_size(file.path()), summary->file_size);
  expect_clean(file.path(), model);
}

// ---- failures, kills and other holders
// -------------------------------------------------------------------------------

// Passes an edit's operations to the archive file through a descriptor of its own, and at
// operation `stop_at` fails it (as a full disk or an I/O error would) or ends the process there
// (as a kill would: what was written stays in the file).
class StoppingTarget final : public EditTarget {
 public:
  enum class Stop { Fail, Exit };
  StoppingTarget(const std::filesystem::path& path, std::size_t stop_at, Stop how)
      : handle_(platform::open_for_edit(path).value_or(platform::kNoHandle)),
        file_(handle_),
        stop_at_(stop_at),
        how_(how) {}
  StoppingTarget(const StoppingTarget&) = delete;
  StoppingTarget& operator=(const StoppingTarget&) = delete;
  ~StoppingTarget() override { platform::close(handle_); }
  std::expected<void, IoError> write_at(std::uint64_t offset, ByteView bytes) override {
    if (auto go = step(); !go) return go;
    return file_.write_at(offset, bytes);
  }
  std::expected<void, IoError> sync() override {
    if (auto go = step(); !go) return go;
    return file_.sync();
  }
  std::expected<void, IoError> truncate(std::uint64_t length) override {
    if (auto go = step(); !go) return go;
    return file_.truncate(length);
  }
  std::expected<void, IoError> reserve(std::uint64_t offset, std::uint64_t length) override {
    if (auto go = step(); !go) return go;
    return file_.reserve(offset, length);
  }
  std::size_t operations() const { return done_; }

 private:
  std::expected<void, IoError> step() {
    if (done_++ != stop_at_) return {};
    if (how_ == Stop::Exit) std::_Exit(0);
    return std::unexpected(IoError::from_os(ENOSPC));
  }
  NativeHandle handle_;
  FileTarget file_;
  std::size_t stop_at_;
  Stop how_;
  std::size_t done_ = 0;
};

// The archive reads as `before` or as `after` and verifies clean; which one, or "neither".
std::string state_of(const std::filesystem::path& path, const Model& before, const Model& after) {
  const check::Report report = verify(path);
  if (!report.ok()) return "damaged: " + test::problems(report);
  if (differences(path, before).empty()) return "old";
  if (differences(path, after).empty()) return "new";
  return "neither: " + differences(path, after);
}

// One edit with something of each kind: a replaced file into free blocks and past them, a new
// file, removed files (so the free list both shrinks and grows) and new directory nodes.
struct StoppedEditScene {
  TempArchive file;
  Model before;
  Model after;
  Bytes image;

  StoppedEditScene() {
    std::mt19937_64 rng(77);
    for (std::uint32_t i = 0; i < 120; ++i) {
      before[0x06000000u + i * 2] = content_of(rng, size_of(rng, 256), i % 2 == 0);
    }
    create(file.path(), before, {.block_size = 256}, false);
    // A first edit leaves free blocks for the one under test to take.
    auto editor = ArchiveEditor::open(file.path(), test::edit_options());
    EXPECT_TRUE(editor);
    for (std::uint32_t id = 0x06000020; id < 0x06000040; id += 2) {
      EXPECT_TRUE(editor->remove(id));
      before.erase(id);
    }
    EXPECT_TRUE(editor->commit());
    image = test::read_whole(file.path());
    after = before;
    after[0x06000000] = content_of(rng, 6000, true);
    after[0x06000001] = content_of(rng, 300, false);
    for (std::uint32_t id = 0x06000060; id < 0x06000070; id += 2) after.erase(id);
  }
  void change(ArchiveEditor& editor) const {
    for (const auto& [id, content] : after) {
      if (!before.contains(id) || before.at(id) != content) {
        ASSERT_TRUE(editor.put(id, content));
      }
    }
    for (const auto& [id, content] : before) {
      if (!after.contains(id)) {
        ASSERT_TRUE(editor.remove(id));
      }
    }
  }
  void restore() const { ASSERT_TRUE(builder::write_bytes(file.path(), image)); }
};

TEST(ArchiveEditorTest, AFailureAtAnyOperationLeavesTheOldArchiveAndTheNextEditWorks) {
  StoppedEditScene scene;
  std::set<std::string> seen;
  for (std::size_t stop = 0;; ++stop) {
    SCOPED_TRACE("failing operation " + std::to_string(stop));
    scene.restore();
    StoppingTarget target(scene.file.path(), stop, StoppingTarget::Stop::Fail);
    {
      auto editor = ArchiveEditor::open(scene.file.path(), target, test::edit_options());
      ASSERT_TRUE(editor) << editor.error().message;
      scene.change(*editor);
      auto committed = editor->commit();
      if (committed) break;  // every operation has failed once
      EXPECT_EQ(committed.error().kind, WriteError::Kind::Io);
      EXPECT_TRUE(committed.error().cause.has_value());
      // A failed editor refuses to go on.
      EXPECT_FALSE(editor->commit());
    }
    const std::string state = state_of(scene.file.path(), scene.before, scene.after);
    // Before the header is written nothing the old archive reads has changed; a failed flush
    // after it may leave either.
    EXPECT_TRUE(state == "old" || state == "new") << state;
    seen.insert(state);
    if (state == "old") {
      // Nothing is left behind that the next edit could not take.
      auto next = ArchiveEditor::open(scene.file.path(), test::edit_options());
      ASSERT_TRUE(next);
      scene.change(*next);
      ASSERT_TRUE(next->commit());
      EXPECT_EQ(state_of(scene.file.path(), scene.before, scene.after), "new");
    }
    if (HasFailure()) return;
  }
  // Failures before the header (the old archive) and after it (a failed last flush: the new).
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

TEST(ArchiveEditorTest, AProcessKilledAtAnyOperationLeavesTheOldOrTheNewArchive) {
#ifdef _WIN32
  GTEST_SKIP() << "the edit is killed in a forked child, and Windows has no fork";
#else
  StoppedEditScene scene;
  std::set<std::string> seen;
  for (std::size_t stop = 0;; ++stop) {
    SCOPED_TRACE("killed at operation " + std::to_string(stop));
    scene.restore();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      StoppingTarget target(scene.file.path(), stop, StoppingTarget::Stop::Exit);
      auto editor = ArchiveEditor::open(scene.file.path(), target, test::edit_options());
      if (!editor) ::_exit(3);
      scene.change(*editor);
      ::_exit(editor->commit() ? 1 : 2);  // 1: the edit ran whole before operation `stop`
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2);
    ASSERT_NE(WEXITSTATUS(status), 3);
    const std::string state = state_of(scene.file.path(), scene.before, scene.after);
    EXPECT_TRUE(state == "old" || state == "new") << state;
    seen.insert(state);
    // The lock died with the process: the next edit goes ahead (over a tail, if one was left).
    if (state == "old") {
      auto next = ArchiveEditor::open(scene.file.path(), test::edit_options());
      ASSERT_TRUE(next) << next.error().message;
      scene.change(*next);
      ASSERT_TRUE(next->commit());
      EXPECT_EQ(state_of(scene.file.path(), scene.before, scene.after), "new");
    }
    if (HasFailure() || WEXITSTATUS(status) == 1) break;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
#endif
}

TEST(ArchiveEditorTest, AnEditWaitsForOrNamesAnotherHolderOfTheLock) {
  std::mt19937_64 rng(2);
  TempArchive file;
  create(file.path(), {{1, content_of(rng, 10, false)}}, {}, false);

  // Within one process: an edit and a second edit, or a reader, refuse each other at once.
  {
    auto first = ArchiveEditor::open(file.path(), test::edit_options());
    ASSERT_TRUE(first);
    auto second = ArchiveEditor::open(file.path(), test::edit_options());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, WriteError::Kind::Busy);
    EXPECT_THAT(second.error().message, testing::HasSubstr("being edited in this process"));
  }
  {
    auto opened = platform::open_read_only(file.path());
    ASSERT_TRUE(opened);
    const NativeHandle reader = *opened;
    auto shared = ArchiveLock::acquire(reader, LockMode::Shared);
    ASSERT_TRUE(shared);
    auto again = ArchiveLock::acquire(reader, LockMode::Shared);  // readers share
    EXPECT_TRUE(again);
    auto editor = ArchiveEditor::open(file.path(), test::edit_options());
    ASSERT_FALSE(editor);
    EXPECT_EQ(editor.error().kind, WriteError::Kind::Busy);
    EXPECT_THAT(editor.error().message, testing::HasSubstr("open for reading in this process"));
    shared->release();
    again->release();
    platform::close(reader);
    EXPECT_TRUE(ArchiveEditor::open(file.path(), test::edit_options()));
  }

  // Another process holding a shared lock is named, and with `wait` the edit goes ahead once it
  // lets go. (Between handles of one process the system's lock is tested in platform_test.)
#ifdef _WIN32
  GTEST_SKIP() << "the other holder is a forked child, and Windows has no fork";
#else
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int reader = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    auto shared = ArchiveLock::acquire(reader, LockMode::Shared);
    char byte = shared ? 'y' : 'n';
    (void)!::write(from_child[1], &byte, 1);
    (void)!::read(to_child[0], &byte, 1);  // until told to let go
    ::_exit(0);
  }
  char ready = 0;
  ASSERT_EQ(::read(from_child[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');
  auto refused = ArchiveEditor::open(file.path(), test::edit_options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WriteError::Kind::Busy);
  EXPECT_THAT(refused.error().message,
              testing::HasSubstr("in use by pid " + std::to_string(child) + " ("));
  ASSERT_EQ(refused.error().holders.size(), 1u);

  EditOptions waiting = test::edit_options();
  waiting.lock.wait = true;
  std::vector<std::string> named;
  waiting.lock.on_wait = [&](const std::vector<std::string>& holders) {
    named = holders;
    const char go = 'g';
    (void)!::write(to_child[1], &go, 1);
  };
  auto waited = ArchiveEditor::open(file.path(), waiting);
  EXPECT_TRUE(waited) << waited.error().message;
  EXPECT_EQ(named.size(), 1u);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
#endif
}

TEST(ArchiveEditorTest, RefusesWhatIsNotAnArchiveFileItCanChange) {
  std::mt19937_64 rng(4);
  TempArchive file;
  create(file.path(), {{1, content_of(rng, 10, false)}}, {}, false);
  const auto dir = file.path().parent_path();
  std::filesystem::path link = file.path();
  link += ".link";
  std::filesystem::path fifo = file.path();
  fifo += ".fifo";
#ifndef _WIN32
  std::filesystem::create_symlink(file.path(), link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  TempArchive garbage(Bytes(2000, 0x5A));
  // Messages name a path as UTF-8 on every system (on Windows its native form is UTF-16).
  std::filesystem::path garbage_named = file.path();
  garbage_named += path_from_utf8(" Übersicht ñ");
  std::filesystem::copy_file(garbage.path(), garbage_named);
  struct Case {
    const char* name;
    std::filesystem::path path;
    WriteError::Kind kind;
    std::string says;
  };
  std::filesystem::path missing = file.path();
  missing += ".none";
  std::filesystem::path missing_named = file.path();
  missing_named += path_from_utf8(" Ördner ñ.dat");
  const Case cases[] = {
      {"a symbolic link", link, WriteError::Kind::Io, "it is a symbolic link (not followed)"},
      {"a FIFO", fifo, WriteError::Kind::Io, "it is not a regular file"},
      {"a directory", dir, WriteError::Kind::Io, "cannot open"},
      {"missing", missing, WriteError::Kind::Io, "cannot open"},
      {"missing, named outside ASCII", missing_named, WriteError::Kind::Io,
       "cannot open " + path_to_utf8(missing_named) + " for writing: "},
      {"not an archive", garbage.path(), WriteError::Kind::Unusable, ""},
      {"not an archive, named outside ASCII", garbage_named, WriteError::Kind::Unusable,
       path_to_utf8(garbage_named) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Windows has no FIFO in a directory, and a symbolic link needs a privilege to make (under
    // Wine the host's links look like the files they name): those two cases are POSIX's.
    if (c.path == link || c.path == fifo) continue;
#endif
    const Bytes before = test::read_whole(file.path());
    auto editor = ArchiveEditor::open(c.path, test::edit_options());
    ASSERT_FALSE(editor);
    EXPECT_EQ(editor.error().kind, c.kind) << editor.error().message;
    EXPECT_THAT(editor.error().message, testing::HasSubstr(c.says));
    EXPECT_EQ(test::read_whole(file.path()), before);
  }
  EXPECT_EQ(test::read_whole(garbage.path()), Bytes(2000, 0x5A));
  std::filesystem::remove(garbage_named);
  std::filesystem::remove(link);
  std::filesystem::remove(fifo);
}

}  // namespace
}  // namespace tarnwick_dat
