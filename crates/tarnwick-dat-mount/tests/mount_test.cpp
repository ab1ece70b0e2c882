// End to end: the built tool mounts builder-made archives and the tests read them through the
// kernel. They need /dev/fuse and root; without them they skip and say why. Every mount is undone
// in TearDown, the daemon dies with the test process (PR_SET_PDEATHSIG), and the ctest cleanup
// step unmounts whatever a killed test left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tarnwick_dat/mount/filesystem.hpp>
#include <thread>

#include "fixtures.hpp"

namespace tarnwick_dat::mount {
namespace {

using fe::testing::DamagedArchive;
using fe::testing::GoodArchive;
using fe::testing::UnreadableSizeArchive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened reads as an empty string, with no error. The tests
// that expect no output therefore check the exit status as well.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Turns captured tool output into the type read_file returns, so that a mounted file and the
// tool's output compare byte for byte.
Bytes as_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Why mounts cannot be tested on this machine; empty when they can.
std::string fuse_unavailable() {
  // The checks run from the most basic need to the most particular, and the first that fails
  // supplies the skip message. The device is also opened, not just looked up, because a node can
  // exist and still refuse to open, as in a container without the device permission.
  if (::access("/dev/fuse", F_OK) != 0) return "/dev/fuse does not exist";
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(fd);
  if (::geteuid() != 0) return "the tests mount as root and this process is not root";
  if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0)
    return "fusermount3 is not installed";
  return {};
}

// Reads the kernel's mount table instead of touching the directory, so it also answers for a dead
// mount, where a file system call may fail. The match is on plain text: `point` must be absolute
// and spelled as the kernel prints it.
bool is_mounted(const std::filesystem::path& point) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string field;
    // Leaves the fifth field, the mount point, in `field`. In "36 35 98:0 / /tmp/x/mnt rw" the
    // loop reads 36, 35, 98:0, / and stops on /tmp/x/mnt.
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == point.string()) return true;
  }
  return false;
}

