// The mount's file system without the kernel: layout, names, sizes, reads, faults and the cache.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/mount/content_cache.hpp>
#include <tarnwick_dat/mount/filesystem.hpp>
#include <thread>

#include "fixtures.hpp"

namespace tarnwick_dat::mount {
namespace {

using fe::testing::DamagedArchive;
using fe::testing::GoodArchive;
using fe::testing::TempDir;
using fe::testing::UnreadableSizeArchive;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A file system over an archive image written to a temporary file, with its log captured.
class Mounted {
 public:
  explicit Mounted(const Bytes& image, std::uint64_t cache_bytes = kDefaultCacheBytes) {
    EXPECT_TRUE(builder::write_bytes(path_, image).has_value());
    auto database = DatDatabase::open(path_, OpenOptions{.memory_map = false});
    EXPECT_TRUE(database.has_value());
    fs_ = std::make_unique<FileSystem>(std::move(*database), "archive.dat",
                                       FileSystem::Options{.cache_bytes = cache_bytes,
                                                           .root_name = "/mnt",
                                                           .log =
                                                               [this](const std::string& line) {
                                                                 std::lock_guard lock(mutex_);
                                                                 log_.push_back(line);
                                                               },
                                                           .archive_source = {}});
  }

  FileSystem& fs() { return *fs_; }
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  std::vector<std::string> names(std::uint64_t inode, std::uint64_t from = 0) {
    std::vector<std::string> out;
    auto listed =
        fs_->list(inode, from, [&](std::string_view name, const Attributes&, std::uint64_t) {
          out.emplace_back(name);
          return true;
        });
    EXPECT_TRUE(listed.has_value());
    return out;
  }

  std::uint64_t inode(const std::string& path) {
    std::uint64_t inode = kRootInode;
    std::size_t start = 1;
    while (start < path.size()) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      auto found = fs_->lookup(inode, path.substr(start, end - start));
      if (!found) return 0;
      inode = found->inode;
      start = end + 1;
    }
    return inode;
  }

  // The whole content through one open, or the errno of the first failure.
  std::expected<Bytes, int> read_all(std::uint64_t inode, std::size_t chunk = 4096) {
    auto file = fs_->open(inode, O_RDONLY);
    if (!file) return std::unexpected(file.error());
    Bytes out;
    for (;;) {
      auto bytes = fs_->read(**file, out.size(), chunk);
      if (!bytes) return std::unexpected(bytes.error());
      if (bytes->empty()) return out;
      out.insert(out.end(), bytes->begin(), bytes->end());
    }
  }

