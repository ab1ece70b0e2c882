// Opening an archive: the header, its truncations, file ownership, and archive discovery.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <archive_fixture.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <unordered_set>

namespace tarnwick_dat {
namespace {

using builder::RawArchive;
using test::declaration_line;
using test::TempArchive;

// Checks how DatDatabase opens a file and how utils chooses which file to open. sample_header and
// header_image build archives in memory, TempArchive puts them on disk, and the open tests compare
// the parsed header or the exact error, down to the header field it names. Handle counts taken
// around opens, failures and moves show when a file is closed. The discovery tests build a scratch
// tree and pass its paths to utils::find_portal_dat_path; one of them also changes
// TARNWICK_PORTAL_DAT for the whole process and puts it back at its end.
DatHeader sample_header() {
  DatHeader header;
  header.magic = 0x5442;
  header.block_size = 1024;
  header.file_size = 3;
  header.dataset = 4;
  header.subset = 5;
  header.free_head = 6;
  header.free_tail = 7;
  header.free_count = 8;
  // With a root offset of 0 there is no directory to load, so the open succeeds with no entries.
  header.root_offset = 0;
  header.new_lru = 10;
  header.old_lru = 11;
  header.use_lru = 12;
  header.master_map_id = 13;
  header.engine_version = 14;
  header.game_version = 15;
  // Zeros stand between the letters and the last of the 16 bytes is 'z', so a reader that stopped
  // at the first zero would fail the comparison.
  header.version_string = {'v', 0, '1', 0xFF, 0, 0, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 'z'};
  header.version_minor = 0xDEADBEEF;
  return header;
}

// Builds an image around the given header, then cuts it or pads it with zeros to exactly length
// bytes. The header takes bytes 320 to 399, so 400 just keeps it whole.
Bytes header_image(const DatHeader& header, std::uint32_t length) {
  RawArchive archive(header.block_size, 400);
  archive.header() = header;
  Bytes image = archive.finish();
  image.resize(length);
  return image;
}

TEST(OpenTest, KeepsEveryHeaderFieldAsRead) {
  const DatHeader header = sample_header();
  TempArchive file(header_image(header, 400));
  auto db = file.open();
  ASSERT_TRUE(db) << db.error().debug();
  // The stored file_size is 3 although the file has 400 bytes: opening keeps the word as read and
  // does not hold it against the real size.
  EXPECT_EQ(db->header(), header);
  EXPECT_EQ(db->header().version_string.size(), 16u);
  EXPECT_TRUE(db->entries().empty());
  EXPECT_EQ(db->archive_size(), 400u);
}

TEST(OpenTest, AcceptsAnyMagicAndBlockSize) {
  DatHeader header = sample_header();
  header.magic = 0;
  header.block_size = 0;
  header.game_version = 0xFFFFFFFF;
  TempArchive file(header_image(header, 4000));
  auto db = file.open();
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(db->header().magic, 0u);
  EXPECT_EQ(db->header().block_size, 0u);
}

// The header starts at 320 with words of four bytes, so file_size is at 328 and a file of 330
// bytes holds only half of it: the error names file_size. version_string fills 380 to 395 and
// reports not_enough_bytes when cut, while the integer fields report unexpected_eof.
TEST(OpenTest, TruncatedHeaderNamesTheFirstIncompleteField) {
  struct Case {
    std::uint32_t length;
    std::string field;
    IoError error;
  };
  const Case cases[] = {
      {0, "magic", IoError::unexpected_eof()},
      {320, "magic", IoError::unexpected_eof()},
      {322, "magic", IoError::unexpected_eof()},
      {330, "file_size", IoError::unexpected_eof()},
      {354, "root_offset", IoError::unexpected_eof()},
      {380, "version_string", IoError::not_enough_bytes()},
      {390, "version_string", IoError::not_enough_bytes()},
      {396, "version_minor", IoError::unexpected_eof()},
      {399, "version_minor", IoError::unexpected_eof()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    TempArchive file(header_image(sample_header(), c.length));
    auto db = file.open();
    ASSERT_FALSE(db);
    const auto* bin_read = db.error().get_if<DatError::BinRead>();
    ASSERT_NE(bin_read, nullptr) << db.error().debug();
    EXPECT_EQ(bin_read->error.io(), c.error);
    // Must stop the test on failure, since the next line indexes the first context entry.
    ASSERT_EQ(bin_read->error.context().size(), 1u);
    const error::ContextEntry& entry = bin_read->error.context()[0];
    EXPECT_EQ(entry.message, "While parsing field '" + c.field + "' in DatHeader");
    EXPECT_EQ(entry.record, "DatHeader");
    EXPECT_EQ(entry.field, c.field);
    EXPECT_EQ(entry.file, "crates/tarnwick-dat/src/lib");
    // Without this check, two zeros would agree on the next line and pass.
    EXPECT_NE(entry.line, 0u);
    EXPECT_EQ(entry.line, declaration_line(c.field));
    EXPECT_FALSE(entry.error.has_value());
  }
}

TEST(OpenTest, MissingFileIsAPathError) {
  const std::filesystem::path path = "/nonexistent-dir/portal.dat";
  auto db = DatDatabase::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), DatError(DatError::PathError{path, IoError::from_os(ENOENT)}));
  EXPECT_EQ(db.error().debug(),
            "PathError { path: \"/nonexistent-dir/portal.dat\", source: Os { code: 2, kind: "
            "NotFound, message: \"No such file or directory\" } }");
}

// A directory gives a BinRead error on 'magic', as a failed read does, and not the PathError that
// a missing file gives.
TEST(OpenTest, DirectoryFailsOnItsFirstField) {
  auto db = DatDatabase::open(std::filesystem::temp_directory_path());
  ASSERT_FALSE(db);
  const auto* bin_read = db.error().get_if<DatError::BinRead>();
  ASSERT_NE(bin_read, nullptr) << db.error().debug();
  EXPECT_EQ(bin_read->error.io(), IoError::from_os(EISDIR));
  ASSERT_EQ(bin_read->error.context().size(), 1u);
  EXPECT_EQ(bin_read->error.context()[0].message, "While parsing field 'magic' in DatHeader");
}

// The files (and other handles) this process holds open.
std::size_t open_descriptors() {
#ifdef _WIN32
  // Stays 0 if the call sets no count, which the caller takes as a reason to skip.
  DWORD handles = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handles);
  return handles;
#else
  std::size_t count = 0;
  // The iterator's own descriptor is in the listing too. It adds one to every count, so
  // differences between two counts stay right.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
#endif
}

