// Chain walking and the checked reads: the walk follows exactly the blocks the reader gathers
// from, and the checked reads refuse a chain that comes back to a block or a stream that does not
// produce the size it announces, while agreeing with the plain reads on every sound file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <archive_fixture.hpp>
#include <filesystem>
#include <random>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <vector>

namespace tarnwick_dat {
namespace {

using builder::RawArchive;
using test::TempArchive;

// Collects what a walk hands out.
class Recorder final : public ChainVisitor {
 public:
  explicit Recorder(std::size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}
  bool block(const ChainBlock& block) override {
    blocks.push_back(block);
    if (block.payload != nullptr) {
      bytes.insert(bytes.end(), block.payload, block.payload + block.payload_size);
    }
    return blocks.size() < stop_after_;
  }
  std::vector<ChainBlock> blocks;
  Bytes bytes;

 private:
  std::size_t stop_after_;
};

// The bytes at `runs`, one run after another, read from the archive file.
Bytes bytes_of(const DatDatabase& db, const std::vector<StoredRun>& runs) {
  Bytes out;
  for (const StoredRun& run : runs) {
    const std::size_t at = out.size();
    out.resize(at + run.size);
    EXPECT_TRUE(db.read_bytes(run.offset, std::span(out.data() + at, run.size)));
  }
  return out;
}

// The blocks two walks hand out are the same ones, in the same order.
void expect_same_blocks(const Recorder& got, const Recorder& want) {
  ASSERT_EQ(got.blocks.size(), want.blocks.size());
  for (std::size_t i = 0; i < got.blocks.size(); ++i) {
    EXPECT_EQ(got.blocks[i].offset, want.blocks[i].offset) << "block " << i;
    EXPECT_EQ(got.blocks[i].next, want.blocks[i].next) << "block " << i;
    EXPECT_EQ(got.blocks[i].payload_offset, want.blocks[i].payload_offset) << "block " << i;
    EXPECT_EQ(got.blocks[i].payload_size, want.blocks[i].payload_size) << "block " << i;
  }
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t size, bool text) {
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(text ? 'a' + rng() % 4 : rng());
  return out;
}

TEST(ChainWalk, AgreesWithTheReaderOnRandomArchives) {
  std::mt19937_64 rng(7);
  for (const std::uint32_t block_size : {5u, 64u, 1024u}) {
    for (const auto layout : {builder::Layout::Contiguous, builder::Layout::Scattered}) {
      std::vector<builder::FileSpec> files;
      for (std::uint32_t i = 0; i < 40; ++i) {
        builder::FileSpec file;
        file.id = 0x06000000u + i;
        file.data = random_bytes(rng, rng() % (block_size == 5 ? 700 : 5000), i % 2 == 0);
        file.compress = i % 3 == 0;
        files.push_back(std::move(file));
      }
      const TempArchive archive(builder::build_archive(
          files, {.block_size = block_size, .layout = layout, .seed = rng()}));
      auto db = archive.open();
      ASSERT_TRUE(db) << db.error().debug();
      // Windows that hold many blocks, and one shorter than some payloads (handed on as null).
      ReadWindow wide(*db);
      ReadWindow narrow(*db, 100);
      for (const auto& [id, entry] : db->entries()) {
        SCOPED_TRACE(testing::Message() << "block size " << block_size << ", id " << id);
        auto stored = db->read_file_data(entry.offset, entry.size);
        ASSERT_TRUE(stored) << stored.error().debug();
        Recorder recorder;
        ASSERT_TRUE(db->walk_chain(entry.offset, entry.size, recorder));
        std::uint64_t gathered = 0;
        for (const ChainBlock& block : recorder.blocks) gathered += block.payload_size;
        EXPECT_EQ(gathered, entry.size);
        if (entry.size != 0) {
          EXPECT_EQ(recorder.blocks.front().offset, entry.offset);
          EXPECT_EQ(recorder.blocks.back().payload_offset, recorder.blocks.back().offset + 4);
        }
        // Mapped, the payload pointers are the bytes the reader gathers.
        if (!recorder.bytes.empty() || entry.size == 0) {
          EXPECT_EQ(recorder.bytes, *stored);
        }
        // Through a window: the same blocks, and the payloads are the same bytes.
        Recorder windowed;
        ASSERT_TRUE(db->walk_chain(entry.offset, entry.size, windowed, wide));
        expect_same_blocks(windowed, recorder);
        EXPECT_EQ(windowed.bytes, *stored);
        Recorder narrowed;
        ASSERT_TRUE(db->walk_chain(entry.offset, entry.size, narrowed, narrow));
        expect_same_blocks(narrowed, recorder);
        for (const ChainBlock& block : narrowed.blocks) {
          EXPECT_EQ(block.payload == nullptr, block.payload_size > 100);
        }
        // Next-block words only: the same blocks, no payloads.
        Recorder words;
        ASSERT_TRUE(db->walk_chain(entry.offset, entry.size, words, wide, false));
        expect_same_blocks(words, recorder);
        EXPECT_TRUE(words.bytes.empty());

        EXPECT_EQ(db->read_file_data(entry.offset, entry.size, {.checked = true}), stored);
        EXPECT_EQ(db->get_file(id, {.checked = true}), db->get_file(id));
        // Where the stored bytes lie: runs in the reader's order, adjacent payloads joined, found
        // through the mapping or a window alike, checked or not.
        std::vector<StoredRun> runs, windowed_runs, narrow_runs, checked_runs;
        ASSERT_TRUE(db->stored_runs(entry.offset, entry.size, runs));
        ASSERT_TRUE(db->stored_runs(entry.offset, entry.size, windowed_runs, {}, &wide));
        ASSERT_TRUE(db->stored_runs(entry.offset, entry.size, narrow_runs, {}, &narrow));
        ASSERT_TRUE(db->stored_runs(entry.offset, entry.size, checked_runs, {.checked = true}));
        EXPECT_EQ(windowed_runs, runs);
        EXPECT_EQ(narrow_runs, runs);
        EXPECT_EQ(checked_runs, runs);
        EXPECT_EQ(bytes_of(*db, runs), *stored);
        for (std::size_t i = 1; i < runs.size(); ++i) {
          EXPECT_NE(std::uint64_t{runs[i - 1].offset} + runs[i - 1].size, runs[i].offset);
        }
        if (layout == builder::Layout::Contiguous && block_size > 5) {
          EXPECT_EQ(runs.size(), recorder.blocks.size()) << "one run per block";
        }
        auto size = db->content_size(entry);
        ASSERT_TRUE(size) << size.error().debug();
        EXPECT_EQ(*size, db->get_file(id)->size());
      }
    }
  }
}

TEST(ChainWalk, VisitorCanStopEarly) {
  RawArchive raw(64);
  const Bytes data(300, 0x5A);
  const std::uint32_t chain = raw.write_chain(data);
  const TempArchive archive(raw.finish());
  auto db = archive.open();
  ASSERT_TRUE(db);
  Recorder recorder(2);
  EXPECT_TRUE(db->walk_chain(chain, 300, recorder));
  EXPECT_EQ(recorder.blocks.size(), 2u);
}

TEST(ChainWalk, FailsWhereTheReaderFails) {
  RawArchive raw(64);
  const std::uint32_t chain = raw.write_chain(Bytes(200, 1));
  // The second block's next word leaves the file.
  raw.patch_u32(chain + 64, 0x7FFFFFF0u);
  const TempArchive archive(raw.finish());
  auto db = archive.open();
  ASSERT_TRUE(db);
  Recorder recorder;
  const auto walked = db->walk_chain(chain, 200, recorder);
  const auto read = db->read_file_data(chain, 200);
  ASSERT_FALSE(walked);
  ASSERT_FALSE(read);
  EXPECT_EQ(walked.error(), read.error());
  EXPECT_EQ(recorder.blocks.size(), 2u);
  ReadWindow window(*db);
  Recorder windowed;
  const auto through_window = db->walk_chain(chain, 200, windowed, window);
  ASSERT_FALSE(through_window);
  EXPECT_EQ(through_window.error(), read.error());
  EXPECT_EQ(windowed.blocks.size(), 2u);
  EXPECT_EQ(db->read_file_data(chain, 200, {.checked = true}).error(), read.error());
}

TEST(ReadWindow, ServesForwardAndBehindAndRefusesWhatItCannotRead) {
  Bytes image(10000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  // A header the reader accepts: block size 64, no directory.
  RawArchive raw(64);
  const Bytes header = raw.finish();
  std::copy(header.begin(), header.begin() + 400, image.begin());
  const TempArchive archive(image);
  // Not mapped: the window reads with positioned reads either way, and Windows refuses to cut a
  // mapped file shorter, as the end of this test does.
  auto db =
      DatDatabase::open(archive.path(), OpenOptions{.memory_map = false, .load_directory = false});
  ASSERT_TRUE(db) << db.error().debug();
  ReadWindow window(*db, 1000);

  struct Case {
    std::uint64_t start, length;
    bool served;
    std::uint64_t bytes_read_after;  // what the window has read in all, after the view
  };
  const std::vector<Case> cases = {
      {2000, 10, true, 1000},     // a whole window from 2000
      {2500, 500, true, 1000},    // inside it
      {2990, 20, true, 2000},     // runs past its end: the window moves on to 2990
      {100, 4, true, 2064},       // behind: one block on its own
      {110, 50, true, 2064},      // inside that block
      {3500, 400, true, 2064},    // still in the window at 2990
      {9500, 500, true, 2564},    // the last 500 bytes
      {9990, 20, false, 2564},    // past the end of the file
      {4000, 1001, false, 2564},  // longer than the window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "view " << c.start << "+" << c.length);
    const std::uint8_t* bytes = window.view(c.start, c.length);
    ASSERT_EQ(bytes != nullptr, c.served);
    if (bytes != nullptr) {
      EXPECT_TRUE(std::equal(bytes, bytes + c.length, image.begin() + c.start));
    }
    EXPECT_EQ(window.bytes_read(), c.bytes_read_after);
  }
  EXPECT_EQ(window.view(9990, 20), nullptr);
  ASSERT_TRUE(window.error().has_value());
  EXPECT_EQ(*window.error(), DatError(DatError::Io{IoError::unexpected_eof()}));
  EXPECT_EQ(window.view(4000, 1001), nullptr);
  EXPECT_FALSE(window.error().has_value());

  // A window that reads more behind it: one read serves the several blocks of a node.
  ReadWindow nodes(*db, 2048, 2048);
  ASSERT_NE(nodes.view(5000, 4), nullptr);    // forward: 2048 bytes
  ASSERT_NE(nodes.view(1000, 4), nullptr);    // behind: 2048 bytes too
  ASSERT_NE(nodes.view(2500, 500), nullptr);  // inside that read
  EXPECT_EQ(nodes.bytes_read(), 4096u);

  // A file that got shorter since it was opened: the read comes up short.
  std::filesystem::resize_file(archive.path(), 5000);
  EXPECT_EQ(window.view(6000, 10), nullptr);
  ASSERT_TRUE(window.error().has_value());
  EXPECT_EQ(*window.error(), DatError(DatError::Io{IoError::unexpected_eof()}));
}

// A chain whose third block points back at the first: the plain reader goes round until it has
// `size` bytes and hands them out; the checked read refuses them.
TEST(CheckedRead, RefusesAChainThatComesBack) {
  for (const bool backward_first : {false, true}) {
    RawArchive raw(64);
    const std::uint32_t filler = raw.write_chain(Bytes(60, 9));
    const std::uint32_t chain = raw.write_chain(Bytes(180, 7));
    // Three blocks of 60 payload bytes; the last one's next word goes back to the first, or
    // (backward_first) to the filler block written before, whose next word leads to the first.
    raw.patch_u32(chain + 128, backward_first ? filler : chain);
    if (backward_first) raw.patch_u32(filler, chain);
    const TempArchive archive(raw.finish());
    auto db = archive.open();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->read_file_data(chain, 1000)) << "the plain reader gathers round the loop";
    const auto checked = db->read_file_data(chain, 1000, {.checked = true});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(),
              DatError{DatError::Corruption{fmt::format(
                  "block chain at offset {:#010x} comes back to block {:#010x}, which it "
                  "already passed",
                  chain, chain)}});
    // Where its bytes lie: the plain runs go round the loop, the checked ones refuse it.
    std::vector<StoredRun> runs;
    ASSERT_TRUE(db->stored_runs(chain, 1000, runs));
    EXPECT_EQ(bytes_of(*db, runs), db->read_file_data(chain, 1000));
    EXPECT_EQ(db->stored_runs(chain, 1000, runs, {.checked = true}),
              std::unexpected(checked.error()));
    EXPECT_TRUE(runs.empty());
    // The same chain read for no more than it holds never comes back, so it is sound.
    EXPECT_EQ(db->read_file_data(chain, 180, {.checked = true}), db->read_file_data(chain, 180));
    ASSERT_TRUE(db->stored_runs(chain, 180, runs, {.checked = true}));
    EXPECT_EQ(runs.size(), 3u);
  }
}

// Into a caller's buffer, every read gives what the read onto a list gives, bytes or error: mapped
// (copied while the walk checks) and not (walked, then read), on chains that are sound, jump
// backward, come back to a block or leave the file, and with block size 4, where no block holds a
// payload to copy.
TEST(CheckedRead, IntoABufferAsOntoAList) {
  struct Case {
    const char* name;
    std::uint32_t offset;
    std::uint64_t size;
  };
  struct Shape {
    std::uint32_t block_size;
    Bytes image;
    std::vector<Case> cases;
  };
  std::mt19937_64 rng(11);
  std::vector<Shape> shapes;
  {
    RawArchive raw(64);
    const std::uint32_t forward = raw.write_chain(random_bytes(rng, 300, false));
    const std::uint32_t scattered =
        raw.write_chain(random_bytes(rng, 900, false), builder::Layout::Scattered, &rng);
    const std::uint32_t looped = raw.write_chain(random_bytes(rng, 180, false));
    raw.patch_u32(looped + 128, looped);
    const std::uint32_t leaves = raw.write_chain(random_bytes(rng, 200, false));
    raw.patch_u32(leaves + 64, 0x7FFFFFF0u);
    shapes.push_back({64,
                      raw.finish(),
                      {{"forward", forward, 300},
                       {"part of a chain", forward, 77},
                       {"scattered", scattered, 900},
                       {"comes back", looped, 1000},
                       {"leaves the file", leaves, 200},
                       {"nothing", forward, 0},
                       {"more than the archive", forward, raw.size() + 1}}});
  }
  {
    // Block size 4: a chain is next words, and the last block's bytes follow its word.
    RawArchive raw(4);
    const std::uint32_t whole = raw.write_chain(random_bytes(rng, 50, false));
    const std::uint32_t first = raw.append_raw(Bytes(8, 0));
    raw.patch_u32(first, first + 4);
    raw.patch_u32(first + 4, first);
    shapes.push_back(
        {4, raw.finish(), {{"one block", whole, 50}, {"loops without data", first, 10}}});
  }
  for (const Shape& shape : shapes) {
    const TempArchive archive(shape.image);
    for (const bool mapped : {true, false}) {
      auto db = DatDatabase::open(archive.path(), OpenOptions{.memory_map = mapped});
      ASSERT_TRUE(db) << db.error().debug();
      for (const Case& c : shape.cases) {
        for (const bool checked : {true, false}) {
          SCOPED_TRACE(testing::Message()
                       << "block size " << shape.block_size << ", " << c.name
                       << (mapped ? ", mapped" : "") << (checked ? ", checked" : ""));
          const auto size = static_cast<std::uint32_t>(c.size);
          const auto onto_list = db->read_file_data(c.offset, size, {.checked = checked});
          Bytes buffer(c.size, 0xEE);
          const auto into = db->read_file_data_into(c.offset, buffer, {.checked = checked});
          ASSERT_EQ(into.has_value(), onto_list.has_value());
          if (onto_list) {
            EXPECT_EQ(buffer, *onto_list);
          } else {
            EXPECT_EQ(into.error(), onto_list.error());
          }
        }
      }
    }
  }
}

TEST(CheckedRead, GetFileChecksTheStream) {
  const Bytes content(3000, 'q');
  const Bytes stream = utils::compress_lrs(content);
  Bytes cut(stream.begin(), stream.begin() + 20);  // the stream stops early
  Bytes low = stream;                              // announces one byte fewer
  builder::store_u32(low, 0, 2999);

  RawArchive raw(256);
  std::vector<DatFileEntry> entries;
  auto add = [&](std::uint32_t id, const Bytes& stored, std::uint32_t flags) {
    entries.push_back(DatFileEntry{flags, id, raw.write_chain(stored),
                                   static_cast<std::uint32_t>(stored.size()), 0, 0});
  };
  add(1, stream, 1);
  add(2, cut, 1);
  add(3, low, 1);
  add(4, Bytes{1, 2}, 1);
  add(5, content, 0);
  raw.header().root_offset = builder::write_directory(raw, entries, {});
  const TempArchive archive(raw.finish());
  auto db = archive.open();
  ASSERT_TRUE(db) << db.error().debug();

  EXPECT_EQ(db->get_file(1, {.checked = true}), content);
  EXPECT_EQ(db->get_file(5, {.checked = true}), content);
  const auto corruption = [](std::string text) {
    return std::unexpected(DatError{DatError::Corruption{std::move(text)}});
  };
  const auto short_output = db->get_file(2)->size();
  EXPECT_EQ(db->get_file(2, {.checked = true}),
            corruption("decompressed to " + std::to_string(short_output) +
                       " of the 3000 bytes announced"));
  // Whole by the format: the stream's bytes past its announced size are ignored, and a stored
  // form too short for a size word is the content as it stands.
  EXPECT_EQ(db->get_file(3, {.checked = true}), Bytes(content.begin(), content.end() - 1));
  EXPECT_EQ(db->get_file(3, {.checked = true}), db->get_file(3));
  EXPECT_EQ(db->get_file(4, {.checked = true}), (Bytes{1, 2}));
  EXPECT_EQ(db->get_file(9, {.checked = true}), std::unexpected(DatError{DatError::NotFound{9}}));

  EXPECT_EQ(db->content_size(entries[0]), 3000u);
  EXPECT_EQ(db->content_size(entries[2]), 2999u);
  EXPECT_EQ(db->content_size(entries[3]), 2u);
  EXPECT_EQ(db->content_size(entries[4]), 3000u);
}

TEST(CheckedRead, DecompressionHeldToTheAnnouncedSize) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 50; ++round) {
    const Bytes content = random_bytes(rng, rng() % 4000, round % 2 == 0);
    const Bytes stream = utils::compress_lrs(content);
    auto checked = utils::decompress_lrs_checked(stream);
    ASSERT_TRUE(checked) << checked.error().debug();
    EXPECT_EQ(*checked, content);
  }
  // Announcing zero bytes: the content is empty whatever follows.
  EXPECT_EQ(utils::decompress_lrs_checked(Bytes{0, 0, 0, 0}), Bytes{});
  EXPECT_EQ(utils::decompress_lrs_checked(Bytes{0, 0, 0, 0, 0x80, 0, 0}), Bytes{});
  EXPECT_EQ(utils::decompress_lrs_checked(Bytes{0, 0, 0, 0, 0x00, 'a'}), Bytes{});
}

TEST(OpenOptions, HeaderOnly) {
  const TempArchive archive(builder::build_archive({{.id = 5, .data = Bytes(10, 1)}}));
  auto db = DatDatabase::open(archive.path(), OpenOptions{.load_directory = false});
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_TRUE(db->entries().empty());
  EXPECT_NE(db->header().root_offset, 0u);
}

}  // namespace
}  // namespace tarnwick_dat
