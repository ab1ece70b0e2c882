// The archive checker: builder-made damages, each reported with its kind and subject; intact
// archives clean; the ownership record on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <tarnwick_dat/builder/sample_archive.hpp>
#include <tarnwick_dat/check.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tuple>

#include "archive_fixture.hpp"

namespace tarnwick_dat::check {
namespace {

using ::testing::HasSubstr;
using Kind = ProblemKind;

constexpr std::uint32_t kBlock = 256;
constexpr std::uint32_t kPayload = kBlock - 4;

std::string describe(const Report& report) {
  std::string text =
      fmt::format("{} entries, {} compressed, {} nodes, {} regions, {} owned\n", report.entries,
                  report.compressed, report.nodes, report.regions, report.owned_bytes);
  for (const Problem& p : report.problems) {
    text += fmt::format("{} {}/{:#x}/{:#x} other {} block {}: {}\n", to_string(p.kind),
                        static_cast<int>(p.subject.kind), p.subject.id, p.subject.offset,
                        p.other ? fmt::format("{}/{:#x}/{:#x}", static_cast<int>(p.other->kind),
                                              p.other->id, p.other->offset)
                                : "-",
                        p.block ? fmt::format("{:#x}", *p.block) : "-", p.message);
  }
  for (const Note& n : report.notes)
    text += fmt::format("note {}: {}\n", to_string(n.kind), n.message);
  return text;
}

// Checks with one thread, and with several, which must report exactly the same: the threads
// split the files among them however small the archive.
Report check_image(ByteView image) {
  test::TempArchive archive(image);
  auto database = DatDatabase::open(
      archive.path(), OpenOptions{.memory_map = std::getenv("TARNWICK_TEST_NO_MMAP") == nullptr,
                                  .load_directory = false});
  if (!database) throw std::runtime_error("cannot open: " + database.error().debug());
  Report report = check_archive(*database, CheckOptions{.threads = 1});
  for (const unsigned threads : {2u, 3u}) {
    const Report parallel = check_archive(*database, CheckOptions{.threads = threads});
    EXPECT_TRUE(parallel == report) << threads << " threads:\n"
                                    << describe(parallel) << "against one thread:\n"
                                    << describe(report);
  }
  return report;
}

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>((i * (131 + seed)) ^ (i >> 3));
  return data;
}

// A small archive assembled by hand: files A (three blocks), B (one block), a compressed text C
// and a Region, under a directory that `finish` writes. Rows change one thing.
struct Scene {
  static constexpr std::uint32_t kA = 0x06000001;
  static constexpr std::uint32_t kB = 0x06000002;
  static constexpr std::uint32_t kC = 0x06000003;
  static constexpr std::uint32_t kRegion = 0x13000001;

  builder::RawArchive raw{kBlock};
  std::vector<DatFileEntry> entries;

  Scene() {
    std::mt19937_64 rng(5);
    entries.push_back(raw.write_file(kA, pattern(kPayload * 2 + 50, 1), false));
    entries.push_back(raw.write_file(kB, pattern(100, 2), false));
    std::string text;
    for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i % 7) + " of the text\n";
    entries.push_back(raw.write_file(kC, Bytes(text.begin(), text.end()), true));
    entries.push_back(
        raw.write_file(kRegion, builder::encode_region(builder::random_region(rng)), true));
  }

  DatFileEntry& entry(std::uint32_t id) {
    for (auto& e : entries)
      if (e.id == id) return e;
    throw std::out_of_range("no such entry");
  }

  // Writes the directory (at most `per_node` entries a node) and the header.
  Bytes finish(std::uint32_t per_node = 2) {
    builder::ArchiveOptions options;
    options.block_size = kBlock;
    options.max_entries_per_node = per_node;
    set_root(builder::write_directory(raw, entries, options));
    return raw.finish();
  }

  void set_root(std::uint32_t root) {
    raw.header().block_size = kBlock;
    raw.header().root_offset = root;
    raw.header().file_size = static_cast<std::uint32_t>(raw.size());
  }
};

struct Expected {
  Kind kind;
  Subject::Kind subject;
  std::uint32_t id = 0;  // a file's id, or a node's offset when nonzero
  std::optional<Subject::Kind> other = std::nullopt;
};