 private:
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "archive.dat";
  std::unique_ptr<FileSystem> fs_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(MountLayout, DirectoriesListSortedNamesAfterDotEntries) {
  GoodArchive good;
  Mounted mounted(good.image());
  EXPECT_THAT(mounted.names(kRootInode),
              ElementsAre(".", "..", "01", "06", "0e", "13", "info.json", "regions"));
  EXPECT_THAT(mounted.names(type_dir_inode(0x13)),
              ElementsAre(".", "..", "13000000.bin", "13000010.bin", "13ffffff.bin"));
  EXPECT_THAT(mounted.names(kRegionsInode),
              ElementsAre(".", "..", "13000000.json", "13000010.json", "13ffffff.json"));
  // A listing resumes at the position handed out with the previous name.
  EXPECT_THAT(mounted.names(kRegionsInode, 3), ElementsAre("13000010.json", "13ffffff.json"));
  EXPECT_THAT(mounted.names(kRootInode, 8), ElementsAre());

  // A full reply stops the listing; the next call goes on from where it stopped.
  std::vector<std::string> pieces;
  std::uint64_t from = 0;
  for (int calls = 0; calls < 20; ++calls) {
    std::size_t taken = 0;
    std::uint64_t next = from;
    auto listed = mounted.fs().list(kRootInode, from,
                                    [&](std::string_view name, const Attributes&, std::uint64_t n) {
                                      if (taken == 3) return false;
                                      ++taken;
                                      pieces.emplace_back(name);
                                      next = n;
                                      return true;
                                    });
    ASSERT_TRUE(listed.has_value());
    if (taken == 0) break;
    from = next;
  }
  EXPECT_THAT(pieces, ElementsAreArray(mounted.names(kRootInode)));
}

TEST(MountLayout, LookupTakesOnlyTheNamesExtractWrites) {
  GoodArchive good;
  Mounted mounted(good.image());
  struct Case {
    std::string path;
    std::uint64_t inode;  // 0: not there
  };
  const std::vector<Case> cases = {
      {"/info.json", kInfoInode},
      {"/regions", kRegionsInode},
      {"/0e", type_dir_inode(0x0e)},
      {"/0e/0e000002.bin", file_inode(0x0E000002)},
      {"/13/13ffffff.bin", file_inode(0x13FFFFFF)},
      {"/regions/13000010.json", region_inode(0x13000010)},
      {"/0E", 0},  // hex digits are lowercase
      {"/0e/0E000002.bin", 0},
      {"/0e/0e000002.BIN", 0},
      {"/0e/e000002.bin", 0},  // eight digits
      {"/0e/00e000002.bin", 0},
      {"/06/0e000002.bin", 0},  // under its own type only
      {"/0e/0e000002.json", 0},
      {"/0e/0e000003.bin", 0},  // not in the archive
      {"/ff", 0},               // no file of that type
      {"/regions/13000011.json", 0},
      {"/regions/06000001.json", 0},  // not a Region id
      {"/regions/13000010.bin", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(mounted.inode(c.path), c.inode) << c.path;
  EXPECT_EQ(mounted.fs().lookup(kInfoInode, "x").error(), ENOTDIR);
  EXPECT_EQ(mounted.fs().attributes(file_inode(0x0E000003)).error(), ENOENT);
  EXPECT_EQ(mounted.fs().attributes(region_inode(0x0E000002)).error(), ENOENT);
}

TEST(MountContent, SizesAreExactBeforeAnythingIsDecompressed) {
  GoodArchive good;
  Mounted mounted(good.image());
  for (const auto& file : good.files) {
    auto attributes = mounted.fs().attributes(file_inode(file.id));
    ASSERT_TRUE(attributes.has_value()) << std::hex << file.id;
    EXPECT_EQ(attributes->size, file.data.size()) << std::hex << file.id;
    EXPECT_FALSE(attributes->directory);
  }
  EXPECT_EQ(mounted.fs().cache_stats().loads, 0u);
  EXPECT_EQ(mounted.fs().attributes(kRegionsInode)->directory, true);
}

TEST(MountContent, FilesRegionsAndInfoReadAsTheToolPrintsThem) {
  GoodArchive good;
  Mounted mounted(good.image());
  const DatDatabase& database = mounted.fs().database();
  for (const auto& file : good.files) {
    EXPECT_EQ(mounted.read_all(file_inode(file.id)), file.data) << std::hex << file.id;
    if ((file.id >> 24) != 0x13) continue;
    RecordCursor cursor(file.data);
    auto region = file_type::region::Region::unpack(cursor);
    ASSERT_TRUE(region.has_value());
    const Bytes expected = text(fe::dump(fe::region_document(file.id, *region)) + "\n");
    EXPECT_EQ(mounted.read_all(region_inode(file.id), 1000), expected);
    EXPECT_EQ(mounted.fs().attributes(region_inode(file.id))->size, expected.size());
  }
  const Bytes info = text(fe::dump(fe::info_document("archive.dat", database)) + "\n");
  EXPECT_EQ(mounted.read_all(kInfoInode), info);
  EXPECT_EQ(mounted.fs().attributes(kInfoInode)->size, info.size());
  EXPECT_TRUE(mounted.log().empty());
}

TEST(MountContent, ReadsAtAnyOffsetStopAtTheEnd) {
  GoodArchive good;
  Mounted mounted(good.image());
  for (std::uint32_t id : {GoodArchive::kText, GoodArchive::kPlain}) {
    const Bytes& data = good.file(id).data;
    const std::size_t n = data.size();
    auto file = mounted.fs().open(file_inode(id), O_RDONLY);
    ASSERT_TRUE(file.has_value());
    const std::vector<std::pair<std::uint64_t, std::size_t>> reads = {
        {0, 1},  {1, 7},      {1023, 1025}, {n - 1, 10}, {n - 3, 3},
        {n, 10}, {n + 5, 10}, {0, n * 2},   {7, 0}};
    for (const auto& [offset, size] : reads) {
      auto bytes = mounted.fs().read(**file, offset, size);
      ASSERT_TRUE(bytes.has_value());
      const std::size_t begin = std::min<std::size_t>(offset, n);
      const std::size_t end = std::min<std::size_t>(begin + size, n);
      EXPECT_EQ(Bytes(bytes->begin(), bytes->end()),
                Bytes(data.begin() + begin, data.begin() + end))
          << std::hex << id << std::dec << " at " << offset << " for " << size;
    }
  }
  auto empty = mounted.fs().open(file_inode(GoodArchive::kEmpty), O_RDONLY);
  EXPECT_TRUE(mounted.fs().read(**empty, 0, 100)->empty());
}

// The kernel's no-open mode reads by inode: the same bytes at every offset as through an open
// file, for stored, compressed and empty files, Region documents and info.json.
TEST(MountContent, ReadsWithoutAnOpenAgreeWithReadsThroughOne) {
  GoodArchive good;
  Mounted mounted(good.image());
  std::vector<std::uint64_t> inodes = {kInfoInode};
  for (const auto& file : good.files) {
    inodes.push_back(file_inode(file.id));
    if ((file.id >> 24) == 0x13) inodes.push_back(region_inode(file.id));
  }
  for (std::uint64_t inode : inodes) {
    auto file = mounted.fs().open(inode, O_RDONLY);
    ASSERT_TRUE(file.has_value());
    const std::uint64_t n = mounted.fs().attributes(inode)->size;
    const std::vector<std::pair<std::uint64_t, std::size_t>> reads = {
        {0, 1}, {1, 7}, {1023, 1025}, {n ? n - 1 : 0, 10}, {n, 10}, {n + 5, 10}, {0, n * 2 + 1}};
    for (const auto& [offset, size] : reads) {
      auto opened = mounted.fs().read(**file, offset, size);
      auto held = mounted.fs().read(inode, offset, size);
      ASSERT_TRUE(opened.has_value() && held.has_value()) << std::hex << inode;
      EXPECT_EQ(Bytes(held->bytes.begin(), held->bytes.end()),
                Bytes(opened->begin(), opened->end()))
          << std::hex << inode << std::dec << " at " << offset << " for " << size;
    }
  }
  EXPECT_EQ(mounted.fs().read(kRegionsInode, 0, 10).error(), EISDIR);
  EXPECT_EQ(mounted.fs().read(file_inode(0x0E000003), 0, 10).error(), ENOENT);
  EXPECT_TRUE(mounted.log().empty());
}

TEST(MountContent, WritingOpensFailReadOnly) {
  GoodArchive good;
  Mounted mounted(good.image());
  for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC, O_WRONLY | O_APPEND})
    EXPECT_EQ(mounted.fs().open(file_inode(GoodArchive::kPlain), flags).error(), EROFS) << flags;
  EXPECT_EQ(mounted.fs().open(kInfoInode, O_RDWR).error(), EROFS);
  EXPECT_EQ(mounted.fs().open(kRegionsInode, O_RDONLY).error(), EISDIR);
  EXPECT_TRUE(mounted.fs().open(kInfoInode, O_RDONLY).has_value());
}

TEST(MountFaults, DamagedFilesFailWithEioAndAreReportedOnce) {
  Mounted mounted(DamagedArchive::image());
  for (std::uint32_t id :
       {DamagedArchive::kCycle, DamagedArchive::kPastEnd, DamagedArchive::kTruncated}) {
    // A damaged file stats, with a size of at least 1 even where its size word cannot be read
    // (so a listing shows it, and the kernel asks for its bytes); opening or reading it fails.
    auto attributes = mounted.fs().attributes(file_inode(id));
    ASSERT_TRUE(attributes.has_value()) << std::hex << id;
    EXPECT_GT(attributes->size, 0u) << std::hex << id;
    EXPECT_EQ(mounted.read_all(file_inode(id)), std::unexpected(EIO)) << std::hex << id;
    EXPECT_EQ(mounted.read_all(file_inode(id)), std::unexpected(EIO)) << std::hex << id;
    EXPECT_EQ(mounted.fs().read(file_inode(id), 0, 10).error(), EIO) << std::hex << id;
  }
  // A Region that does not decode stats as a file with its stored size (so a listing can show it,
  // and the kernel, which reads no further than a file's size, still asks for its bytes) and
  // fails to open and to read; asking again neither decodes it again nor logs it again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto attributes = mounted.fs().attributes(region_inode(DamagedArchive::kBadRegion));
    ASSERT_TRUE(attributes.has_value());
    EXPECT_EQ(attributes->size, 10u);
    EXPECT_FALSE(attributes->directory);
    EXPECT_EQ(mounted.read_all(region_inode(DamagedArchive::kBadRegion)), std::unexpected(EIO));
    EXPECT_EQ(mounted.fs().read(region_inode(DamagedArchive::kBadRegion), 0, 10).error(), EIO);
  }
  EXPECT_EQ(mounted.fs().lookup(kRegionsInode, "13000002.json")->size, 10u);