// Starts `args` with standard output to /dev/null and standard error to `err`. The child gets
// SIGTERM when this process dies.
pid_t start(const std::vector<std::string>& args, const std::filesystem::path& out,
            const std::filesystem::path& err) {
  // execv wants writable, null-terminated pointers, so the arguments are copied and `argv` points
  // into the copies, which must outlive it. Both are built before the fork so that the child makes
  // system calls and allocates nothing: another thread could have held the allocator's lock at the
  // fork.
  std::vector<std::string> strings = args;
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Taken before the fork, for the child to compare with its parent once the death signal is
  // armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers a parent that dies after prctl. If the parent died between fork and
    // prctl, the child already has another parent and no signal will come, so it leaves by itself.
    // The signal follows the thread that forked, so start() belongs on a thread that outlives the
    // child.
    if (::getppid() != parent) ::_exit(127);
    const int in_fd = ::open("/dev/null", O_RDONLY);
    // Both output files are emptied at each start, so a reused name holds the latest run alone. A
    // process that is still running needs names of its own, which is why the daemon, run_tool and
    // run_tool_raw write to different files.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for `pid` up to `timeout`; kills it after that. The exit status, or 128 + signal.
int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  // waitpid has no timeout, so the wait is a poll every 10 ms against a steady clock, which
  // changes to the system time do not move.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // A pid that is not a child of this process, or was already reaped, gives -1 at once instead
    // of waiting out the timeout. An interrupted call is tried again.
    if (done < 0 && errno != EINTR) return -1;
    // The second waitpid blocks, which is fine after SIGKILL, and reaps the child so that no
    // zombie stays. A timeout therefore normally shows as 128 + 9 = 137.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // A tool that exits with 8 gives 8; one ended by SIGTERM gives 128 + 15 = 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The status starts at -1, which is also what wait_for gives when there is no such child. `out`
// stays empty in runs made by run_tool_raw.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A fresh directory named so that the cleanup step can tell whose mounts are stale.
class ScratchDir {
 public:
  // The process id separates test processes that run side by side, and the counter separates
  // directories within one process: process 812 makes tarnwick-mount-812-0, then
  // tarnwick-mount-812-1. A process id can come round again, so leftovers under the same name are
  // removed first.
  ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tarnwick-mount-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_ / "mnt");
  }
  ~ScratchDir() {
    std::error_code ec;
    // While something is still mounted the tree stays: removal would descend into the mount, and
    // the cleanup step needs the directory to find it. The error_code overload keeps the
    // destructor from throwing.
    if (!is_mounted(path_ / "mnt")) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

ToolRun run_tool(const ScratchDir& dir, std::vector<std::string> args,
                 std::chrono::milliseconds timeout = 30s) {
  // `args` holds what follows the program name. It is taken by value, so the insertion leaves the
  // caller's list as it was.
  args.insert(args.begin(), TARNWICK_DAT_TOOL);
  const pid_t pid = start(args, dir / "run.out", dir / "run.err");
  ToolRun run;
  run.status = wait_for(pid, timeout);
  run.out = read_text(dir / "run.out");
  run.err = read_text(dir / "run.err");
  return run;
}

// Reads a whole file; the errno of the first failure otherwise.
std::expected<Bytes, int> read_file(const std::filesystem::path& path) {
  // Uses system calls instead of a stream because the tests compare the exact errno, EIO above
  // all, which a stream does not report.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // Saved before close, which may set errno itself. A failure part way through drops the bytes
      // read so far: the result is the whole file or an error, not a prefix.
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    // The end is where read returns 0, not where the reported size says, so the content is checked
    // independently of st_size.
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

// Names come in the order the directory gives them, unsorted, so an ElementsAre check on a mounted
// directory also checks the order in which the daemon lists. A directory that cannot be opened
// gives an empty list, the same as an empty one.
std::vector<std::string> list_dir(const std::filesystem::path& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// The top byte of the id names the directory: 0x06000001 becomes 06/06000001.bin.
std::string bin_name(std::uint32_t id) { return fmt::format("{:02x}/{:08x}.bin", id >> 24, id); }

// The names an open directory lists from where it stands, read `buffer` bytes at a time (each
// read one request to the daemon), `reads` reads at most.
std::vector<std::string> list_in_pieces(int fd, std::size_t buffer, std::size_t reads = SIZE_MAX) {
  // Calls getdents64 directly because readdir chooses its own buffer size, and the tests need to
  // set it.
  std::vector<std::string> names;
  std::vector<char> bytes(buffer);
  for (std::size_t i = 0; i < reads; ++i) {
    // The kernel keeps the position in `fd`, so the next call goes on where this one ended, and so
    // would a second call of this function on the same descriptor.
    const long got = ::syscall(SYS_getdents64, fd, bytes.data(), bytes.size());
    // Zero is the end and a negative value an error. Both stop the loop, so a failed listing shows
    // up as a list that is too short.
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(bytes.data() + at);
      if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
        names.emplace_back(entry->d_name);
      // Records vary in length with the name, so the step is the record's own length. A
      // 12-character name takes 19 bytes of header and 13 with its terminator, 32 in all.
      at += entry->d_reclen;
    }
  }
  return names;
}

// Holds one archive, one mount point and at most one tracked foreground daemon. `daemon_` is -1
// whenever no child is waiting to be reaped; mount() sets it, and whoever waits for the child
// clears it.
class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. TearDown still runs, and finds nothing
    // to undo.
    if (const std::string why = fuse_unavailable(); !why.empty())
      GTEST_SKIP() << "FUSE mounts cannot be tested here: " << why;
  }

  // A test may already have unmounted. The second call then finds no mount and no daemon, and
  // returns at once.
  void TearDown() override { unmount(); }

  // Writes `image` as the archive and mounts it in the foreground, with `extra` arguments.
  void mount(const Bytes& image, const std::vector<std::string>& extra = {}) {
    // A failed ASSERT leaves this function but not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(builder::write_bytes(archive_, image).has_value());
    // With -f the tool stays in the foreground as a direct child, so its exit status can be
    // collected and its standard error goes to daemon.err.
    std::vector<std::string> args = {TARNWICK_DAT_TOOL, "-a", archive_.string(),
                                     "mount",           "-f", mnt_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ = start(args, dir_ / "daemon.out", dir_ / "daemon.err");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!is_mounted(mnt_)) {
      int status = 0;
      // waitpid gives 0 while the child runs. Checking it in each round makes a daemon that gives
      // up fail the test at once, with its own message, instead of after 20 s.
      ASSERT_EQ(::waitpid(daemon_, &status, WNOHANG), 0)
          << "the mount ended early: " << read_text(dir_ / "daemon.err");
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no mount after 20 s";
      std::this_thread::sleep_for(10ms);
    }
  }

  bool daemon_alive() const {
    int status = 0;
    // The check on `daemon_` matters because waitpid(-1) would ask about any child. If the daemon
    // has ended, this call reaps it and its exit status is lost to a later unmount().
    return daemon_ > 0 && ::waitpid(daemon_, &status, WNOHANG) == 0;
  }

  // Unmounts with fusermount3 (lazily if that fails) and returns the daemon's exit status.
  int unmount() {
    if (is_mounted(mnt_)) {
      ToolRun run = run_tool_raw({"/usr/bin/fusermount3", "-u", mnt_.string()});
      // The mount table is checked as well as the status. A lazy unmount detaches the point even
      // while a file on it is open, as after a test that failed before closing its descriptor.
      if (run.status != 0 || is_mounted(mnt_))
        run_tool_raw({"/usr/bin/fusermount3", "-uz", mnt_.string()});
    }
    int status = -1;
    // `daemon_` is cleared before the wait, so a later call does not wait for a pid that is
    // already reaped and may belong to another process. With no tracked daemon the result is -1.
    if (daemon_ > 0) status = wait_for(std::exchange(daemon_, -1), 20s);
    return status;
  }

  // Runs a program given by its full path, since execv does not search PATH. Its output goes to
  // raw.* so that it does not overwrite the tool's or the daemon's.
  ToolRun run_tool_raw(const std::vector<std::string>& args) {
    const pid_t pid = start(args, dir_ / "raw.out", dir_ / "raw.err");
    ToolRun run;
    run.status = wait_for(pid, 20s);
    run.err = read_text(dir_ / "raw.err");
    return run;
  }

  // The log is complete only once the daemon has ended, so tests that check its contents unmount
  // first.
  std::string daemon_err() const { return read_text(dir_ / "daemon.err"); }

  // Must stay ahead of `archive_` and `mnt_`: members are initialised in order of declaration, and
  // both paths are built from it.
  ScratchDir dir_;
  std::filesystem::path archive_ = dir_ / "archive.dat";
  std::filesystem::path mnt_ = dir_ / "mnt";
  pid_t daemon_ = -1;
};