struct DamageCase {
  const char* name;
  std::function<Bytes(std::uint32_t& key)> image;  // may set `key`: the node offset to expect
  std::vector<Expected> expected;
};

TEST(ArchiveCheckTest, EachDamageIsReportedWithItsKindAndSubject) {
  using S = Subject::Kind;
  const std::vector<DamageCase> cases = {
      {"duplicate id",
       [](std::uint32_t&) {
         Scene scene;
         DatFileEntry copy = scene.raw.write_file(Scene::kB, pattern(300, 9), false);
         scene.entries.push_back(copy);
         return scene.finish();
       },
       {{Kind::DuplicateId, S::File, Scene::kB, S::File}}},
      {"cross-linked files",
       [](std::uint32_t&) {
         Scene scene;
         // B's entry points at A's second block: both chains hold it.
         scene.entry(Scene::kB).offset = scene.entry(Scene::kA).offset + kBlock;
         return scene.finish();
       },
       {{Kind::CrossLinkedBlock, S::File, Scene::kB, S::File}}},
      {"file into a directory node",
       [](std::uint32_t& key) {
         Scene scene;
         // A leaf node written first; the root lists it as a child and B's entry points at it.
         builder::NodeSpec leaf;
         leaf.entry_count = 1;
         leaf.entries = {scene.entry(Scene::kA)};
         const std::uint32_t leaf_offset = scene.raw.write_node(leaf);
         key = leaf_offset;
         builder::NodeSpec root;
         root.branches[0] = leaf_offset;
         root.entry_count = 3;
         scene.entry(Scene::kB).offset = leaf_offset;
         root.entries = {scene.entry(Scene::kB), scene.entry(Scene::kC),
                         scene.entry(Scene::kRegion)};
         scene.set_root(scene.raw.write_node(root));
         return scene.raw.finish();
       },
       {{Kind::CrossLinkedBlock, S::File, Scene::kB, S::Node}}},
      {"root chain self-loop",
       [](std::uint32_t& key) {
         Scene scene;
         Bytes image = scene.finish(61);
         key = scene.raw.header().root_offset;
         builder::store_u32(image, key, key);  // the root's first block leads to itself
         return image;
       },
       {{Kind::RevisitedBlock, S::Node}}},
      {"short stream",
       [](std::uint32_t&) {
         Scene scene;
         scene.entry(Scene::kC).size /= 2;
         return scene.finish();
       },
       {{Kind::ShortDecompression, S::File, Scene::kC}}},
      {"block size 4",
       [](std::uint32_t&) {
         builder::ArchiveOptions options;
         options.block_size = 4;
         return builder::build_archive({{Scene::kA, pattern(900, 1)}, {Scene::kB, pattern(10, 2)}},
                                       options);
       },
       {{Kind::NoBlockPayload, S::Header}}},
      {"root_offset 0",
       [](std::uint32_t&) {
         Scene scene;
         scene.finish();
         scene.raw.header().root_offset = 0;
         return scene.raw.finish();
       },
       {{Kind::NoDirectory, S::Header}}},
      {"4 KiB of zeros",
       [](std::uint32_t&) { return Bytes(4096, 0); },
       {{Kind::NoBlockPayload, S::Header},
        {Kind::FileSizeMismatch, S::Header},
        {Kind::NoDirectory, S::Header}}},
      {"file_size past the end of the file",
       [](std::uint32_t&) {
         Scene scene;
         scene.finish();
         scene.raw.header().file_size += 10;
         return scene.raw.finish();
       },
       {{Kind::FileSizeMismatch, S::Header}}},
      {"file_size short of the blocks in use",
       [](std::uint32_t&) {
         Scene scene;
         scene.finish();
         scene.raw.header().file_size -= kBlock;
         return scene.raw.finish();
       },
       {{Kind::FileSizeMismatch, S::Header}}},
      {"chain past the end",
       [](std::uint32_t&) {
         Scene scene;
         Bytes image = scene.finish();
         builder::store_u32(image, scene.entry(Scene::kA).offset, 0x7FFFFF00);
         return image;
       },
       {{Kind::UnreadableChain, S::File, Scene::kA}}},
      {"chain into the middle of a chain written front to back",
       [](std::uint32_t&) {
         Scene scene;
         const DatFileEntry d = scene.raw.write_file(0x06000004, pattern(kPayload * 3, 4), false);
         scene.entries.push_back(d);
         Bytes image = scene.finish();
         // A's second block leads on into D's second: A, walked first, holds it, and D, whose
         // blocks still follow each other, meets it after its first block.
         builder::store_u32(image, scene.entry(Scene::kA).offset + kBlock, d.offset + kBlock);
         return image;
       },
       {{Kind::CrossLinkedBlock, S::File, 0x06000004, S::File}}},
      {"chain loop",
       [](std::uint32_t&) {
         Scene scene;
         Bytes image = scene.finish();
         const std::uint32_t a = scene.entry(Scene::kA).offset;
         builder::store_u32(image, a + kBlock, a);  // the second block leads back to the first
         return image;
       },
       {{Kind::RevisitedBlock, S::File, Scene::kA}}},
      {"block in the header area",
       [](std::uint32_t&) {
         Scene scene;
         scene.entry(Scene::kB).offset = 300;
         return scene.finish();
       },
       {{Kind::HeaderOverlap, S::File, Scene::kB}}},
      {"Region that does not decode",
       [](std::uint32_t&) {
         Scene scene;
         scene.entries.push_back(scene.raw.write_file(0x13000002, Bytes(10, 0xAB), false));
         return scene.finish();
       },
       {{Kind::RegionDecodeFailure, S::File, 0x13000002}}},
      {"entry count 62",
       [](std::uint32_t& key) {
         Scene scene;
         builder::NodeSpec root;
         root.entry_count = 62;
         root.entries = scene.entries;
         key = scene.raw.write_node(root);
         scene.set_root(key);
         return scene.raw.finish();
       },
       {{Kind::EntryCountOverflow, S::Node}}},
      {"node reached twice",
       [](std::uint32_t& key) {
         Scene scene;
         builder::NodeSpec leaf;
         leaf.entry_count = 2;
         leaf.entries = {scene.entry(Scene::kA), scene.entry(Scene::kB)};
         key = scene.raw.write_node(leaf);
         builder::NodeSpec root;
         root.branches = {key, key};  // both children are the same node
         root.entry_count = 1;
         root.entries = {scene.entry(Scene::kC)};
         scene.set_root(scene.raw.write_node(root));
         return scene.raw.finish();
       },
       {{Kind::RevisitedNode, S::Node}}},
  };

  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t key = 0;
    const Report report = check_image(c.image(key));
    EXPECT_FALSE(report.ok());
    std::vector<std::string> seen;
    for (const Problem& p : report.problems) {
      seen.push_back(std::string(to_string(p.kind)) + ": " + p.message);
      EXPECT_EQ(p.message.find('\n'), std::string::npos);
    }
    ASSERT_EQ(report.problems.size(), c.expected.size()) << ::testing::PrintToString(seen);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const Problem& p = report.problems[i];
      const Expected& e = c.expected[i];
      EXPECT_EQ(p.kind, e.kind) << seen[i];
      EXPECT_EQ(p.subject.kind, e.subject) << seen[i];
      if (e.subject == S::File) {
        EXPECT_EQ(p.subject.id, e.id) << seen[i];
      }
      if (e.subject == S::Node && key != 0) {
        EXPECT_EQ(p.subject.offset, key) << seen[i];
      }
      ASSERT_EQ(p.other.has_value(), e.other.has_value()) << seen[i];
      if (e.other) {
        EXPECT_EQ(p.other->kind, *e.other) << seen[i];
      }
    }
  }
}

