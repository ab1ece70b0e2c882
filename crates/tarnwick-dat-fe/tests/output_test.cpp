// The atomic file writer that every front end uses for its output files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <tarnwick_dat/fe/output.hpp>

#include "fixtures.hpp"

namespace tarnwick_dat::fe {
namespace {

using ::testing::HasSubstr;

using testing::names_in;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AtomicOutputTest, WritesReplacesKeepsAndRefuses) {
  testing::TempDir dir;
  const auto file = dir / "out.bin";
  ASSERT_EQ(write_file(file, testing::text_bytes("one")), WriteResult::Written);
  EXPECT_EQ(read_text(file), "one");
  ASSERT_EQ(write_file(file, testing::text_bytes("two")), WriteResult::Written);
  EXPECT_EQ(read_text(file), "two");
  EXPECT_EQ(write_file(file, testing::text_bytes("three"), {.keep_existing = true, .protect = {}}),
            WriteResult::Kept);
  EXPECT_EQ(read_text(file), "two");

  // The protected file (the archive being read) is never replaced, whatever its name.
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto identity = identity_of(fd);
  ::close(fd);
  ASSERT_TRUE(identity.has_value());
  const auto refused =
      write_file(file, testing::text_bytes("x"), {.keep_existing = false, .protect = identity});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OutputError::Kind::IsArchive);
  EXPECT_THAT(refused.error().message, HasSubstr(file.string()));
  EXPECT_EQ(read_text(file), "two");

  // A link is refused, not followed and not replaced.
  const auto link = dir / "link.bin";
  std::filesystem::create_symlink(file, link);
  const auto through = write_file(link, testing::text_bytes("x"));
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().kind, OutputError::Kind::NotReplaced);
  EXPECT_FALSE(through.error().repeats());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_text(file), "two");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.bin", "out.bin"}));
}

// A new name is written by linking an unnamed file into place: it must come out as the named
// temporary file would (mode 0644 less the umask, nothing else left in the directory), and a
// link that points nowhere is as refused as any other.
TEST(AtomicOutputTest, NewFilesGetTheModeOfNamedOnesAndDanglingLinksAreRefused) {
  testing::TempDir dir;
  const mode_t old_umask = ::umask(027);
  const auto written = write_file(dir / "new.bin", testing::text_bytes("fresh"));
  ::umask(old_umask);
  ASSERT_EQ(written, WriteResult::Written);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(read_text(dir / "new.bin"), "fresh");

  const auto dangling = dir / "dangling.bin";
  std::filesystem::create_symlink(dir / "nowhere.bin", dangling);
  const auto through = write_file(dangling, testing::text_bytes("x"));
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().kind, OutputError::Kind::NotReplaced);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.bin"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling.bin", "new.bin"}));
}

TEST(AtomicOutputTest, AnUncommittedFileLeavesNothingBehind) {
  testing::TempDir dir;
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  {
    auto file = AtomicFile::create(dir_fd, "a.bin");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write(testing::text_bytes("partial")).has_value());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{file->temp_name()});
  }
  EXPECT_TRUE(names_in(dir.path()).empty());

  // What a fatal-signal handler does: the file in progress disappears.
  auto file = AtomicFile::create(dir_fd, "b.bin");
  ASSERT_TRUE(file.has_value());
  discard_pending_output();
  EXPECT_TRUE(names_in(dir.path()).empty());
  file->discard();
  // The slot is free again for the next file.
  auto next = AtomicFile::create(dir_fd, "c.bin");
  ASSERT_TRUE(next.has_value());
  discard_pending_output();
  EXPECT_TRUE(names_in(dir.path()).empty());
  next->discard();
  ::close(dir_fd);

  EXPECT_FALSE(AtomicFile::create(dir_fd, "../escape").has_value());
}

TEST(AtomicOutputTest, ErrorsThatRepeatForEveryFile) {
  for (int code : {ENOSPC, EDQUOT, EROFS, EACCES})
    EXPECT_TRUE((OutputError{OutputError::Kind::System, code, ""}).repeats()) << code;
  for (int code : {ENAMETOOLONG, EEXIST, EFBIG})
    EXPECT_FALSE((OutputError{OutputError::Kind::System, code, ""}).repeats()) << code;
}

}  // namespace
}  // namespace tarnwick_dat::fe