  // The neighbours still read.
  EXPECT_EQ(mounted.read_all(file_inode(DamagedArchive::kGoodPlain)), text("plain and whole"));
  EXPECT_TRUE(mounted.read_all(region_inode(DamagedArchive::kGoodRegion)).has_value());
  EXPECT_EQ(mounted.read_all(file_inode(DamagedArchive::kBadRegion))->size(), 10u);

  const auto log = mounted.log();
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_THAT(log[0], HasSubstr("/mnt/06/06000001.bin: "));
  EXPECT_THAT(log[1], HasSubstr("/mnt/06/06000002.bin: "));
  EXPECT_THAT(log[2], HasSubstr("/mnt/06/06000003.bin: "));
  EXPECT_THAT(log[3], HasSubstr("/mnt/regions/13000002.json: Region does not decode"));
  for (const auto& line : log) EXPECT_EQ(line.find('\n'), std::string::npos);
}

// A listing built ahead of its request names nothing in the log and renders nothing: a file whose
// size cannot be read and a Region not rendered yet are left to the listing itself, which names
// the file once; what is had ahead is what that listing gives.
TEST(MountFaults, AttributesAheadNameNoFileAndRenderNoRegion) {
  constexpr std::uint32_t kGood = UnreadableSizeArchive::kFirst;  // compressed, sound
  constexpr std::uint32_t kLost = UnreadableSizeArchive::kFirst + 1;
  const std::uint64_t region = region_inode(UnreadableSizeArchive::kRegion);
  Mounted mounted(UnreadableSizeArchive::image(2, {1}));
  FileSystem& fs = mounted.fs();

  const auto good = fs.attributes_ahead(file_inode(kGood));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size, UnreadableSizeArchive::content(0).size());
  EXPECT_EQ(fs.attributes_ahead(file_inode(kLost)), std::nullopt);
  EXPECT_EQ(fs.attributes_ahead(region), std::nullopt);
  EXPECT_THAT(mounted.log(), ElementsAre());
  EXPECT_EQ(fs.cache_stats().loads, 0u);