// Forms the reader takes as whole are notes, never problems, and every checked read takes them:
// stream bytes past the announced size (padding, a group of data, bytes after an end marker),
// and a compressed file too short for a size word. A Region whose stream carries padding still
// decodes and is counted.
TEST(ArchiveCheckTest, WholeFormsAreNotesNotProblems) {
  constexpr std::uint32_t kPadded = 0x06000010, kMarkerThenBytes = 0x06000011,
                          kUnsized = 0x06000012, kPaddedRegion = 0x13000010;
  Scene scene;
  auto add_stored = [&](std::uint32_t id, Bytes stored) {
    scene.entries.push_back(DatFileEntry{1, id, scene.raw.write_chain(stored),
                                         static_cast<std::uint32_t>(stored.size()), 0, 0});
  };
  Bytes padded = utils::compress_lrs(pattern(700, 3));
  padded.insert(padded.end(), {0x00, 'x', 'y', 'z'});  // a group past the announced size
  add_stored(kPadded, padded);
  add_stored(kMarkerThenBytes, {3, 0, 0, 0, 0x10, 'a', 'b', 'c', 0, 0, 'p', 'q'});
  add_stored(kUnsized, {0x51, 0x52});
  std::mt19937_64 rng(8);
  Bytes region = utils::compress_lrs(builder::encode_region(builder::random_region(rng)));
  region.insert(region.end(), 5, 0);
  add_stored(kPaddedRegion, region);
  const Bytes image = scene.finish();
  const Report report = check_image(image);

  EXPECT_TRUE(report.ok()) << describe(report);
  EXPECT_EQ(report.regions, 2u);
  const std::vector<std::pair<NoteKind, std::uint32_t>> expected = {
      {NoteKind::IgnoredStreamBytes, kPadded},
      {NoteKind::IgnoredStreamBytes, kMarkerThenBytes},
      {NoteKind::IgnoredStreamBytes, kPaddedRegion},
      {NoteKind::UnsizedStream, kUnsized},
  };
  ASSERT_EQ(report.notes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report.notes[i].kind, expected[i].first) << report.notes[i].message;
    EXPECT_EQ(report.notes[i].subject.id, expected[i].second) << report.notes[i].message;
  }
  EXPECT_EQ(report.notes[0].message, "4 stream bytes after the 700 bytes announced are ignored");
  EXPECT_EQ(report.notes[1].message, "2 stream bytes after the 3 bytes announced are ignored");
  EXPECT_EQ(report.notes[3].message, "the 2 stored bytes hold no size word: read as stored");

  test::TempArchive archive(image);
  auto db = DatDatabase::open(archive.path());
  ASSERT_TRUE(db) << db.error().debug();
  for (const std::uint32_t id : {kPadded, kMarkerThenBytes, kUnsized, kPaddedRegion}) {
    SCOPED_TRACE(id);
    const auto checked = db->get_file(id, {.checked = true});
    ASSERT_TRUE(checked) << checked.error().debug();
    EXPECT_EQ(checked, db->get_file(id));
  }
  EXPECT_EQ(db->get_file(kMarkerThenBytes, {.checked = true}), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(db->get_file(kUnsized, {.checked = true}), (Bytes{0x51, 0x52}));
}