TEST(OpenTest, OwnsItsFileAndClosesItOnce) {
  TempArchive good(header_image(sample_header(), 400));
  TempArchive truncated(header_image(sample_header(), 330));
  DatHeader bad_root = sample_header();
  bad_root.root_offset = 5000;  // past the end: the directory load fails
  TempArchive bad_directory(header_image(bad_root, 2000));

  // Taken after the three files are made, so that any handle their making leaves open is part of
  // the baseline.
  const std::size_t baseline = open_descriptors();
  if (baseline == 0) GTEST_SKIP() << "this system does not count a process's open handles (Wine)";
  // One open fails in the header and the other in the directory load after it. Both must close the
  // file they had opened.
  EXPECT_FALSE(truncated.open());
  EXPECT_FALSE(bad_directory.open());
  EXPECT_EQ(open_descriptors(), baseline);
  {
    auto first = good.open();
    ASSERT_TRUE(first);
    auto second = good.open();
    ASSERT_TRUE(second);
    EXPECT_EQ(open_descriptors(), baseline + 2);
    // A move hands the open file over: the count neither grows by a duplicate nor drops by an
    // early close.
    DatDatabase moved(std::move(*first));
    EXPECT_EQ(open_descriptors(), baseline + 2);
    moved = std::move(*second);  // closes the file `moved` held
    EXPECT_EQ(open_descriptors(), baseline + 1);
    // The moved-to object reads through its file: the block at 320 is the header itself, so its
    // payload starts with block_size and file_size.
    auto read = moved.read_file_data(320, 8);
    ASSERT_TRUE(read) << read.error().debug();
    // The block's first four bytes, here the magic, are not payload. Then 1024 reads as 00 04 00
    // 00 in little-endian order and 3 as 03 00 00 00.
    EXPECT_EQ(*read, (Bytes{0x00, 0x04, 0, 0, 3, 0, 0, 0}));
  }
  EXPECT_EQ(open_descriptors(), baseline);
}

TEST(KeyedIdHashTest, KeyChangesPlacementAndSpreadsSequentialIds) {
  // The two keys differ only in their lowest bit, yet no id may hash alike under both.
  const KeyedIdHash a{0x0123456789abcdefull};
  const KeyedIdHash b{0x0123456789abcdeeull};
  int same = 0;
  std::vector<int> buckets(4096);
  for (std::uint32_t id = 0x13000000; id < 0x13000000 + 4096; ++id) {
    same += a(id) == b(id);
    ++buckets[a(id) % buckets.size()];
  }
  EXPECT_EQ(same, 0);
  // 4096 ids in 4096 buckets: a good mixer leaves no bucket crowded.
  EXPECT_LE(*std::max_element(buckets.begin(), buckets.end()), 10);
}