  const auto lost = fs.attributes(file_inode(kLost));
  ASSERT_TRUE(lost.has_value());
  EXPECT_GT(lost->size, 0u);
  const auto rendered = fs.attributes(region);
  ASSERT_TRUE(rendered.has_value());
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(fs.attributes_ahead(file_inode(kLost))->size, lost->size);
    EXPECT_EQ(fs.attributes_ahead(region)->size, rendered->size);
    EXPECT_EQ(fs.attributes_ahead(file_inode(kGood))->size, fs.attributes(file_inode(kGood))->size);
  }
  const auto log = mounted.log();
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_THAT(log[0], HasSubstr("/mnt/06/06000001.bin: "));
  EXPECT_EQ(fs.cache_stats().loads, 1u);  // the Region, rendered once
}

TEST(MountFaults, ArchiveTruncatedUnderTheFileSystemGivesEio) {
  GoodArchive good;
  Mounted mounted(good.image());
  // Sizes of stored files come from the directory and were known before.
  const auto stored = mounted.fs().attributes(file_inode(GoodArchive::kPlain));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(::truncate(mounted.path().c_str(), 1024), 0);
  for (const auto& file : good.files) {
    if (file.data.empty()) continue;
    auto attributes = mounted.fs().attributes(file_inode(file.id));
    ASSERT_TRUE(attributes.has_value()) << std::hex << file.id;
    EXPECT_GT(attributes->size, 0u) << std::hex << file.id;
    EXPECT_EQ(mounted.read_all(file_inode(file.id)), std::unexpected(EIO)) << std::hex << file.id;
  }
  EXPECT_GT(mounted.fs().attributes(region_inode(GoodArchive::kBare))->size, 0u);
  EXPECT_EQ(mounted.fs().open(region_inode(GoodArchive::kBare), O_RDONLY).error(), EIO);
  EXPECT_EQ(mounted.fs().read(region_inode(GoodArchive::kBare), 0, 10).error(), EIO);
  // info.json was made at mount time and still reads.
  EXPECT_TRUE(mounted.read_all(kInfoInode).has_value());
}