TEST(ArchiveCheckTest, CrossLinksAndDuplicatesNameBothSides) {
  Scene scene;
  const DatFileEntry a = scene.entry(Scene::kA);
  scene.entry(Scene::kB).offset = a.offset + kBlock;  // into A's second block
  const DatFileEntry hidden = scene.raw.write_file(Scene::kC, pattern(40, 4), false);
  builder::NodeSpec root;
  root.entries = scene.entries;
  root.entries.insert(root.entries.begin(), hidden);  // read first, so hidden
  root.entry_count = static_cast<std::uint32_t>(root.entries.size());
  scene.set_root(scene.raw.write_node(root));
  const Report report = check_image(scene.raw.finish());
  ASSERT_EQ(report.problems.size(), 2u);

  const Problem& duplicate = report.problems[0];
  EXPECT_EQ(duplicate.kind, Kind::DuplicateId);
  EXPECT_EQ(duplicate.subject, Subject::file(Scene::kC, hidden.offset));
  EXPECT_EQ(duplicate.other, Subject::file(Scene::kC, scene.entry(Scene::kC).offset));
  EXPECT_THAT(duplicate.message, HasSubstr(fmt::format("{:#010x}", hidden.offset)));

  const Problem& cross = report.problems[1];
  EXPECT_EQ(cross.kind, Kind::CrossLinkedBlock);
  EXPECT_EQ(cross.subject, Subject::file(Scene::kB, a.offset + kBlock));
  EXPECT_EQ(cross.other, Subject::file(Scene::kA, a.offset));
  EXPECT_EQ(cross.block, a.offset + kBlock);
  EXPECT_THAT(cross.message, HasSubstr("file 0x06000001"));
  EXPECT_EQ(report.entries, 4u);
}