// Checks the mount against two independent readers of the same archive: the library for the raw
// files, and the tool's --json output for the region and info files.
TEST_F(MountTest, EveryFileReadsAsTheLibraryAndTheToolGiveIt) {
  GoodArchive good;
  ASSERT_NO_FATAL_FAILURE(mount(good.image()));
  EXPECT_THAT(list_dir(mnt_), ElementsAre("01", "06", "0e", "13", "info.json", "regions"));
  EXPECT_THAT(list_dir(mnt_ / "13"), ElementsAre("13000000.bin", "13000010.bin", "13ffffff.bin"));

  auto database = DatDatabase::open(archive_);
  ASSERT_TRUE(database.has_value());
  struct stat archive_stat {};
  ASSERT_EQ(::stat(archive_.c_str(), &archive_stat), 0);
  for (const auto& [id, entry] : database->entries()) {
    const auto path = mnt_ / bin_name(id);
    EXPECT_EQ(read_file(path), database->get_file(id).value()) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_ino, file_inode(id));
    EXPECT_EQ(st.st_mode, S_IFREG | 0444);
    // The size is compared with the data the fixture put in, not with what the library read back,
    // so an error shared by library and mount would still show.
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), good.file(id).data.size());
    EXPECT_EQ(st.st_mtim.tv_sec, archive_stat.st_mtim.tv_sec);
  }
  for (std::uint32_t id : {GoodArchive::kNonfinite, GoodArchive::kRandom, GoodArchive::kBare}) {
    // The tool takes the id as 0x13000010 while the mounted name is 13000010.json, hence the two
    // formats.
    const ToolRun region =
        run_tool(dir_, {"-a", archive_.string(), "region", fmt::format("{:#x}", id), "--json"});
    ASSERT_EQ(region.status, 0) << region.err;
    EXPECT_EQ(read_file(mnt_ / "regions" / fmt::format("{:08x}.json", id)), as_bytes(region.out));
  }
  const ToolRun info = run_tool(dir_, {"-a", archive_.string(), "info", "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(read_file(mnt_ / "info.json"), as_bytes(info.out));
  struct stat root {};
  ASSERT_EQ(::stat(mnt_.c_str(), &root), 0);
  EXPECT_EQ(root.st_mode, S_IFDIR | 0555);

  EXPECT_EQ(unmount(), 0) << daemon_err();
  EXPECT_FALSE(is_mounted(mnt_));
  // A mount with no damage must log nothing at all, and this is read after the daemon has ended.
  EXPECT_EQ(daemon_err(), "");
}

TEST_F(MountTest, ReadsAtOddOffsetsAcrossTheEndAndFromSeveralThreads) {
  GoodArchive good;
  ASSERT_NO_FATAL_FAILURE(mount(good.image()));
  for (std::uint32_t id : {GoodArchive::kText, GoodArchive::kPlain, GoodArchive::kRandom}) {
    const Bytes& data = good.file(id).data;
    const std::size_t n = data.size();
    const int fd = ::open((mnt_ / bin_name(id)).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Offset and size pairs around the start, the end and beyond it. The subtractions are
    // unsigned, so the files chosen must hold at least three bytes.
    const std::vector<std::pair<std::size_t, std::size_t>> reads = {
        {1, 7}, {1023, 1025}, {n - 1, 10}, {n - 3, 3}, {n, 10}, {n + 4097, 10}, {3, n + 100}};
    for (const auto& [offset, size] : reads) {
      Bytes buffer(size);
      const ssize_t got = ::pread(fd, buffer.data(), size, static_cast<off_t>(offset));
      // Clamps the request to the file to find what pread must return: {n - 1, 10} gives 1 byte,
      // {n, 10} and {n + 4097, 10} give 0, and {3, n + 100} gives n - 3.
      const std::size_t begin = std::min(offset, n);
      const std::size_t end = std::min(begin + size, n);
      ASSERT_EQ(got, static_cast<ssize_t>(end - begin))
          << std::hex << id << std::dec << " at " << offset;
      buffer.resize(static_cast<std::size_t>(got));
      EXPECT_EQ(buffer, Bytes(data.begin() + begin, data.begin() + end));
    }
    ::close(fd);
  }

  std::vector<std::thread> readers;
  // The threads count matches and the main thread asserts after joining them. A read that fails
  // compares unequal, so it counts as a mismatch too. Three threads read each of the two files at
  // once.
  std::atomic<int> matches{0};
  for (int i = 0; i < 6; ++i)
    readers.emplace_back([&, i] {
      const std::uint32_t id = i % 2 ? GoodArchive::kText : GoodArchive::kRandom;
      if (read_file(mnt_ / bin_name(id)) == good.file(id).data) ++matches;
    });
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(matches.load(), 6);
}

// The process is root, which mode bits such as 0444 do not hold back, so the refusals must come
// from the file system being read-only. That is why the error has to be EROFS and not a permission
// error.
TEST_F(MountTest, ChangesFailWithErofsAndTheArchiveStaysUntouched) {
  GoodArchive good;
  const Bytes image = good.image();
  ASSERT_NO_FATAL_FAILURE(mount(image));
  struct stat before {};
  ASSERT_EQ(::stat(archive_.c_str(), &before), 0);
  const std::string file = (mnt_ / bin_name(GoodArchive::kPlain)).string();
  const std::string dir = (mnt_ / "0e").string();

  // The calls are stored as lambdas that refer to the local paths, and run in the loop below while
  // those still exist.
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"open for writing", [&] { return ::open(file.c_str(), O_WRONLY); }},
      {"open read-write", [&] { return ::open(file.c_str(), O_RDWR); }},
      {"create", [&] { return ::open((dir + "/new.bin").c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"rename", [&] { return ::rename(file.c_str(), (dir + "/moved.bin").c_str()); }},
      {"rename a directory", [&] { return ::rename(dir.c_str(), (mnt_ / "ff").c_str()); }},
      {"unlink", [&] { return ::unlink(file.c_str()); }},
      {"mkdir", [&] { return ::mkdir((mnt_ / "new").c_str(), 0755); }},
      {"rmdir", [&] { return ::rmdir((mnt_ / "regions").c_str()); }},
      {"truncate", [&] { return ::truncate(file.c_str(), 0); }},
      {"chmod", [&] { return ::chmod(file.c_str(), 0644); }},
      {"symlink", [&] { return ::symlink("x", (dir + "/link").c_str()); }},
  };
  for (const Case& c : cases) {
    // Cleared so that an errno left by the previous case cannot pass for this one's.
    errno = 0;
    const int result = c.call();
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(errno, EROFS) << c.what << ": " << std::strerror(errno);
  }
  // Unmounted before the comparison, so that anything the daemon might write on its way out would
  // be seen too.
  EXPECT_EQ(unmount(), 0) << daemon_err();
  EXPECT_EQ(read_file(archive_), image);
  struct stat after {};
  ASSERT_EQ(::stat(archive_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Together with the seconds this catches a rewrite that left the same bytes behind.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(MountTest, DamagedFileGivesEioWhileItsNeighboursRead) {
  ASSERT_NO_FATAL_FAILURE(mount(DamagedArchive::image()));
  // Listings carry attributes; a damaged entry is still listed.
  EXPECT_THAT(list_dir(mnt_ / "06"),
              ElementsAre("06000001.bin", "06000002.bin", "06000003.bin", "06000004.bin"));
  EXPECT_THAT(list_dir(mnt_ / "regions"), ElementsAre("13000001.json", "13000002.json"));
  for (std::uint32_t id :
       {DamagedArchive::kCycle, DamagedArchive::kPastEnd, DamagedArchive::kTruncated})
    EXPECT_EQ(read_file(mnt_ / bin_name(id)), std::unexpected(EIO)) << std::hex << id;
  EXPECT_EQ(read_file(mnt_ / "regions" / "13000002.json"), std::unexpected(EIO));
  // ... yet each stats, with its stored size, so that `ls -l` shows it like its neighbours (and
  // the kernel, which reads no further than the size, still asks the daemon and gets EIO above).
  for (const auto& name :
       {"regions/13000002.json", "06/06000001.bin", "06/06000002.bin", "06/06000003.bin"}) {
    struct stat damaged {};
    EXPECT_EQ(::stat((mnt_ / name).c_str(), &damaged), 0) << name << ": " << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(damaged.st_mode)) << name;
    EXPECT_GT(damaged.st_size, 0) << name;
  }

  EXPECT_EQ(read_file(mnt_ / bin_name(DamagedArchive::kGoodPlain)), as_bytes("plain and whole"));
  EXPECT_TRUE(read_file(mnt_ / "regions" / "13000001.json").has_value());
  // The file's raw bytes need no decoding, so this checks that they can be read, without comparing
  // them.
  EXPECT_TRUE(read_file(mnt_ / bin_name(DamagedArchive::kBadRegion)).has_value());

  EXPECT_EQ(unmount(), 0);
  const std::string err = daemon_err();
  for (const char* name : {"06/06000001.bin: ", "06/06000002.bin: ", "06/06000003.bin: ",
                           "regions/13000002.json: Region does not decode"})
    EXPECT_THAT(err, HasSubstr("tarnwick-dat: " + (mnt_ / name).string())) << err;
  // Three .bin files and one region file make four lines, although these files were listed, read
  // and statted: the damage in a file is logged once.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;
}

// A directory listed in many small requests (the daemon builds each next one ahead) lists every
// name once, in order, with its size; a file whose size cannot be read is named in the log when it
// is listed, and not when the lister stops before it.
TEST_F(MountTest, ListingsInManyRequestsAreWholeAndNameDamageOnlyWhenListed) {
  constexpr std::uint32_t kCount = 300;
  // Four-KiB requests hold some twenty entries: one file in the first, one in the second.
  const std::vector<std::uint32_t> unreadable = {10, 40};
  const Bytes image = UnreadableSizeArchive::image(kCount, unreadable);
  std::vector<std::string> expected;
  for (std::uint32_t i = 0; i < kCount; ++i)
    expected.push_back(fmt::format("{:08x}.bin", UnreadableSizeArchive::kFirst + i));
  const std::string early = (mnt_ / bin_name(UnreadableSizeArchive::kFirst + 10)).string();
  const std::string late = (mnt_ / bin_name(UnreadableSizeArchive::kFirst + 40)).string();

  ASSERT_NO_FATAL_FAILURE(mount(image));
  int fd = ::open((mnt_ / "06").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::vector<std::string> first = list_in_pieces(fd, 4096, 1);
  ::close(fd);
  // These two bounds guard the premise of the test: the first piece must hold index 10 and not
  // index 40. With 24 names in a piece, the one built ahead would cover 24 to 47, so the late file
  // could be prepared without being listed, and must still stay out of the log.
  ASSERT_GT(first.size(), 10u);
  ASSERT_LT(first.size(), 40u);
  EXPECT_EQ(first, std::vector<std::string>(expected.begin(), expected.begin() + first.size()));
  EXPECT_EQ(unmount(), 0);
  std::string err = daemon_err();
  EXPECT_THAT(err, HasSubstr(early + ": ")) << err;
  EXPECT_THAT(err, ::testing::Not(HasSubstr(late))) << err;

  // A second mount in the same fixture works because unmount() cleared `daemon_`, and the start
  // empties daemon.err, so the log below belongs to this mount alone.
  ASSERT_NO_FATAL_FAILURE(mount(image));
  fd = ::open((mnt_ / "06").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(list_in_pieces(fd, 4096), expected);
  ::close(fd);
  EXPECT_EQ(list_dir(mnt_ / "06"), expected);  // again, in the C library's own pieces
  for (std::uint32_t i = 0; i < kCount; ++i) {
    struct stat st {};
    ASSERT_EQ(::stat((mnt_ / "06" / expected[i]).c_str(), &st), 0) << expected[i];
    // For the two files whose size cannot be read there is no true size to compare, so a positive
    // one is enough.
    if (std::find(unreadable.begin(), unreadable.end(), i) == unreadable.end())
      EXPECT_EQ(static_cast<std::size_t>(st.st_size), UnreadableSizeArchive::content(i).size())
          << expected[i];
    else
      EXPECT_GT(st.st_size, 0) << expected[i];
  }
  EXPECT_EQ(unmount(), 0);
  err = daemon_err();
  EXPECT_THAT(err, HasSubstr(early + ": ")) << err;
  EXPECT_THAT(err, HasSubstr(late + ": ")) << err;
  // One line for each of the two damaged files, although the directory was listed twice and each
  // file was statted.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST_F(MountTest, ArchiveTruncatedWhileMountedGivesEioAndCtrlCStillUnmounts) {
  GoodArchive good;
  ASSERT_NO_FATAL_FAILURE(mount(good.image()));
  ASSERT_TRUE(read_file(mnt_ / "info.json").has_value());
  // The daemon has the archive open and now finds it cut to its first 1024 bytes.
  ASSERT_EQ(::truncate(archive_.c_str(), 1024), 0);
  for (const auto& file : good.files) {
    // An empty file has no bytes to lose, so no error is expected of it.
    if (file.data.empty()) continue;
    EXPECT_EQ(read_file(mnt_ / bin_name(file.id)), std::unexpected(EIO)) << std::hex << file.id;
  }
  EXPECT_EQ(read_file(mnt_ / "regions" / "13000000.json"), std::unexpected(EIO));
  // Data that vanishes under a running process can kill it: touching a mapped page beyond a file's
  // new end raises SIGBUS, for example. The daemon must answer with EIO and go on serving.
  EXPECT_TRUE(daemon_alive());
  EXPECT_THAT(list_dir(mnt_ / "06"), ElementsAre("06000001.bin"));

  // Ctrl-C in the foreground unmounts.
  ASSERT_EQ(::kill(daemon_, SIGINT), 0);
  // Waits directly instead of through unmount(), which would run fusermount3 and hide whether the
  // signal alone was enough. Clearing `daemon_` keeps TearDown from waiting again.
  EXPECT_EQ(wait_for(std::exchange(daemon_, -1), 20s), 0) << daemon_err();
  EXPECT_FALSE(is_mounted(mnt_));
}

TEST_F(MountTest, InTheBackgroundTheToolReturnsOnceTheMountIsReady) {
  GoodArchive good;
  ASSERT_TRUE(builder::write_bytes(archive_, good.image()).has_value());
  // Without -f the process that run_tool waits for is the one that returns to the caller. The
  // daemon left behind is its fork, and a fork does not inherit the death signal, so it is the
  // unmount that ends it.
  const ToolRun run = run_tool(dir_, {"-a", archive_.string(), "mount", mnt_.string(), "--log",
                                      (dir_ / "mount.log").string(), "--cache-mib", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Checked once, without polling: the mount must already be there when the tool returns.
  ASSERT_TRUE(is_mounted(mnt_));
  EXPECT_EQ(read_file(mnt_ / bin_name(GoodArchive::kText)), good.file(GoodArchive::kText).data);
  EXPECT_EQ(unmount(), -1);  // not our child: the daemon left the tool behind
  EXPECT_FALSE(is_mounted(mnt_));
}

TEST_F(MountTest, ABackgroundStartThatFailsSaysWhyAndLeavesNothingMounted) {
  GoodArchive good;
  ASSERT_TRUE(builder::write_bytes(archive_, good.image()).has_value());
  // libfuse takes max_read at the mount and refuses it only when it answers the kernel's first
  // request: after the start has gone to the background.
  const ToolRun run =
      run_tool(dir_, {"-a", archive_.string(), "mount", mnt_.string(), "-o", "max_read=4096"});
  // The failure happens after the fork to the background, yet its status and message must still
  // arrive through the process the caller waits for.
  EXPECT_EQ(run.status, 8) << run.err;
  EXPECT_THAT(run.err, StartsWith("tarnwick-dat: cannot mount " + mnt_.string() + ": "));
  EXPECT_THAT(run.err, HasSubstr("maximum read size"));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_FALSE(is_mounted(mnt_));
  EXPECT_THAT(list_dir(mnt_), ElementsAre());
}

// df shows the archive's size and file count; uid, gid and umask set every inode's owner and
// mode, as in other FUSE file systems; -o nonempty mounts over files; and the daemon is gone as
// soon as the file system is unmounted.
TEST_F(MountTest, DfOwnersModesNonemptyAndAPromptExit) {
  GoodArchive good;
  // Written into the bare directory before the mount. It must disappear under the mount and be
  // back after it.
  ASSERT_TRUE(builder::write_bytes(mnt_ / "hidden.txt", Bytes(3, 'x')).has_value());
  ASSERT_NO_FATAL_FAILURE(
      mount(good.image(), {"-o", "uid=4321,gid=4322", "-o", "umask=027", "-o", "nonempty"}));
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(mnt_.c_str(), &fs), 0);
  const std::uint64_t size = std::filesystem::file_size(archive_);
  // The size is rounded up to whole blocks: 1300 bytes in 512-byte blocks would be 3 blocks, or
  // 1536 bytes, which is at least 1300 and less than 1300 + 512.
  EXPECT_GE(std::uint64_t{fs.f_blocks} * fs.f_frsize, size);
  EXPECT_LT(std::uint64_t{fs.f_blocks} * fs.f_frsize, size + fs.f_frsize);
  EXPECT_EQ(fs.f_files, good.files.size());
  EXPECT_EQ(fs.f_bavail, 0u);
  EXPECT_NE(fs.f_flag & ST_RDONLY, 0u);

  struct Case {
    std::filesystem::path path;
    mode_t mode;
  };
  // The umask takes its bits from the usual modes: 0555 without 027 is 0550 for directories, and
  // 0444 without 027 is 0440 for files.
  for (const Case& c : {Case{mnt_, S_IFDIR | 0550}, Case{mnt_ / "info.json", S_IFREG | 0440},
                        Case{mnt_ / bin_name(GoodArchive::kText), S_IFREG | 0440}}) {
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_uid, 4321u) << c.path;
    EXPECT_EQ(st.st_gid, 4322u) << c.path;
    EXPECT_EQ(st.st_mode, c.mode) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(mnt_ / "hidden.txt"));

  // The daemon is gone within a moment of the unmount.
  ASSERT_EQ(run_tool_raw({"/usr/bin/fusermount3", "-u", mnt_.string()}).status, 0);
  // The clock starts when fusermount3 has returned, so the time measured is the daemon's own exit,
  // give or take the 10 ms poll in wait_for. This is why the test does not use unmount(), which
  // does both in one call.
  const auto unmounted = std::chrono::steady_clock::now();
  const int status = wait_for(std::exchange(daemon_, -1), 20s);
  const auto took = std::chrono::steady_clock::now() - unmounted;
  EXPECT_EQ(status, 0) << daemon_err();
  EXPECT_LT(took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_TRUE(std::filesystem::exists(mnt_ / "hidden.txt"));
}

TEST_F(MountTest, AMountPointInUseIsNamedForWhatItIs) {
  GoodArchive good;
  ASSERT_NO_FATAL_FAILURE(mount(good.image()));
  // A dead mount: what a daemon killed while serving leaves behind.
  const auto dead = dir_ / "dead";
  // The second mount gets its own directory and is started by hand, since the fixture tracks one
  // daemon and that one is serving `mnt_`.
  std::filesystem::create_directories(dead);
  const pid_t killed =
      start({TARNWICK_DAT_TOOL, "-a", archive_.string(), "mount", "-f", dead.string()},
            dir_ / "killed.out", dir_ / "killed.err");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!is_mounted(dead) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(is_mounted(dead)) << read_text(dir_ / "killed.err");
  // Looked at once while it lived, as a background start does: the kernel keeps the root's
  // attributes, and a stat of the dead mount still succeeds.
  struct stat seen {};
  ASSERT_EQ(::stat(dead.c_str(), &seen), 0);
  ::kill(killed, SIGKILL);
  // Reaps the killed daemon. SIGKILL gave it no chance to unmount, so `dead` stays in the mount
  // table with nobody to answer for it.
  wait_for(killed, 20s);

  struct Case {
    std::filesystem::path mount_point;
    std::string message;
  };
  const std::vector<Case> cases = {
      {mnt_, fmt::format("mount point {0} is already mounted; unmount it first ('fusermount3 -u "
                         "{0}' for a FUSE mount)",
                         mnt_.string())},
      {dead, fmt::format("mount point {0} is a dead mount: the program that served it is gone "
                         "(transport endpoint is not connected); 'fusermount3 -u {0}' mends it",
                         dead.string())},
  };
  for (const Case& c : cases) {
    const ToolRun run = run_tool(dir_, {"-a", archive_.string(), "mount", c.mount_point.string()});
    EXPECT_EQ(run.status, 8) << run.err;
    // The whole of standard error is compared, so extra lines fail the test as well as different
    // words.
    EXPECT_EQ(run.err, "tarnwick-dat: " + c.message + "\n");
  }
  // The mend the message gives works.
  EXPECT_EQ(run_tool_raw({"/usr/bin/fusermount3", "-u", dead.string()}).status, 0);
  // TearDown looks after `mnt_` alone, so this mount has to be gone before the test ends, or the
  // scratch directory could not be removed.
  EXPECT_FALSE(is_mounted(dead));
}

// Errors that stop the tool before it mounts anything: these need no FUSE.
TEST(MountErrors, ReportedBeforeMountingWithTheToolsStatuses) {
  // A plain TEST without the fixture, so it also runs where the mount tests skip.
  ScratchDir dir;
  GoodArchive good;
  const auto archive = dir / "archive.dat";
  ASSERT_TRUE(builder::write_bytes(archive, good.image()).has_value());
  ASSERT_TRUE(builder::write_bytes(dir / "garbage.dat", Bytes(300, 0x41)).has_value());
  std::filesystem::create_directories(dir / "full");
  ASSERT_TRUE(builder::write_bytes(dir / "full" / "x", Bytes(1, 1)).has_value());
  const std::string mnt = (dir / "mnt").string();

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string fragment;
  };
  // The expected statuses fall into groups: 2 for arguments the tool refuses, 3 for an archive
  // that is not there, 4 for a file that is not an archive, and 8 for a mount point it cannot use.
  const std::vector<Case> cases = {
      {{"-a", (dir / "missing.dat").string(), "mount", mnt}, 3, "no archive at"},
      {{"-a", (dir / "garbage.dat").string(), "mount", mnt}, 4, "not a portal archive"},
      {{"-a", archive.string(), "mount", (dir / "nowhere").string()}, 8, "does not exist"},
      {{"-a", archive.string(), "mount", archive.string()}, 8, "is not a directory"},
      {{"-a", archive.string(), "mount", (dir / "full").string()}, 8, "is not an empty directory"},
      {{"-a", archive.string(), "mount", mnt, "-o", "no_such_option"}, 2, "no_such_option"},
      {{"-a", archive.string(), "mount", mnt, "-o", "nosuch=1000", "-o", "ro,x=1"},
       2,
       "-o: libfuse does not know the options nosuch=1000, x=1"},
      // The mount is read-only whatever is asked; its own options are checked before mounting.
      {{"-a", archive.string(), "mount", mnt, "-o", "ro,rw"}, 2, "-o rw: the mount is read-only"},
      {{"-a", archive.string(), "mount", mnt, "-o", "uid=me"}, 2, "-o uid: 'me' is not a number"},
      {{"-a", archive.string(), "mount", mnt, "-o", "umask=999"}, 2, "-o umask: '999' is not"},
      {{"-a", archive.string(), "mount", (dir / "full").string(), "-o", "gid=1"},
       8,
       "-o nonempty mounts over its files"},
      {{"-a", archive.string(), "mount", mnt, "--cache-mib", "0"}, 2, "cache-mib"},
      {{"-a", archive.string(), "mount"}, 2, "MOUNTPOINT"},
  };
  for (const Case& c : cases) {
    const ToolRun run = run_tool(dir, c.args, 20s);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args) << run.err;
    EXPECT_THAT(run.err, ::testing::StartsWith("tarnwick-dat: "));
    EXPECT_THAT(run.err, HasSubstr(c.fragment));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // A case that mounts by mistake must not spoil the rest: left in place, the mount would make
    // later cases fail as already mounted and keep ScratchDir from removing its tree. The lazy
    // unmount clears it, and the loop goes on.
    if (is_mounted(dir / "mnt")) {
      ADD_FAILURE() << "mounted: " << ::testing::PrintToString(c.args);
      ::system(("fusermount3 -uz " + mnt).c_str());
    }
  }
}

}  // namespace
}  // namespace tarnwick_dat::mount