TEST(MountCache, OneDecompressionPerOpenEvenWhenNothingIsKept) {
  GoodArchive good;
  Mounted mounted(good.image(), /*cache_bytes=*/1);
  auto first = mounted.fs().open(file_inode(GoodArchive::kText), O_RDONLY);
  for (std::uint64_t offset = 0; offset < 2000; offset += 100)
    ASSERT_TRUE(mounted.fs().read(**first, offset, 100).has_value());
  EXPECT_EQ(mounted.fs().cache_stats().loads, 1u);
  EXPECT_EQ(mounted.fs().cache_stats().entries, 0u);  // larger than the whole cache
  auto second = mounted.fs().open(file_inode(GoodArchive::kText), O_RDONLY);
  ASSERT_TRUE(mounted.fs().read(**second, 0, 100).has_value());
  EXPECT_EQ(mounted.fs().cache_stats().loads, 2u);
  // The first open's bytes are still its own.
  EXPECT_EQ((*mounted.fs().read(**first, 0, 4))[0], good.file(GoodArchive::kText).data[0]);
}

// Without an open, the contents read last are held instead: a file larger than the whole cache
// is decompressed once while it is read front to back, and again once others have taken its
// place.
TEST(MountCache, WithoutAnOpenTheFilesReadLastAreHeldWhenNothingIsKept) {
  GoodArchive good;
  Mounted mounted(good.image(), /*cache_bytes=*/1);
  const std::uint64_t text_inode = file_inode(GoodArchive::kText);
  for (std::uint64_t offset = 0; offset < 2000; offset += 100)
    ASSERT_TRUE(mounted.fs().read(text_inode, offset, 100).has_value());
  EXPECT_EQ(mounted.fs().cache_stats().loads, 1u);
  EXPECT_EQ(mounted.fs().cache_stats().entries, 0u);  // larger than the whole cache

  std::vector<std::uint64_t> others;
  for (const auto& file : good.files)
    if (file.id != GoodArchive::kText && file.data.size() > 1)
      others.push_back(file_inode(file.id));
  ASSERT_GE(others.size(), 4u);
  others.resize(4);
  for (std::uint64_t inode : others) ASSERT_TRUE(mounted.fs().read(inode, 0, 100).has_value());
  const std::uint64_t loads = mounted.fs().cache_stats().loads;
  auto again = mounted.fs().read(text_inode, 0, 4);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes[0], good.file(GoodArchive::kText).data[0]);
  EXPECT_EQ(mounted.fs().cache_stats().loads, loads + 1);
}

// What read_ahead hands out after a read of `id` at offset 0: ids and contents, in order.
// `meanwhile` runs before each store, as the reader's own reads would on another thread.
std::vector<std::pair<std::uint32_t, Bytes>> ahead_of(
    FileSystem& fs, std::uint32_t id, const std::function<void(std::uint32_t)>& meanwhile = {}) {
  std::vector<std::pair<std::uint32_t, Bytes>> stored;
  fs.read_ahead(file_inode(id), [&](std::uint64_t inode, const Bytes& content) {
    if (meanwhile) meanwhile(static_cast<std::uint32_t>(inode));
    stored.emplace_back(static_cast<std::uint32_t>(inode), content);
    return true;
  });
  return stored;
}

std::vector<std::uint32_t> ids_of(const std::vector<std::pair<std::uint32_t, Bytes>>& stored) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, content] : stored) ids.push_back(id);
  return ids;
}

std::vector<std::uint32_t> id_range(std::uint32_t first, std::uint32_t end) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = first; id < end; ++id) ids.push_back(id);
  return ids;
}