// Directory nodes are read through a small window one by one, or a large one while they lie near
// each other: a directory with nodes far apart (a large file between them) and nodes side by side
// uses both in one walk, and what the walk finds does not depend on which read a node.
TEST(ArchiveCheckTest, NodesFarApartAndSideBySideAreCheckedAlike) {
  struct Row {
    const char* name;
    bool into_node;  // B's entry points at the second leaf: a cross-link with a node
    bool twice;      // the root lists the first leaf twice
  };
  for (const Row& row : {Row{"intact", false, false}, Row{"file into a node", true, false},
                         Row{"node reached twice", false, true}}) {
    SCOPED_TRACE(row.name);
    Scene scene;
    builder::NodeSpec first;
    first.entry_count = 1;
    first.entries = {scene.entry(Scene::kA)};
    const std::uint32_t first_offset = scene.raw.write_node(first);
    builder::NodeSpec second;
    second.entry_count = 1;
    second.entries = {scene.entry(Scene::kC)};
    const std::uint32_t second_offset = scene.raw.write_node(second);
    // Far more than a window between the leaves and the root.
    const DatFileEntry large = scene.raw.write_file(0x06000010, pattern(600 << 10, 6), false);
    if (row.into_node) scene.entry(Scene::kB).offset = second_offset;
    builder::NodeSpec root;
    root.branches[0] = first_offset;
    root.branches[1] = row.twice ? first_offset : second_offset;
    root.entry_count = 3;
    root.entries = {scene.entry(Scene::kB), large, scene.entry(Scene::kRegion)};
    scene.set_root(scene.raw.write_node(root));
    const Report report = check_image(scene.raw.finish());
    std::vector<std::tuple<Kind, Subject, std::optional<Subject>>> problems;
    for (const Problem& p : report.problems) problems.emplace_back(p.kind, p.subject, p.other);
    using Found = decltype(problems);
    if (row.into_node) {
      EXPECT_EQ(problems, (Found{{Kind::CrossLinkedBlock, Subject::file(Scene::kB, second_offset),
                                  Subject::node(second_offset)}}));
    } else if (row.twice) {
      EXPECT_EQ(problems,
                (Found{{Kind::RevisitedNode, Subject::node(first_offset), std::nullopt}}));
    } else {
      EXPECT_TRUE(report.ok()) << describe(report);
    }
    EXPECT_EQ(report.nodes, row.twice ? 2u : 3u);
    EXPECT_EQ(report.entries, row.twice ? 4u : 5u);
  }
}

