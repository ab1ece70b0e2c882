// The atomic file writer that every front end uses for its output files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <algorithm>
#include <fstream>
#include <tarnwick_dat/fe/output.hpp>
#include <tarnwick_dat/paths.hpp>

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
#ifdef _WIN32
  const int fd = ::_wopen(file.c_str(), _O_RDONLY | _O_BINARY);
#else
  const int fd = ::open(file.c_str(), O_RDONLY);
#endif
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

#ifdef _WIN32
  GTEST_SKIP() << "making a symbolic link needs a privilege on Windows (and under Wine the host's "
                  "links look like the files they name)";
#endif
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

TEST(AtomicOutputTest, NamesOutsideAsciiReachTheFileSystemWhole) {
  testing::TempDir dir;
  const auto folder = dir.path() / path_from_utf8("Ördner ñ");
  auto opened = open_output_dir(folder);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  ASSERT_EQ(write_file_at(opened->get(), "dätei.bin", testing::text_bytes("one")),
            WriteResult::Written);
  EXPECT_EQ(read_text(folder / path_from_utf8("dätei.bin")), "one");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"dätei.bin"});
  // Messages name the file in UTF-8.
  auto missing = write_file(folder / path_from_utf8("nö") / "x.bin", testing::text_bytes("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, HasSubstr("Ördner ñ"));
  EXPECT_THAT(missing.error().message, HasSubstr("nö"));
}

TEST(AtomicOutputTest, AnUncommittedFileLeavesNothingBehind) {
  testing::TempDir dir;
  auto opened = open_output_dir(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  const int dir_fd = opened->get();
  {
    auto file = AtomicFile::create(dir_fd, "a.bin");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write(testing::text_bytes("partial")).has_value());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{file->temp_name()});
  }
  EXPECT_TRUE(names_in(dir.path()).empty());

  // What a fatal-signal handler does: the file in progress disappears.
  // (On Windows the name of a file still open may stay until its last handle is closed, which
  // for a Ctrl-C is the process's exit: it is closed here behind the AtomicFile's back first.)
  auto gone = [&]([[maybe_unused]] AtomicFile& file) {
#ifdef _WIN32
    ::_close(file.fd());
#endif
    EXPECT_TRUE(names_in(dir.path()).empty());
  };
  auto file = AtomicFile::create(dir_fd, "b.bin");
  ASSERT_TRUE(file.has_value());
  discard_pending_output();
  gone(*file);
  file->discard();
  EXPECT_TRUE(names_in(dir.path()).empty());
  // The slot is free again for the next file.
  auto next = AtomicFile::create(dir_fd, "c.bin");
  ASSERT_TRUE(next.has_value());
  discard_pending_output();
  gone(*next);
  next->discard();
  EXPECT_TRUE(names_in(dir.path()).empty());
  ASSERT_TRUE(opened->close().has_value());

  EXPECT_FALSE(AtomicFile::create(dir_fd, "../escape").has_value());
}

TEST(AtomicOutputTest, ErrorsThatRepeatForEveryFile) {
#ifdef EDQUOT
  EXPECT_TRUE((OutputError{OutputError::Kind::System, EDQUOT, ""}).repeats());
#endif
  for (int code : {ENOSPC, EROFS, EACCES})
    EXPECT_TRUE((OutputError{OutputError::Kind::System, code, ""}).repeats()) << code;
  for (int code : {ENAMETOOLONG, EEXIST, EFBIG})
    EXPECT_FALSE((OutputError{OutputError::Kind::System, code, ""}).repeats()) << code;
}

}  // namespace
}  // namespace tarnwick_dat::fe
