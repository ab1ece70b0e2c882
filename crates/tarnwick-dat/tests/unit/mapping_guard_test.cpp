// An archive that shrinks while it is open and mapped: every read fails with an error, never a
// signal, and the library's SIGBUS handler leaves every other SIGBUS to whoever had it before.
//
// Each case runs in a child process started afresh (death tests, "threadsafe" style: the test
// program is run again for that one case), so that a regression shows as a failed test rather
// than the test program dying, and so that the child installs its signal handlers in the order
// the case wants, before the library installs its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <archive_fixture.hpp>
#include <cstdio>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <thread>
#include <vector>

namespace tarnwick_dat {
namespace {

using test::TempArchive;

constexpr std::uint32_t kBlockSize = 1024;
// The archive is cut here: the header, the directory's first blocks and the first files stay.
constexpr std::uint64_t kCut = 64 * 1024;

// Some 2 MiB of files, small ones (copied out of the mapping) and two of 200 KiB (read with
// positioned reads even when mapped, until a plain read meets them again), a third of them
// compressed.
Bytes shrinking_archive_image() {
  std::vector<builder::FileSpec> files;
  for (std::uint32_t i = 0; i < 120; ++i) {
    builder::FileSpec file;
    file.id = 0x06000000u + i;
    const std::size_t size = i % 60 == 59 ? 200 * 1024 : 4000 + 97 * i;
    file.data.resize(size);
    for (std::size_t k = 0; k < size; ++k) file.data[k] = static_cast<std::uint8_t>(k * 7 + i);
    file.compress = i % 3 == 0;
    files.push_back(std::move(file));
  }
  return builder::build_archive(files, {.block_size = kBlockSize});
}

#ifndef _WIN32

// What a caller of each read gets for an entry of an archive cut short under it: an error, never
// bytes and never a signal. Mapped, ArchiveChanged: from the read that meets a page that is gone,
// and from every read after it (which reads with positioned reads, as the mapping may now hold
// zeros). Read, the end-of-data error, as a short read gives. Returns a line for every read that
// did not fail so.
std::vector<std::string> reads_of_a_cut_entry(const DatDatabase& db, const DatFileEntry& entry,
                                              bool mapped) {
  std::vector<std::string> wrong;
  auto expect = [&](const char* what, const std::optional<DatError>& error) {
    const std::string name = fmt::format("{:#010x} {}", entry.id, what);
    if (!error) {
      wrong.push_back(name + ": succeeded");
    } else if (mapped ? !error->archive_changed()
                      : *error != DatError(DatError::Io{IoError::unexpected_eof()})) {
      wrong.push_back(name + ": " + error->debug());
    }
  };
  auto error_of = [](const auto& result) -> std::optional<DatError> {
    if (result) return std::nullopt;
    return result.error();
  };
  class Blocks final : public ChainVisitor {
   public:
    bool block(const ChainBlock&) override { return true; }
  } blocks;

  expect("get_file", error_of(db.get_file(entry.id)));
  expect("get_file checked", error_of(db.get_file(entry.id, {.checked = true})));
  Bytes reused(3, 1);
  expect("get_file into a list", error_of(db.get_file(entry.id, reused)));
  if (!reused.empty()) wrong.push_back(fmt::format("{:#010x}: the list was not emptied", entry.id));
  Bytes exact(entry.size);
  expect("read_file_data_into", error_of(db.read_file_data_into(entry.offset, exact)));
  expect("read_file_data_into checked",
         error_of(db.read_file_data_into(entry.offset, exact, {.checked = true})));
  std::uint8_t word[4];
  expect("read_bytes", error_of(db.read_bytes(entry.offset, word)));
  expect("walk_chain", error_of(db.walk_chain(entry.offset, entry.size, blocks)));
  std::vector<StoredRun> runs;
  expect("stored_runs", error_of(db.stored_runs(entry.offset, entry.size, runs)));
  if (entry.compressed()) expect("content_size", error_of(db.content_size(entry)));
  return wrong;
}

// Opens the archive (twice), reads everything, cuts the file short and reads again: on this
// thread through one database, then on two threads at once through the other; then reads a file
// before the cut, which must still read whole. The first database reads every file plainly
// before the cut, so that after it the long files are copied out of the mapping as well; the
// other reads them checked, which leaves their first plain read after the cut to the positioned
// reads. Ends the process: status 0 when every read behaved, 1 with the wrong ones on standard
// error.
[[noreturn]] void read_while_it_shrinks(bool mapped) {
  const Bytes image = shrinking_archive_image();
  const TempArchive archive(image);
  auto db = DatDatabase::open(archive.path(), OpenOptions{.memory_map = mapped});
  auto other = DatDatabase::open(archive.path(), OpenOptions{.memory_map = mapped});
  if (!db || !other) std::_Exit(4);
  std::vector<DatFileEntry> cut, kept;
  for (const auto& [id, entry] : db->entries()) {
    if (!db->get_file(id) || !other->get_file(id, {.checked = true})) {
      std::fprintf(stderr, "%#010x does not read before the cut\n", id);
      std::_Exit(1);
    }
    // A page past the cut is gone; the page the cut falls in reads as zeros past it.
    if (entry.offset >= kCut + 4096) cut.push_back(entry);
    if (std::uint64_t{entry.offset} + entry.size + 1024 < kCut) kept.push_back(entry);
  }
  // The long files first: the first read to meet a gone page tears the mapping, and every read
  // after it goes to the positioned reads.
  std::stable_partition(cut.begin(), cut.end(),
                        [](const DatFileEntry& entry) { return entry.size >= 64 * 1024; });
  if (cut.size() < 50 || kept.empty() || cut.front().size < 64 * 1024 || cut.front().compressed()) {
    std::_Exit(2);  // the archive is not laid out as meant
  }
  if (::truncate(archive.path().c_str(), static_cast<off_t>(kCut)) != 0) std::_Exit(3);

  std::vector<std::string> wrong;
  for (const DatFileEntry& entry : cut) {
    for (std::string& line : reads_of_a_cut_entry(*db, entry, mapped)) wrong.push_back(line);
  }
  // Two threads meeting the gone pages of the other database at once.
  std::vector<std::string> by_thread[2];
  auto read_all = [&](std::vector<std::string>& lines, auto begin, auto end) {
    for (auto it = begin; it != end; ++it) {
      for (std::string& line : reads_of_a_cut_entry(*other, *it, mapped)) lines.push_back(line);
    }
  };
  std::thread first([&] { read_all(by_thread[0], cut.begin(), cut.end()); });
  read_all(by_thread[1], cut.rbegin(), cut.rend());
  first.join();
  for (auto& lines : by_thread) wrong.insert(wrong.end(), lines.begin(), lines.end());
  // What is still there reads as before.
  for (const DatFileEntry& entry : kept) {
    auto bytes = db->get_file(entry.id, {.checked = true});
    if (!bytes) {
      wrong.push_back(fmt::format("{:#010x} before the cut: {}", entry.id, bytes.error().debug()));
    }
  }
  for (const std::string& line : wrong) std::fprintf(stderr, "%s\n", line.c_str());
  std::_Exit(wrong.empty() ? 0 : 1);
}

class MappingGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MappingGuardTest, ReadsOfAnArchiveThatShrankFailWithAnErrorNotASignal) {
  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "positioned reads");
    EXPECT_EXIT(read_while_it_shrinks(mapped), ::testing::ExitedWithCode(0), "");
  }
}