// A scene whose free list is a chain of three blocks that no entry names; each row changes one
// thing about it. Reading never uses the free list's header words, so whatever is odd about the
// list is a note of its kind: the archive stays clean.
TEST(ArchiveCheckTest, FreeListOdditiesAreNotesWithTheirKind) {
  using S = Subject::Kind;
  struct FreeCase {
    const char* name;
    // Gets the three free blocks and the header to change, and may patch the image.
    std::function<void(const std::uint32_t (&blocks)[3], DatHeader& header, Bytes& image,
                       Scene& scene)>
        damage;
    std::optional<NoteKind> expected;
    std::optional<S> other = std::nullopt;
  };
  const std::vector<FreeCase> cases = {
      {"intact", [](auto&, DatHeader&, Bytes&, Scene&) {}, std::nullopt},
      {"free_count past the list's end",
       [](auto&, DatHeader& header, Bytes&, Scene&) { header.free_count = 4; },
       NoteKind::FreeListCount},
      {"free_count short of free_tail",
       [](auto&, DatHeader& header, Bytes&, Scene&) { header.free_count = 2; },
       NoteKind::FreeListTail},
      {"a loop",
       [](const std::uint32_t(&blocks)[3], DatHeader& header, Bytes& image, Scene&) {
         builder::store_u32(image, blocks[2], blocks[0]);
         header.free_count = 5;
       },
       NoteKind::FreeListLoop},
      {"into a file's chain",
       [](auto&, DatHeader& header, Bytes&, Scene& scene) {
         header.free_head = header.free_tail = scene.entry(Scene::kA).offset + kBlock;
         header.free_count = 1;
       },
       NoteKind::FreeListCrossLinked, S::File},
      {"into a directory node",
       [](auto&, DatHeader& header, Bytes&, Scene&) {
         header.free_head = header.free_tail = header.root_offset;
         header.free_count = 1;
       },
       NoteKind::FreeListCrossLinked, S::Node},
      {"past the end",
       [](auto&, DatHeader& header, Bytes& image, Scene&) {
         header.free_head = static_cast<std::uint32_t>(image.size() + kBlock);
       },
       NoteKind::FreeListOutside},
      {"in the header area",
       [](auto&, DatHeader& header, Bytes&, Scene&) { header.free_head = 256; },
       NoteKind::FreeListOutside},
      {"free_count 0 with a head",
       [](auto&, DatHeader& header, Bytes&, Scene&) { header.free_count = 0; },
       NoteKind::FreeListCount},
      {"free_count without a head",
       [](auto&, DatHeader& header, Bytes&, Scene&) { header.free_head = 0; },
       NoteKind::FreeListCount},
  };
  for (const FreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::uint32_t first = scene.raw.write_chain(pattern(3 * kPayload, 4));
    const std::uint32_t blocks[3] = {first, first + kBlock, first + 2 * kBlock};
    scene.finish();
    DatHeader& header = scene.raw.header();
    header.free_head = blocks[0];
    header.free_tail = blocks[2];
    header.free_count = 3;
    Bytes image = scene.raw.finish();
    c.damage(blocks, header, image, scene);
    const Bytes words = builder::encode_header(header);
    std::copy(words.begin(), words.end(), image.begin() + kHeaderOffset);

    const Report report = check_image(image);
    if (!c.expected) {
      EXPECT_TRUE(report.ok()) << describe(report);
      EXPECT_TRUE(report.notes.empty()) << describe(report);
      EXPECT_EQ(report.free_blocks, 3u);
      EXPECT_EQ(report.free_bytes, 3 * kBlock);
      EXPECT_EQ(report.unowned_bytes, 1024u - 400u);
      continue;
    }
    EXPECT_TRUE(report.ok()) << describe(report);
    ASSERT_EQ(report.notes.size(), 1u) << describe(report);
    const Note& note = report.notes.front();
    EXPECT_EQ(note.kind, *c.expected) << note.message;
    EXPECT_EQ(note.subject.kind, S::FreeList);
    ASSERT_EQ(note.other.has_value(), c.other.has_value()) << note.message;
    if (c.other) {
      EXPECT_EQ(note.other->kind, *c.other);
      EXPECT_THAT(note.message, HasSubstr("is also held by"));
    }
  }
}

// Bytes past file_size that nothing holds are what an interrupted edit leaves: a note, counted
// apart from lost space.
TEST(ArchiveCheckTest, ATailPastFileSizeIsANote) {
  Scene scene;
  Bytes image = scene.finish();
  image.resize(image.size() + 3 * kBlock, 0xEE);
  const Report report = check_image(image);
  EXPECT_TRUE(report.ok()) << describe(report);
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(report.notes[0].kind, NoteKind::TailPastFileSize);
  EXPECT_EQ(report.notes[0].subject.kind, Subject::Kind::Header);
  EXPECT_EQ(report.tail_bytes, 3 * kBlock);
  EXPECT_EQ(report.unowned_bytes, 1024u - 400u);
}

// `count` files of 1 to `max_size` bytes, every third compressed, and one Region with every kind
// of sub-record, the same for a given seed.
std::vector<builder::FileSpec> mixed_files(std::uint32_t count, std::uint64_t max_size,
                                           std::uint64_t seed) {
  std::vector<builder::FileSpec> files;
  std::mt19937_64 rng(seed);
  for (std::uint32_t i = 0; i < count; ++i) {
    files.push_back({0x06000000 + i, pattern(1 + rng() % max_size, i), i % 3 == 0});
  }
  files.push_back({0x13000000, builder::encode_region(builder::random_region(rng)), true});
  return files;
}

