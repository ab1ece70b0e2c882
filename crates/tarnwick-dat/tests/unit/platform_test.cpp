// The library's operating-system calls where the systems differ most: which file a path or handle
// is, replacing a file that is open, the writer's positioned writes and cuts, and the archive lock
// between two handles, under names with letters outside ASCII; and how many processors the
// process may use.
#include "platform.hpp"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <archive_fixture.hpp>
#include <bit>
#include <filesystem>
#include <fstream>
#include <string>
#include <tarnwick_dat/paths.hpp>
#include <tarnwick_dat/processors.hpp>
#include <vector>

namespace tarnwick_dat {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PlatformTest : public ::testing::Test {
 protected:
  // A name with letters outside ASCII, to show they reach the system whole.
  void SetUp() override { dir_ = test::unique_temp_dir("platform") / path_from_utf8("Ärchive ñ"); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_.parent_path(), ignored);
  }
  fs::path dir_;
};

TEST_F(PlatformTest, IdentityTellsTheSameFileFromAnother) {
  fs::create_directories(dir_);
  const fs::path archive = dir_ / path_from_utf8("pörtal.dat");
  const fs::path other = dir_ / "other.dat";
  write_text(archive, "archive");
  write_text(other, "archive");
  auto opened = platform::open_read_only(archive);
  ASSERT_TRUE(opened) << opened.error().debug();
  auto by_handle = platform::identity(*opened);
  auto by_path = platform::identity(archive);
  auto by_other = platform::identity(other);
  ASSERT_TRUE(by_handle && by_path && by_other);
  EXPECT_EQ(*by_handle, *by_path);
  EXPECT_NE(*by_handle, *by_other);
  // Another spelling of the same path is the same file.
  EXPECT_EQ(platform::identity(dir_ / "." / path_from_utf8("pörtal.dat")), *by_path);
  EXPECT_EQ(platform::identity(dir_ / "missing.dat").error(), IoError::from_os(ENOENT));
  platform::close(*opened);
}

TEST_F(PlatformTest, ReplaceTakesThePlaceOfAFileWholeOrNotAtAll) {
  fs::create_directories(dir_);
  const fs::path target = dir_ / path_from_utf8("ausgabe-ü.bin");
  const fs::path temporary = dir_ / "ausgabe.tmp";
  write_text(target, "old");
  write_text(temporary, "new");
  // A reader holds the old file open (as a reader of an output may). POSIX moves the name on to
  // the new file and the reader keeps the old bytes. Windows may refuse to move a name on while
  // the file it names is open: then nothing changes, and the replacement works once it is closed.
  auto reader = platform::open_read_only(target);
  ASSERT_TRUE(reader) << reader.error().debug();
  auto replaced = platform::replace(temporary, target);
  std::uint8_t old[3];
  auto got = platform::read_at(*reader, old, 3, 0);
  platform::close(*reader);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(old, old + *got), "old");
#ifdef _WIN32
  if (!replaced) {
    EXPECT_EQ(replaced.error(), IoError::from_os(EACCES)) << replaced.error().debug();
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(read_text(temporary), "new");
    replaced = platform::replace(temporary, target);
  }
#endif
  ASSERT_TRUE(replaced) << replaced.error().debug();
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(fs::exists(temporary));

  EXPECT_EQ(platform::replace(dir_ / "missing", target).error(), IoError::from_os(ENOENT));
  EXPECT_EQ(read_text(target), "new");
}

TEST_F(PlatformTest, WritesAtOffsetsAndCutsThroughAHandleOfItsOwn) {
  fs::create_directories(dir_);
  const fs::path path = dir_ / path_from_utf8("neu-ø.dat");
  auto created = platform::create_new(path);
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(platform::create_new(path).error(), IoError::from_os(EEXIST));
  const std::uint8_t tail[] = {'t', 'a', 'i', 'l'};
  const std::uint8_t head[] = {'h', 'e', 'a', 'd'};
  // Out of order, past the end: the gap reads as zeros.
  ASSERT_TRUE(platform::write_at(*created, 8, tail));
  ASSERT_TRUE(platform::write_at(*created, 0, head));
  ASSERT_TRUE(platform::sync_data(*created));
  EXPECT_EQ(read_text(path), std::string("head\0\0\0\0tail", 12));
  ASSERT_TRUE(platform::truncate(*created, 6));
  EXPECT_EQ(platform::size(*created), 6u);
  std::uint8_t got[6];
  ASSERT_TRUE(platform::read_at(*created, 0, got));
  EXPECT_EQ(std::string(got, got + 6), std::string("head\0\0", 6));
  // Reading all of a range past the end is the end-of-data error.
  EXPECT_EQ(platform::read_at(*created, 2, got).error(), IoError::unexpected_eof());
  // Reserving grows a shorter file (as posix_fallocate does), never cuts a longer one.
  ASSERT_TRUE(platform::reserve(*created, 0, 4096));
  EXPECT_EQ(platform::size(*created), 4096u);
  ASSERT_TRUE(platform::reserve(*created, 0, 100));
  EXPECT_EQ(platform::size(*created), 4096u);
  EXPECT_EQ(read_text(path).substr(0, 6), std::string("head\0\0", 6));
  platform::close(*created);

  EXPECT_EQ(platform::open_for_edit(dir_).error(), IoError::from_os(EISDIR));
  EXPECT_EQ(platform::open_for_edit(dir_ / "missing").error(), IoError::from_os(ENOENT));
}