// A directory of many small files (every third compressed) and one of large ones (600 KiB each,
// the fourth 1.5 MiB), every size known as after a listing with attributes.
class ReadAheadTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSmall = 0x06000000;
  static constexpr std::uint32_t kSmallCount = 3100;
  static constexpr std::uint32_t kLarge = 0x07000000;
  static constexpr std::uint32_t kLargeCount = 12;

  static std::vector<builder::FileSpec> make_files() {
    std::vector<builder::FileSpec> files;
    for (std::uint32_t i = 0; i < kSmallCount; ++i)
      files.push_back(
          {kSmall + i, text(std::string(i * 13 % 700, 'a') + std::to_string(i)), i % 3 == 0});
    for (std::uint32_t i = 0; i < kLargeCount; ++i)
      files.push_back({kLarge + i,
                       Bytes(i == 3 ? 1536u << 10 : 600u << 10, static_cast<std::uint8_t>(i)),
                       false});
    return files;
  }

  void SetUp() override {
    for (const auto& file : files_) ASSERT_TRUE(fs().attributes(file_inode(file.id)).has_value());
  }

  FileSystem& fs() { return mounted_.fs(); }

  std::vector<builder::FileSpec> files_ = make_files();
  Mounted mounted_{builder::build_archive(files_, {})};
};

// A reader going through a directory in listing order (cp -r) gets the next files ahead, in
// batches that stay inside the directory and within their bounds; a single read, a jump, or a
// read the last batch already covers gets nothing.
TEST_F(ReadAheadTest, ReadsInListingOrderGetTheNextFilesAheadAndNothingElseDoes) {
  const std::uint64_t loads = fs().cache_stats().loads;
  EXPECT_THAT(ahead_of(fs(), kSmall + 5), ElementsAre());  // a single read
  EXPECT_THAT(ahead_of(fs(), kSmall + 9), ElementsAre());  // a jump
  EXPECT_EQ(fs().cache_stats().loads, loads);              // neither read anything

  const auto first = ahead_of(fs(), kSmall + 10);  // the next in order
  ASSERT_THAT(ids_of(first), ElementsAreArray(id_range(kSmall + 11, kSmall + 11 + 64)));
  for (std::size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(first[i].second, files_[11 + i].data) << i;
  // A file of the batch read anyway (its store came too late): nothing new.
  EXPECT_THAT(ahead_of(fs(), kSmall + 20), ElementsAre());

  // The first file after each batch: the next batch, twice as long, until the doublings end;
  // then batches of the longest length, and the last one stops at the directory's end.
  std::uint32_t next = kSmall + 11 + 64;
  for (std::size_t length : {128, 256, 512, 1024, 1024}) {
    EXPECT_THAT(ids_of(ahead_of(fs(), next)),
                ElementsAreArray(id_range(next + 1, next + 1 + length)))
        << length;
    next += 1 + static_cast<std::uint32_t>(length);
  }
  ASSERT_EQ(FileSystem::kAheadFiles << FileSystem::kAheadGrowth, 1024u);
  EXPECT_THAT(ids_of(ahead_of(fs(), next)),
              ElementsAreArray(id_range(next + 1, kSmall + kSmallCount)));
  EXPECT_THAT(ahead_of(fs(), kSmall + kSmallCount - 1), ElementsAre());  // the last file

  // Large files, in a run begun anew (a jump back, then the first file): one larger than
  // kAheadLargest is passed over and read as it comes, and a batch ends once it holds
  // kAheadBytes, the next one twice that.
  EXPECT_THAT(ahead_of(fs(), kSmall + 5), ElementsAre());
  EXPECT_THAT(ahead_of(fs(), kLarge), ElementsAre());
  EXPECT_THAT(ids_of(ahead_of(fs(), kLarge + 1)), ElementsAre(kLarge + 2, kLarge + 4));
  EXPECT_THAT(ahead_of(fs(), kLarge + 3), ElementsAre());
  EXPECT_THAT(ids_of(ahead_of(fs(), kLarge + 5)),
              ElementsAre(kLarge + 6, kLarge + 7, kLarge + 8, kLarge + 9));
}

// The reader is faster than the stores: the files it has read itself meanwhile are not stored
// again, and once it goes elsewhere the rest of the batch is not read at all.
TEST_F(ReadAheadTest, ABatchSkipsWhatTheReaderReadAndStopsWhenItGoesElsewhere) {
  EXPECT_THAT(ahead_of(fs(), kSmall + 9), ElementsAre());
  const auto overtaken = ahead_of(fs(), kSmall + 10, [&](std::uint32_t id) {
    if (id == kSmall + 20) {
      EXPECT_THAT(ahead_of(fs(), kSmall + 30), ElementsAre());
    }
  });
  std::vector<std::uint32_t> expected = id_range(kSmall + 11, kSmall + 21);
  for (std::uint32_t id : id_range(kSmall + 31, kSmall + 75)) expected.push_back(id);
  EXPECT_THAT(ids_of(overtaken), ElementsAreArray(expected));

  EXPECT_THAT(ahead_of(fs(), kSmall + 100), ElementsAre());  // a new run
  const std::uint64_t loads = fs().cache_stats().loads;
  const auto left = ahead_of(fs(), kSmall + 101, [&](std::uint32_t id) {
    if (id == kSmall + 110) {
      EXPECT_THAT(ahead_of(fs(), kSmall + 2000), ElementsAre());
    }
  });
  EXPECT_THAT(ids_of(left), ElementsAreArray(id_range(kSmall + 102, kSmall + 111)));
  EXPECT_EQ(fs().cache_stats().loads, loads + 9);  // nothing after the jump was even read
}

// Only contents that read whole go ahead: a damaged file is left for its own read (EIO), and
// named in the log once.
TEST(MountReadAhead, DamagedFilesAreNotStoredAhead) {
  Mounted mounted(DamagedArchive::image());
  FileSystem& fs = mounted.fs();
  for (std::uint32_t id : {DamagedArchive::kCycle, DamagedArchive::kPastEnd,
                           DamagedArchive::kTruncated, DamagedArchive::kGoodPlain})
    ASSERT_TRUE(fs.attributes(file_inode(id)).has_value());
  EXPECT_THAT(ahead_of(fs, DamagedArchive::kCycle), ElementsAre());
  const auto stored = ahead_of(fs, DamagedArchive::kPastEnd);
  ASSERT_THAT(ids_of(stored), ElementsAre(DamagedArchive::kGoodPlain));
  EXPECT_EQ(stored[0].second, text("plain and whole"));
  EXPECT_EQ(fs.read(file_inode(DamagedArchive::kTruncated), 0, 10).error(), EIO);
  const auto log = mounted.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) {
                            return line.find("06000003.bin") != std::string::npos;
                          }),
            1);
}