TEST(ArchiveCheckTest, IntactArchivesAreCleanAndEveryBlockIsAccounted) {
  // Scattered chains and a deep directory: every block is some chain's, and only the bytes
  // between the header and the first block (at 1024) belong to none.
  std::vector<builder::FileSpec> files = mixed_files(40, 3000, 8);
  builder::ArchiveOptions options;
  options.block_size = kBlock;
  options.max_entries_per_node = 3;
  options.layout = builder::Layout::Scattered;
  const Bytes image = builder::build_archive(files, options);
  const Report report = check_image(image);
  EXPECT_TRUE(report.ok()) << report.problems.front().message;
  EXPECT_EQ(report.entries, 41u);
  EXPECT_EQ(report.compressed, 15u);
  EXPECT_EQ(report.regions, 1u);
  EXPECT_GT(report.nodes, 5u);
  EXPECT_EQ(report.unowned_bytes, 1024u - 400u);
  EXPECT_EQ(report.owned_bytes, image.size() - 1024u);

  // The duplicate hides the first file: its blocks now belong to no chain.
  files.push_back({0x06000000, pattern(2 * kPayload, 7)});
  const Report duplicated = check_image(builder::build_archive(files, options));
  ASSERT_EQ(duplicated.problems.size(), 1u);
  EXPECT_EQ(duplicated.entries, 41u);
  EXPECT_GT(duplicated.unowned_bytes, 1024u - 400u);

  test::TempArchive sample;
  ASSERT_TRUE(builder::write_sample_archive(sample.path()).has_value());
  auto database = DatDatabase::open(sample.path(), OpenOptions{.load_directory = false});
  ASSERT_TRUE(database.has_value());
  const Report sample_report = check_archive(*database);
  EXPECT_TRUE(sample_report.ok()) << sample_report.problems.front().message;
  EXPECT_GT(sample_report.entries, 1000u);
  EXPECT_GT(sample_report.regions, 0u);
}

// Chains whose blocks follow each other are claimed as one extent and gathered in one piece;
// scattered ones block by block. Either way every block is accounted for and every compressed
// stream and Region reads whole, on block sizes that record whole blocks, odd ones, and ones
// small enough to be recorded byte by byte.
TEST(ArchiveCheckTest, ChainsFrontToBackAndScatteredAreAccountedAlike) {
  const std::vector<builder::FileSpec> files = mixed_files(30, 5000, 11);
  for (const std::uint32_t block_size : {256u, 1000u, 48u}) {
    for (const builder::Layout layout : {builder::Layout::Contiguous, builder::Layout::Scattered}) {
      SCOPED_TRACE(fmt::format("block size {}, layout {}", block_size, static_cast<int>(layout)));
      builder::ArchiveOptions options;
      options.block_size = block_size;
      options.max_entries_per_node = 4;
      options.layout = layout;
      const Bytes image = builder::build_archive(files, options);
      const Report report = check_image(image);
      EXPECT_TRUE(report.ok()) << describe(report);
      EXPECT_TRUE(report.notes.empty()) << describe(report);
      EXPECT_EQ(report.entries, 31u);
      EXPECT_EQ(report.regions, 1u);
      EXPECT_EQ(report.owned_bytes, image.size() - 1024u);
      EXPECT_EQ(report.unowned_bytes, 1024u - 400u);
    }
  }
}

