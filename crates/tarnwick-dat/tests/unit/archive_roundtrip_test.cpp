// Files written by the builder read back through get_file: random archives, the compression
// flag, NotFound, and reads from several threads at once.
#include <gtest/gtest.h>

#include <archive_fixture.hpp>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <sample_data.hpp>
#include <set>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <thread>
#include <vector>

namespace tarnwick_dat {
namespace {

using builder::ArchiveOptions;
using builder::FileSpec;
using builder::Layout;
using test::TempArchive;

// Generates files and archive options at random, builds archives from them and checks that
// DatDatabase returns each file's bytes and directory fields. random_files and random_options feed
// builder::build_archive, and expect_archive_holds compares the opened archive with the list of
// specs. Smaller tests fix the meaning of the compression bit, the error for an absent id, and
// concurrent reads through one const database. The generators run from fixed seeds, so the order
// of their draws decides what each trial contains.
Bytes random_content(std::mt19937_64& rng) {
  std::size_t size;
  switch (rng() % 6) {
    case 0:
      size = 0;
      break;
    case 1:
      size = rng() % 16;
      break;
    case 2:
      // Gives 20000 to 79999 bytes, more than the largest block size of 4096, so these files span
      // several blocks unless they compress well.
      size = 20000 + rng() % 60000;
      break;
    // Covers three of the six draws, so about half the files have a size below 5000.
    default:
      size = rng() % 5000;
  }
  const auto seed = static_cast<std::uint32_t>(rng());
  switch (rng() % 4) {
    case 0:
      return test::text_like(size, seed);
    case 1:
      return test::binary_like(size, seed);
    case 2:
      // A run of one repeated byte, the low eight bits of the seed.
      return Bytes(size, static_cast<std::uint8_t>(seed));
    default: {
      // Plain noise, which compression can hardly shrink.
      Bytes bytes(size);
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
      return bytes;
    }
  }
}

// About a third of the ids fall between 0x13000000 and 0x1300FFFF and the rest anywhere in 32
// bits, so directories mix close and distant ids.
std::vector<FileSpec> random_files(std::mt19937_64& rng, std::size_t count) {
  std::set<std::uint32_t> ids;
  std::vector<FileSpec> files;
  while (files.size() < count) {
    FileSpec file;
    file.id = rng() % 3 == 0 ? 0x13000000 | static_cast<std::uint32_t>(rng() % 0x10000)
                             : static_cast<std::uint32_t>(rng());
    // An id drawn twice is dropped before it uses any more random draws, so the loop still ends
    // with count files of distinct ids.
    if (!ids.insert(file.id).second) continue;
    file.data = random_content(rng);
    file.compress = rng() % 2 == 0;
    // May have bit 0 set even when compress is false; expect_archive_holds masks that bit out.
    file.extra_flags = rng() % 3 == 0 ? static_cast<std::uint32_t>(rng()) : 0;
    file.timestamp = static_cast<std::uint32_t>(rng());
    file.version = static_cast<std::uint32_t>(rng() % 10);
    files.push_back(std::move(file));
  }
  return files;
}

ArchiveOptions random_options(std::mt19937_64& rng) {
  const std::uint32_t block_sizes[] = {1, 3, 4, 5, 8, 13, 64, 256, 1024, 4096};
  ArchiveOptions options;
  options.block_size = block_sizes[rng() % std::size(block_sizes)];
  // The added 1 moves the range to 1 through kMaxEntries, so a node limit of 0 never comes up.
  options.max_entries_per_node = 1 + static_cast<std::uint32_t>(rng() % kMaxEntries);
  options.layout = rng() % 2 ? Layout::Scattered : Layout::Contiguous;
  options.seed = rng();
  options.header_template.magic = static_cast<std::uint32_t>(rng());
  options.header_template.version_string = {'r', 't'};
  return options;
}

Bytes read_whole(const std::filesystem::path& path) {
  // Binary mode keeps line ends untranslated on Windows, and the stream buffer iterators do not
  // skip whitespace.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void expect_archive_holds(const DatDatabase& db, const std::vector<FileSpec>& files) {
  // Equal counts together with a successful find for every distinct id mean that the archive holds
  // no extra entries.
  ASSERT_EQ(db.entries().size(), files.size());
  for (const FileSpec& file : files) {
    const auto found = db.entries().find(file.id);
    ASSERT_NE(found, db.entries().end()) << "id " << file.id;
    const DatFileEntry& entry = found->second;
    // Bit 0 comes from compress alone. Extra flags of 0xFFFFFFFF on an uncompressed file, for
    // example, are stored as 0xFFFFFFFE.
    EXPECT_EQ(entry.bit_flags, (file.extra_flags & ~1u) | (file.compress ? 1u : 0u));
    // The entry records the stored size, so a compressed file is compressed again here to learn
    // it; this needs compress_lrs to give the same length each time.
    EXPECT_EQ(entry.size,
              file.compress ? utils::compress_lrs(file.data).size() : file.data.size());
    EXPECT_EQ(entry.timestamp, file.timestamp);
    EXPECT_EQ(entry.version, file.version);
    auto content = db.get_file(file.id);
    ASSERT_TRUE(content) << "id " << file.id << ": " << content.error().debug();
    ASSERT_EQ(*content, file.data) << "id " << file.id;
  }
}

TEST(RoundTripTest, RandomArchivesReadBackByteIdentical) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    const ArchiveOptions options = random_options(rng);
    // Trials 0, 10, 20 and 30 build an archive with no files.
    const std::size_t count = trial % 10 == 0 ? 0 : rng() % 150;
    const std::vector<FileSpec> files = random_files(rng, count);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", block_size " +
                 std::to_string(options.block_size) + ", max entries " +
                 std::to_string(options.max_entries_per_node) + ", files " +
                 std::to_string(files.size()));
    const Bytes image = builder::build_archive(files, options);
    TempArchive file(image);
    auto db = file.open();
    ASSERT_TRUE(db) << db.error().debug();
    EXPECT_EQ(db->header().block_size, options.block_size);
    EXPECT_EQ(db->header().magic, options.header_template.magic);
    EXPECT_EQ(db->header().file_size, image.size());
    expect_archive_holds(*db, files);