// The handler in place before the library's, as a test installs it.
extern "C" void exit_42(int) { std::_Exit(42); }

// Installs `handler` for SIGBUS, then opens a mapped archive (the library installs its own
// handler on top) and checks that the library's guard works; then `provoke` raises a SIGBUS of
// another origin.
template <class Provoke>
[[noreturn]] void bus_error_after_opening(void (*handler)(int), Provoke provoke) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGBUS, &action, nullptr) != 0) std::_Exit(3);
  const TempArchive archive(shrinking_archive_image());
  auto db = DatDatabase::open(archive.path());
  if (!db) std::_Exit(4);
  DatFileEntry last{};
  for (const auto& [id, entry] : db->entries())
    if (entry.offset > last.offset && !entry.compressed() && entry.size < 64 * 1024) last = entry;
  if (::truncate(archive.path().c_str(), static_cast<off_t>(kCut)) != 0) std::_Exit(5);
  // The guard is in place: the mapped read fails with its own error.
  auto read = db->get_file(last.id);
  if (read || !read.error().archive_changed()) std::_Exit(6);
  provoke(archive);
  std::_Exit(0);
}

TEST_F(MappingGuardTest, OtherBusErrorsGoToTheHandlerInstalledBefore) {
  // A SIGBUS sent to the process: the earlier handler runs (and ends the process with 42).
  EXPECT_EXIT(bus_error_after_opening(exit_42, [](const TempArchive&) { ::raise(SIGBUS); }),
              ::testing::ExitedWithCode(42), "");
  // A fault outside the library's reads (a mapping of its own, past the end of its file).
  auto touch_gone_page = [](const TempArchive& archive) {
    const int fd = ::open(archive.path().c_str(), O_RDONLY);
    void* mapped = ::mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) std::_Exit(7);
    const volatile std::uint8_t* gone = static_cast<const std::uint8_t*>(mapped) + (512 << 10);
    (void)*gone;
    std::_Exit(8);  // not reached: the load faults
  };
  EXPECT_EXIT(bus_error_after_opening(exit_42, touch_gone_page), ::testing::ExitedWithCode(42), "");
  // With no handler before the library's, such a fault takes the default action.
  EXPECT_EXIT(bus_error_after_opening(SIG_DFL, touch_gone_page), ::testing::KilledBySignal(SIGBUS),
              "");
}

#else

// Windows refuses to cut a file shorter while a view of it is mapped, in every process: that is
// why its mapping guard has nothing to do (mapping_guard_windows.cpp). The archive keeps its
// length and every file reads as before.
TEST(MappingGuardTest, AMappedArchiveCannotBeCutShorter) {
  const TempArchive archive(shrinking_archive_image());
  const auto length = std::filesystem::file_size(archive.path());
  {
    auto db = DatDatabase::open(archive.path(), OpenOptions{.memory_map = true});
    ASSERT_TRUE(db) << db.error().debug();
    std::error_code cut;
    std::filesystem::resize_file(archive.path(), kCut, cut);
    EXPECT_TRUE(cut) << "the archive was cut to " << kCut << " bytes under its mapping";
    EXPECT_EQ(std::filesystem::file_size(archive.path()), length);
    for (const auto& [id, entry] : db->entries()) {
      auto read = db->get_file(id, {.checked = true});
      EXPECT_TRUE(read) << fmt::format("{:#010x}: ", id) << read.error().debug();
    }
  }
  // Without the view it can be.
  std::filesystem::resize_file(archive.path(), kCut);
  EXPECT_EQ(std::filesystem::file_size(archive.path()), kCut);
}

#endif

}  // namespace
}  // namespace tarnwick_dat