TEST_F(PlatformTest, OutputCallsSayWhatStandsUnderANameAndNeverReplaceUnasked) {
  fs::create_directories(dir_);
  const fs::path file = dir_ / path_from_utf8("datei-ß.bin");
  const fs::path other = dir_ / "other.bin";
  write_text(file, "file");
  write_text(other, "other");

  auto entry = platform::inspect(file);
  ASSERT_TRUE(entry) << entry.error().debug();
  EXPECT_EQ(entry->type, platform::Entry::Type::Regular);
  EXPECT_EQ(entry->identity, platform::identity(file));
  EXPECT_EQ(platform::inspect(dir_)->type, platform::Entry::Type::Directory);
  EXPECT_EQ(platform::inspect(dir_ / "missing").error(), IoError::from_os(ENOENT));

  // Renaming without replacing: refused over a file, done onto a free name.
  EXPECT_EQ(platform::rename_no_replace(other, file).error(), IoError::from_os(EEXIST));
  EXPECT_EQ(read_text(file), "file");
  const fs::path moved = dir_ / path_from_utf8("verschoben-ü.bin");
  ASSERT_TRUE(platform::rename_no_replace(other, moved));
  EXPECT_EQ(read_text(moved), "other");
  EXPECT_FALSE(fs::exists(other));

  auto held = platform::open_directory(dir_);
  ASSERT_TRUE(held) << held.error().debug();
  EXPECT_EQ(platform::open_directory(file).error(), IoError::from_os(ENOTDIR));
  EXPECT_TRUE(platform::remove_file(moved));
  EXPECT_FALSE(platform::remove_file(moved));
  EXPECT_FALSE(fs::exists(moved));
  platform::close(*held);
}

TEST_F(PlatformTest, TheLockIsHeldByAHandleAndDoesNotStopReads) {
  fs::create_directories(dir_);
  const fs::path path = dir_ / path_from_utf8("gesperrt-å.dat");
  write_text(path, "archive bytes");
  auto editor = platform::open_for_edit(path);
  auto reader = platform::open_read_only(path);
  ASSERT_TRUE(editor && reader);

  ASSERT_EQ(platform::lock(*editor, LockMode::Exclusive, false), true);
  EXPECT_EQ(platform::lock(*reader, LockMode::Shared, false), false);
  EXPECT_EQ(platform::lock(*reader, LockMode::Exclusive, false), false);
  // Advisory as far as the archive's bytes go: reads through another handle go on.
  std::uint8_t got[7];
  auto read = platform::read_at(*reader, got, sizeof got, 0);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(std::string(got, got + *read), "archive");
  platform::unlock(*editor);

  // Readers share; an edit waits for them all.
  ASSERT_EQ(platform::lock(*reader, LockMode::Shared, false), true);
  EXPECT_EQ(platform::lock(*editor, LockMode::Shared, false), true);
  platform::unlock(*editor);
  EXPECT_EQ(platform::lock(*editor, LockMode::Exclusive, false), false);
  platform::unlock(*reader);
  EXPECT_EQ(platform::lock(*editor, LockMode::Exclusive, true), true);
  platform::unlock(*editor);
  platform::close(*editor);
  platform::close(*reader);
}

// A process confined to fewer processors than the system has (taskset, a cpuset, a container)
// is told how many it may use, so that the checker and diff start no threads that only take
// turns.
TEST(UsableProcessorsTest, FollowsTheAffinityItIsConfinedTo) {
#if defined(__linux__)
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&before)));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned confined = usable_processors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(confined, 1u);
#elif defined(_WIN32)
  DWORD_PTR before = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &before, &system));
  EXPECT_EQ(usable_processors(), static_cast<unsigned>(std::popcount(std::uint64_t{before})));
  const DWORD_PTR lowest = before & (~before + 1);
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
  const unsigned confined = usable_processors();
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), before));
  EXPECT_EQ(confined, 1u);
#else
  EXPECT_GE(usable_processors(), 1u);
#endif
}

}  // namespace
}  // namespace tarnwick_dat