TEST(BlockOwnershipTest, ClaimsConflictsAndFootprints) {
  struct Step {
    std::uint64_t start, length;
    std::optional<std::uint64_t> conflict;
    std::uint64_t begin, end;
  };
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint32_t block_size, grid;
    std::vector<Step> steps;
    std::uint64_t owned;
  };
  const std::vector<Case> cases = {
      {"aligned blocks widen to whole blocks",
       10000,
       1024,
       0,
       {{1024, 1024, {}, 1024, 2048},
        {2048, 300, {}, 2048, 3072},
        {2048, 1024, 2048, 2048, 3072},  // held
        {3072, 2500, {}, 3072, 6144},    // a long last block holds three
        {5120, 10, 5120, 5120, 6144},
        {9216, 1024, {}, 9216, 10000}},  // cut at the end of the file
       1024 + 1024 + 3072 + 784},
      {"a grid set by the root",
       5000,
       100,
       1030,
       {{1030, 100, {}, 1030, 1130}, {1130, 100, {}, 1130, 1230}, {1130, 5, 1130, 1130, 1230}},
       200},
      {"off-grid ranges against blocks and each other",
       10000,
       1024,
       0,
       {{1024, 1024, {}, 1024, 2048},
        {1500, 1024, 1500, 1500, 2524},  // starts inside a held block
        {3000, 1024, {}, 3000, 4024},    // off the grid: exact
        {3072, 1024, 3072, 3072, 4096},  // a block that meets the range
        {2600, 500, 3000, 2600, 3100},   // a range that meets the range
        {2048, 952, 3000, 2048, 3072}},  // a whole block on the grid that meets the range
       1024 + 1024},
      {"small blocks are counted in bytes",
       2000,
       8,
       0,
       {{400, 8, {}, 400, 408}, {404, 8, 404, 404, 412}, {408, 1000, {}, 408, 1408}},
       1008},
      {"past the end", 2000, 1024, 0, {{5000, 10, {}, 2000, 2000}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockOwnership ownership(c.size, c.block_size, c.grid);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.start);
      const auto claim = ownership.claim(s.start, s.length);
      EXPECT_EQ(claim.conflict, s.conflict);
      EXPECT_EQ(claim.begin, s.begin);
      EXPECT_EQ(claim.end, s.end);
    }
    EXPECT_EQ(ownership.owned_bytes(), c.owned);
  }
}

TEST(BlockOwnershipTest, AbsorbsOnlyDisjointWholeBlockRecords) {
  auto record = [](std::vector<std::pair<std::uint64_t, std::uint64_t>> claims) {
    BlockOwnership ownership(10000, 1024, 0);
    for (const auto& [start, length] : claims) ownership.claim(start, length);
    return ownership;
  };
  BlockOwnership merged = record({{1024, 1024}, {4096, 2000}});
  EXPECT_TRUE(merged.absorb(record({{2048, 100}, {8192, 1024}})));
  EXPECT_EQ(merged.owned_bytes(), 1024u + 2048u + 1024u + 1024u);
  EXPECT_EQ(merged.claim(8192, 4).conflict, 8192u);
  EXPECT_EQ(merged.claim(2048, 4).conflict, 2048u);

  struct Refused {
    const char* name;
    BlockOwnership other;
  };
  const std::vector<Refused> refused = {
      {"a shared block", record({{5120, 10}})},
      {"a range off the grid", record({{7000, 100}})},
      {"another grid", BlockOwnership(10000, 1024, 512)},
      {"another archive", BlockOwnership(20000, 1024, 0)},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const std::uint64_t owned = merged.owned_bytes();
    EXPECT_FALSE(merged.absorb(r.other));
    EXPECT_EQ(merged.owned_bytes(), owned);
  }
  // Unchanged by the refusals: a free block is still free.
  EXPECT_FALSE(merged.claim(3072, 4).conflict.has_value());
}

TEST(BlockOwnershipTest, ManyOffGridRangesFallBackToBytesAndStayExact) {
  const std::uint64_t size = 1 << 20;
  BlockOwnership ownership(size, 1024, 0);
  // Off-grid ranges of 100 bytes every 200 bytes: far more than the range map may hold.
  std::uint64_t owned = 0;
  for (std::uint64_t at = 1001; at + 100 <= size; at += 200) {
    ASSERT_FALSE(ownership.claim(at, 100).conflict.has_value()) << at;
    owned += 100;
  }
  EXPECT_TRUE(ownership.bytewise());
  EXPECT_LE(ownership.memory_bytes(), size / 8 + 64);
  EXPECT_EQ(ownership.owned_bytes(), owned);
  EXPECT_EQ(ownership.claim(1001 + 200 * 7 + 99, 10).conflict, 1001 + 200 * 7 + 99);
  EXPECT_FALSE(ownership.claim(1001 + 200 * 7 + 100, 100).conflict.has_value());
}

}  // namespace
}  // namespace tarnwick_dat::check
