// The inputs of create: checked by name in their directory, then read ahead on a second thread.
// What must not change with the thread: the order, the bytes, the first failure and nothing read
// after it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <tarnwick_dat/fe/edit.hpp>
#include <tarnwick_dat/paths.hpp>

#include "fixtures.hpp"

namespace tarnwick_dat::fe {
namespace {

using ::testing::HasSubstr;

// Bytes that differ from file to file and within a file, so that a shifted or swapped span shows.
Bytes content_of(std::size_t index, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 31 + index * 7 + i / 251) & 0xFF);
  return bytes;
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path name_for(const std::filesystem::path& dir, std::size_t index) {
  return dir / fmt::format("{:08X}.bin", 0x06000000 + index);
}

// Writes files of these sizes into `dir` and checks them as create does: given as whole paths, or
// (`listed`) as the names a listing of `dir` gives, which `dir` must outlive the inputs for.
std::vector<InputFile> make_inputs(const std::filesystem::path& dir,
                                   const std::vector<std::size_t>& sizes, int dir_fd,
                                   bool listed = false) {
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    write_bytes(name_for(dir, i), content_of(i, sizes[i]));
    paths.push_back(listed ? name_for(dir, i).filename() : name_for(dir, i));
  }
  auto inputs = check_inputs(paths, dir_fd, listed ? &dir : nullptr);
  EXPECT_TRUE(inputs.has_value()) << (inputs ? "" : inputs.error().message);
  return inputs ? *inputs : std::vector<InputFile>{};
}

// A scratch directory for inputs, looked at either by whole path or by name relative to an open
// descriptor of it (`fd` is then valid), as create does where it can.
struct InputDir {
  explicit InputDir(bool by_name) {
    std::filesystem::create_directories(dir.path());
    if (by_name) fd = open_input_dir(dir.path());
  }
  const std::filesystem::path& path() const { return dir.path(); }

  testing::TempDir dir;
  UniqueFd fd;
};

// Every way inputs come: (looked at and opened by name in their directory, given as the names a
// listing of it gives), the last with no descriptor, so opened by a whole path made anew.
constexpr std::pair<bool, bool> kWays[] = {
    {false, false}, {true, false}, {true, true}, {false, true}};

std::string trace(const char* what, bool by_name, bool listed) {
  return std::string(what) + (by_name ? ", opened by name" : ", by whole path") +
         (listed ? ", as listed" : "");
}

TEST(InputReadAheadTest, GivesEveryInputInOrderWithItsBytes) {
  const std::size_t batch = InputReadAhead::kBatchBytes;
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
  };
  std::vector<std::size_t> many(600, 5000);  // about three batches of small files
  many[17] = 0;
  many[300] = 1;
  const std::vector<Case> cases = {
      {"no input", {}},
      {"one empty file", {0}},
      {"small files over several batches", many},
      {"a file larger than a batch between small ones", {10, batch + 4097, 10, batch, 3}},
      {"more large files than there are batches", std::vector<std::size_t>(9, batch / 2 + 1)},
  };
  for (const Case& c : cases) {
    for (const auto& [by_name, listed] : kWays) {
      SCOPED_TRACE(trace(c.what, by_name, listed));
      const InputDir dir(by_name);
      const std::vector<InputFile> inputs = make_inputs(dir.path(), c.sizes, dir.fd.get(), listed);
      ASSERT_EQ(inputs.size(), c.sizes.size());
      InputReadAhead reader(inputs);
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto item = reader.next();
        ASSERT_TRUE(item.has_value()) << item.error().message;
        ASSERT_TRUE(item->has_value()) << "ended at " << i;
        EXPECT_EQ((*item)->input, &inputs[i]);
        EXPECT_FALSE((*item)->packed);
        const Bytes expected = content_of(i, c.sizes[i]);
        ASSERT_TRUE(std::ranges::equal((*item)->bytes, expected)) << "input " << i;
      }
      for (int again = 0; again < 2; ++again) {
        auto end = reader.next();
        ASSERT_TRUE(end.has_value());
        EXPECT_FALSE(end->has_value());
      }
    }
  }
}