    // Runs on ten of the 40 trials; 0 and 20 among them cover the streamed empty archive.
    if (trial % 4 == 0) {
      // The streaming writer lays out the same archive, byte for byte.
      TempArchive streamed;
      auto writer = builder::ArchiveFileWriter::create(streamed.path(), options);
      ASSERT_TRUE(writer) << writer.error();
      for (const FileSpec& file_spec : files) ASSERT_TRUE(writer->add(file_spec));
      ASSERT_TRUE(writer->finish());
      EXPECT_EQ(read_whole(streamed.path()), image);
    }
  }
}

TEST(RoundTripTest, CompressionFlagIsBitZeroOnly) {
  const Bytes content = test::text_like(3000, 5);
  builder::RawArchive archive(256);
  const DatFileEntry compressed = archive.write_file(1, content, true);
  ASSERT_EQ(compressed.bit_flags, 1u);
  // The copies keep the offset and size of the first entry, so ids 1, 2 and 3 read the same stored
  // bytes and differ only in their flags.
  DatFileEntry other_bits = compressed;
  other_bits.id = 2;
  other_bits.bit_flags = 0xFFFFFFFE;
  DatFileEntry both = compressed;
  both.id = 3;
  both.bit_flags = 3;
  DatFileEntry past_end = compressed;
  past_end.id = 4;
  // Far past the end of this small archive. The open below still succeeds, and the error appears
  // only when get_file reads the entry.
  past_end.offset = 0x10000000;
  archive.header().root_offset =
      builder::write_directory(archive, {compressed, other_bits, both, past_end}, {});
  TempArchive file(archive.finish());
  auto db = file.open();
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(db->get_file(1), content);
  EXPECT_EQ(db->get_file(2), utils::compress_lrs(content));  // stored bytes, unchanged
  EXPECT_EQ(db->get_file(3), content);
  EXPECT_EQ(db->get_file(4), std::unexpected(DatError(DatError::Io{IoError::unexpected_eof()})));
}

TEST(RoundTripTest, AbsentIdIsNotFound) {
  FileSpec present;
  present.id = 0x13000001;
  present.data = {1, 2, 3};
  TempArchive file(builder::build_archive({present}));
  auto db = file.open();
  ASSERT_TRUE(db) << db.error().debug();
  const auto missing = db->get_file(0x13000000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DatError(DatError::NotFound{0x13000000}));
  // The debug text prints the id in decimal: 0x13000000 is 318767104.
  EXPECT_EQ(missing.error().debug(), "NotFound(318767104)");
}

TEST(RoundTripTest, ReadsFromSeveralThreadsAtOnce) {
  std::mt19937_64 rng(99);
  for (const Layout layout : {Layout::Contiguous, Layout::Scattered}) {
    ArchiveOptions options;
    options.block_size = 512;
    options.layout = layout;
    const std::vector<FileSpec> files = random_files(rng, 200);
    TempArchive file(builder::build_archive(files, options));
    auto db = file.open();
    ASSERT_TRUE(db) << db.error().debug();
    // A const reference limits the threads to the const members of the database.
    const DatDatabase& shared = *db;

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop changes t while earlier threads
      // may still be starting.
      threads.emplace_back([&, t] {
        // Each thread shuffles by its own seed, so the four read the files in different orders at
        // the same time.
        std::mt19937_64 order(t);
        std::vector<const FileSpec*> shuffled;
        for (const FileSpec& file_spec : files) shuffled.push_back(&file_spec);
        for (int round = 0; round < 3; ++round) {
          std::shuffle(shuffled.begin(), shuffled.end(), order);
          for (const FileSpec* file_spec : shuffled) {
            auto content = shared.get_file(file_spec->id);
            // Threads only count failures, 2400 reads in all for each layout, and the main thread
            // checks the total.
            if (!content || *content != file_spec->data) ++mismatches;
          }
        }
      });
    }
    // Joining comes before the count is read and before the locals the threads refer to go out of
    // scope.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
  }
}

}  // namespace
}  // namespace tarnwick_dat