ContentCache::Loader bytes_of(std::size_t size, int* calls) {
  return [size, calls] {
    ++*calls;
    return std::make_shared<const Bytes>(size, std::uint8_t{1});
  };
}

TEST(ContentCacheTest, DropsTheLeastRecentlyUsedBeyondTheLimit) {
  ContentCache cache(100);
  int a = 0, b = 0, c = 0, big = 0;
  ASSERT_TRUE(cache.get(1, bytes_of(40, &a)).has_value());
  ASSERT_TRUE(cache.get(2, bytes_of(40, &b)).has_value());
  cache.get(1, bytes_of(40, &a));  // 1 is now more recent than 2
  cache.get(3, bytes_of(40, &c));  // 120 > 100: 2 goes
  EXPECT_EQ(cache.stats().bytes, 80u);
  cache.get(1, bytes_of(40, &a));
  cache.get(3, bytes_of(40, &c));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(c, 1);
  cache.get(2, bytes_of(40, &b));  // loaded again; 1 is now the oldest and goes
  EXPECT_EQ(b, 2);
  cache.get(3, bytes_of(40, &c));
  EXPECT_EQ(c, 1);
  cache.get(1, bytes_of(40, &a));
  EXPECT_EQ(a, 2);

  // Larger than the limit: handed out, kept by nobody but the caller.
  auto held = cache.get(4, bytes_of(150, &big));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)->size(), 150u);
  EXPECT_LE(cache.stats().bytes, 100u);
  EXPECT_EQ(cache.stats().evictions, cache.stats().loads - cache.stats().entries);
}

TEST(ContentCacheTest, ConcurrentRequestsShareOneLoadAndFailuresAreKept) {
  ContentCache cache(1 << 20);
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  std::vector<ContentCache::Content> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto result = cache.get(7, [&]() -> ContentCache::Result {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::make_shared<const Bytes>(1000, std::uint8_t{2});
      });
      got[i] = *result;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& content : got) EXPECT_EQ(content.get(), got[0].get());

  int failures = 0;
  for (int i = 0; i < 3; ++i) {
    auto result = cache.get(8, [&]() -> ContentCache::Result {
      ++failures;
      return std::unexpected(std::string("damaged"));
    });
    EXPECT_EQ(result.error(), "damaged");
  }
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace tarnwick_dat::mount