TEST(InputReadAheadTest, StoresWhatPackGivesAndPassesOnItsException) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path());
  const std::vector<InputFile> inputs = make_inputs(dir.path(), {100, 200, 300, 400}, -1);
  // Packs the even inputs to their first byte; throws at the fourth.
  InputReadAhead reader(inputs, [&](const InputFile& input, ByteView content) {
    const auto index = static_cast<std::size_t>(&input - inputs.data());
    if (index == 3) throw std::runtime_error("pack failed");
    return index % 2 == 0 ? std::optional<Bytes>(Bytes{content[0]}) : std::nullopt;
  });
  for (std::size_t i = 0; i < 3; ++i) {
    auto item = reader.next();
    ASSERT_TRUE(item.has_value() && item->has_value());
    EXPECT_EQ((*item)->packed, i % 2 == 0);
    const Bytes whole = content_of(i, 100 * (i + 1));
    const Bytes expected = i % 2 == 0 ? Bytes{whole[0]} : whole;
    EXPECT_TRUE(std::ranges::equal((*item)->bytes, expected)) << "input " << i;
  }
  EXPECT_THROW((void)reader.next(), std::runtime_error);
}

// An input that fails when it is read (it was checked, then went or was replaced): the inputs
// before it, then its failure, again on every call; nothing after it is read.
TEST(InputReadAheadTest, StopsAtTheFirstInputThatFailsToRead) {
  struct Case {
    const char* what;
    void (*replace)(const std::filesystem::path& path);
    int status;
    const char* message;
  };
  std::vector<Case> cases = {
      {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, kEditFailed,
       "No such file or directory"},
      {"replaced by a directory",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       kUsage, "is a directory: only regular files go into an archive"},
#ifndef _WIN32
      {"replaced by a symbolic link",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink(p.parent_path() / "06000000.bin", p);
       },
       kUsage, "is a symbolic link (not followed)"},
      {"replaced by a FIFO",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       kUsage, "is a FIFO"},
#endif
  };
  for (const Case& c : cases) {
    for (const auto& [by_name, listed] : kWays) {
      SCOPED_TRACE(trace(c.what, by_name, listed));
      const InputDir dir(by_name);
      // Enough inputs after the failing one to fill every batch, were they read.
      std::vector<std::size_t> sizes(3 + InputReadAhead::kBatches * 4,
                                     InputReadAhead::kBatchBytes / 3);
      const std::vector<InputFile> inputs = make_inputs(dir.path(), sizes, dir.fd.get(), listed);
      ASSERT_EQ(inputs.size(), sizes.size());
      const std::filesystem::path failing = name_for(dir.path(), 2);
      c.replace(failing);
      std::mutex mutex;
      std::vector<std::size_t> packed;  // the inputs read whole, in the order read
      InputReadAhead reader(inputs, [&](const InputFile& input, ByteView) {
        std::lock_guard lock(mutex);
        packed.push_back(static_cast<std::size_t>(&input - inputs.data()));
        return std::optional<Bytes>();
      });
      for (std::size_t i = 0; i < 2; ++i) {
        auto item = reader.next();
        ASSERT_TRUE(item.has_value() && item->has_value());
        EXPECT_EQ((*item)->input, &inputs[i]);
      }
      for (int again = 0; again < 2; ++again) {
        auto failed = reader.next();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().status, c.status);
        EXPECT_THAT(failed.error().message, HasSubstr(path_to_utf8(failing)));
        EXPECT_THAT(failed.error().message, HasSubstr(c.message));
      }
      std::lock_guard lock(mutex);
      EXPECT_EQ(packed, (std::vector<std::size_t>{0, 1}));
    }
  }
}