// Archive discovery over a scratch directory tree: <root>/src/crates/lib is the library's source
// directory, <root>/src/dats/portal.dat the candidate beside it.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::unique_temp_path("tarnwick-discovery");
    // Clears a file or empty directory already at this path, which does nothing when there is
    // none; create_directories would fail over a plain file.
    std::filesystem::remove(root_);
    std::filesystem::create_directories(root_ / "src/crates/lib");
    std::filesystem::create_directories(root_ / "src/dats");
    std::ofstream(root_ / "env.dat") << "x";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // SetUp makes only the directory src/dats, so the library candidate exists just in the tests
  // that call this.
  void create_library_candidate() { std::ofstream(root_ / "src/dats/portal.dat") << "x"; }
  std::filesystem::path library_dir() const { return root_ / "src/crates/lib"; }
  std::filesystem::path library_candidate() const {
    return library_dir() / "../../dats/portal.dat";
  }

  std::filesystem::path root_;
};

TEST_F(DiscoveryTest, EnvironmentWinsOverTheLibraryCandidate) {
  create_library_candidate();
  const std::string env = (root_ / "env.dat").string();
  EXPECT_EQ(utils::find_portal_dat_path(env, library_dir()), std::filesystem::path(env));
}

TEST_F(DiscoveryTest, FallsBackToTheUnnormalisedLibraryCandidate) {
  create_library_candidate();
  // Unset, empty and naming a missing file must all lead to the library candidate.
  for (const std::optional<std::string>& env :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{(root_ / "missing.dat").string()}}) {
    const auto found = utils::find_portal_dat_path(env, library_dir());
    ASSERT_TRUE(found);
    // native() compares the text itself; path equality would let a doubled separator pass.
    EXPECT_EQ(found->native(), library_candidate().native());  // "../.." kept as written
  }
}

TEST_F(DiscoveryTest, NeitherCandidateGivesNothing) {
  EXPECT_EQ(utils::find_portal_dat_path(std::nullopt, library_dir()), std::nullopt);
  EXPECT_EQ(utils::find_portal_dat_path((root_ / "missing.dat").string(), library_dir()),
            std::nullopt);
}

TEST_F(DiscoveryTest, LinksAreFollowedAndDirectoriesCount) {
  // Taking an error code keeps a refused link from throwing, so the test can skip instead.
  std::error_code linked;
  std::filesystem::create_symlink(root_ / "env.dat", root_ / "link.dat", linked);
  // Windows lets only administrators and developer mode make symbolic links.
  if (linked) GTEST_SKIP() << "cannot make a symbolic link here: " << linked.message();
  std::filesystem::create_symlink(root_ / "missing.dat", root_ / "dangling.dat");
  // The link is returned under its own name, not resolved to env.dat.
  EXPECT_EQ(utils::find_portal_dat_path((root_ / "link.dat").string(), library_dir()),
            root_ / "link.dat");
  // A link whose target is missing counts as no file.
  EXPECT_EQ(utils::find_portal_dat_path((root_ / "dangling.dat").string(), library_dir()),
            std::nullopt);
  EXPECT_EQ(utils::find_portal_dat_path(root_.string(), library_dir()), root_);
}

// Sets (or, given nothing, removes) an environment variable of this process.
void set_environment(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // An empty value removes it there.
  ASSERT_EQ(::_putenv_s(name, value ? value->c_str() : ""), 0);
#else
  ASSERT_EQ(value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name), 0);
#endif
}

TEST_F(DiscoveryTest, EnvironmentVariableIsReadUnchanged) {
  const char* saved = std::getenv("TARNWICK_PORTAL_DAT");
  // Copied into a string because the pointer from getenv may no longer hold after the variable is
  // set below.
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::string env = (root_ / "env.dat").string();
  set_environment("TARNWICK_PORTAL_DAT", env);
  EXPECT_EQ(utils::get_portal_dat_path(), std::filesystem::path(env));

#ifndef _WIN32
  // (Windows keeps the environment as UTF-16 text: every value there converts to UTF-8.)
  // A value that is not valid UTF-8 is treated as unset, even when it names a file.
  const std::string latin1 = (root_ / "caf\xE9.dat").string();
  // The byte E9 opens a three-byte sequence in UTF-8, but a dot follows it, so the name is not
  // valid UTF-8.
  std::ofstream(latin1) << "x";
  set_environment("TARNWICK_PORTAL_DAT", latin1);
  const auto found = utils::get_portal_dat_path();
  EXPECT_NE(found, std::filesystem::path(latin1));
  // Compared with a lookup that has no environment value, so the check holds whether or not the
  // source tree has a portal.dat.
  EXPECT_EQ(found, utils::find_portal_dat_path(std::nullopt, utils::library_source_dir()));

#endif

  // The checks above are all EXPECT, so a failed one still reaches this line; an empty optional
  // removes the variable again.
  set_environment("TARNWICK_PORTAL_DAT", previous);
}

TEST(LibrarySourceDirTest, IsTheLibraryDirectoryOfTheSourceTree) {
  const std::filesystem::path& dir = utils::library_source_dir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_EQ(dir.filename(), "tarnwick-dat");
  EXPECT_TRUE(std::filesystem::exists(dir / "src/lib.cpp"));
}

}  // namespace
}  // namespace tarnwick_dat