// Many inputs are looked at in two halves on two threads: the first refusal in the order given
// is still the one reported, in either half, and every size is the file's.
TEST(CheckInputsTest, ManyInputsGiveTheFirstRefusalInOrder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path());
  const std::size_t count = 5000;
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back(name_for(dir.path(), i));
    write_bytes(paths.back(), content_of(i, i % 7));
  }
  const UniqueFd dir_fd = open_input_dir(dir.path());
  auto all = check_inputs(paths, dir_fd.get());
  ASSERT_TRUE(all.has_value()) << all.error().message;
  ASSERT_EQ(all->size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ((*all)[i].path, paths[i]);
    EXPECT_EQ((*all)[i].size, i % 7) << i;
  }
  struct Case {
    std::vector<std::size_t> made_directories;
    std::size_t reported;
  };
  const std::vector<Case> cases = {{{4500}, 4500}, {{4500, 10}, 10}, {{2499, 2500}, 2499}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.made_directories));
    for (const std::size_t i : c.made_directories) {
      std::filesystem::remove(paths[i]);
      std::filesystem::create_directory(paths[i]);
    }
    auto checked = check_inputs(paths, dir_fd.get());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(
        checked.error().message,
        path_to_utf8(paths[c.reported]) + " is a directory: only regular files go into an archive");
    for (const std::size_t i : c.made_directories) {
      std::filesystem::remove(paths[i]);
      write_bytes(paths[i], content_of(i, i % 7));
    }
  }
}

#ifndef _WIN32
// Checked by name in the directory, or given as a listing's names: what stands under the name is
// refused as by whole path, in the same words (the whole path).
TEST(CheckInputsTest, RefusesByNameWhatItRefusesByPath) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path());
  write_bytes(dir / "06000001.bin", content_of(1, 10));
  std::filesystem::create_symlink(dir / "06000001.bin", dir / "06000002.bin");
  ASSERT_EQ(::mkfifo((dir / "06000003.bin").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "06000004.bin");
  write_bytes(dir / "06000001.BIN", content_of(1, 3));
  write_bytes(dir / "notes.txt", content_of(1, 3));
  const UniqueFd dir_fd = open_input_dir(dir.path());
  ASSERT_GE(dir_fd.get(), 0);
  struct Case {
    const char* name;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"06000002.bin", kUsage, "is a symbolic link (not followed)"},
      {"06000003.bin", kUsage, "is a FIFO"},
      {"06000004.bin", kUsage, "is a directory"},
      {"06000005.bin", kUsage, "No such file or directory"},
      {"06000001.BIN", kUsage, "are both file 0x06000001"},
      {"notes.txt", kUsage, "the name is not a file id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> first;  // the message by whole path, which every way must give
    for (const auto& [by_name, listed] : kWays) {
      SCOPED_TRACE(trace("", by_name, listed));
      auto given = [&](const char* name) {
        return listed ? std::filesystem::path(name) : dir / name;
      };
      auto checked = check_inputs({given("06000001.bin"), given(c.name)},
                                  by_name ? dir_fd.get() : -1, listed ? &dir.path() : nullptr);
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().status, c.status);
      EXPECT_THAT(checked.error().message, HasSubstr(path_to_utf8(dir / c.name)));
      EXPECT_THAT(checked.error().message, HasSubstr(c.message));
      if (!first) first = checked.error().message;
      EXPECT_EQ(checked.error().message, *first);
    }
  }
  auto good = check_inputs({dir / "06000001.bin"}, dir_fd.get());
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->front().size, 10u);
  EXPECT_EQ(good->front().dir, dir_fd.get());
  auto listed = check_inputs({"06000001.bin"}, dir_fd.get(), &dir.path());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->front().size, 10u);
  EXPECT_EQ(listed->front().whole_path(), dir / "06000001.bin");
}
#endif

}  // namespace
}  // namespace tarnwick_dat::fe
