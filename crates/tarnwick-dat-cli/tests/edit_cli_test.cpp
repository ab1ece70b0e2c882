// End-to-end tests of the commands that write archives: create, add, rm and repack, run as the
// built tarnwick-dat on archives made by the builder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <tarnwick_dat/check.hpp>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/fe/archive.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <tarnwick_dat/format.hpp>
#include <thread>

#include "fixtures.hpp"
#include "tool_run.hpp"

namespace tarnwick_dat::fe {
namespace {

using ::testing::HasSubstr;
using testing::names_in;
using ::testing::Not;
using testing::read_text;
using testing::run_tool;
using testing::text_bytes;
using testing::ToolRun;

using Contents = std::map<std::uint32_t, Bytes>;

Bytes read_bytes(const std::filesystem::path& path) {
  const std::string text = read_text(path);
  return Bytes(text.begin(), text.end());
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(builder::write_bytes(path, text_bytes(text)).has_value());
}

// Every file of the archive, decompressed; nullopt when the archive does not open.
std::optional<Contents> contents(const std::filesystem::path& path) {
  auto db = DatDatabase::open(path);
  if (!db) return std::nullopt;
  Contents out;
  for (const auto& [id, entry] : db->entries()) {
    auto bytes = read_checked(*db, entry);
    if (!bytes) return std::nullopt;
    out[id] = std::move(*bytes);
  }
  return out;
}

check::Report verify_path(const std::filesystem::path& path) {
  auto db = DatDatabase::open(path, {.load_directory = false});
  EXPECT_TRUE(db);
  if (!db) return {};
  return check::check_archive(*db);
}

class EditCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(builder::write_bytes(archive_, good_.image()).has_value());
    for (const auto& file : good_.files) model_[file.id] = file.data;
  }
  ToolRun tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"-a", archive_.string()});
    return run_tool(args);
  }

  testing::TempDir dir_;
  testing::GoodArchive good_;
  std::filesystem::path archive_ = dir_ / "portal.dat";
  Contents model_;
};

// Each bad input: its status, a message naming what is wrong, and nothing written: the archive
// byte for byte as it was, no new archive, no temporary file.
TEST_F(EditCliTest, BadInputsFailWithTheirStatusAndWriteNothing) {
  const auto in = dir_ / "in";
  std::filesystem::create_directories(in / "06000022.bin");  // a directory named as an id
  write_text(in / "06000020.bin", "twenty");
  write_text(in / "0600002A.bin", "upper");
  std::filesystem::create_directories(dir_ / "other");
  write_text(dir_ / "other/0600002a.bin", "lower");
  write_text(in / "notes.txt", "not an id");
  std::filesystem::create_symlink(in / "06000020.bin", in / "06000021.bin");
  ASSERT_EQ(::mkfifo((in / "06000023.bin").c_str(), 0644), 0);
  // Over 4 GiB, and two that together would pass it (sparse: nothing is read before refusing).
  const auto huge = dir_ / "huge";
  std::filesystem::create_directories(huge);
  write_text(huge / "06000030.bin", "");
  std::filesystem::resize_file(huge / "06000030.bin", (std::uint64_t{1} << 32) + 1);
  const auto pair = dir_ / "pair";
  std::filesystem::create_directories(pair);
  for (const char* name : {"06000031.bin", "06000032.bin"}) {
    write_text(pair / name, "");
    std::filesystem::resize_file(pair / name, std::uint64_t{5} << 29);
  }
  const auto stray = dir_ / "stray";
  std::filesystem::create_directories(stray);
  write_text(stray / "06000001.bin", "fine");
  write_text(stray / "README", "not an id");
  const auto fifo_dir = dir_ / "fifo";
  std::filesystem::create_directories(fifo_dir);
  ASSERT_EQ(::mkfifo((fifo_dir / "06000023.bin").c_str(), 0644), 0);
  write_text(dir_ / "taken.dat", "already here");
  const auto one = dir_ / "one";
  std::filesystem::create_directories(one);
  write_text(one / "06000001.bin", "fine");
  const std::string out = (dir_ / "new.dat").string();

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string fragment;
  };
  const std::string p = in.string() + "/";
  const Case cases[] = {
      {{"add", p + "notes.txt"}, 2, "notes.txt: the name is not a file id"},
      {{"add", p + "0600002A.bin", (dir_ / "other/0600002a.bin").string()},
       2,
       "are both file 0x0600002a"},
      // The first refusal in the order given wins: two files for one id met before a link,
      // and a link met before the second file of an id.
      {{"add", p + "0600002A.bin", (dir_ / "other/0600002a.bin").string(), p + "06000021.bin"},
       2,
       "are both file 0x0600002a"},
      {{"add", p + "0600002A.bin", p + "06000021.bin", (dir_ / "other/0600002a.bin").string()},
       2,
       "06000021.bin is a symbolic link"},
      {{"add", p + "06000021.bin"}, 2, "06000021.bin is a symbolic link (not followed)"},
      {{"add", p + "06000023.bin"}, 2, "06000023.bin is a FIFO"},
      {{"add", p + "06000022.bin"}, 2, "06000022.bin is a directory"},
      {{"add", p + "06000024.bin"}, 2, "No such file"},
      {{"add", (huge / "06000030.bin").string()}, 12, "a file in an archive holds at most 4 GiB"},
      {{"rm", "0x06zz"}, 2, "is not a hex number"},
      {{"rm", "06000001", "07777777"}, 5, "no file 0x07777777 in the archive"},
      {{"create", out, "-C", stray.string()}, 2, "README: the name is not a file id"},
      {{"create", out, "-C", fifo_dir.string()}, 2, "06000023.bin is a FIFO"},
      {{"create", out, "-C", huge.string()}, 12, "at most 4 GiB"},
      {{"create", out, "-C", pair.string()}, 12, "32-bit offsets reach 4 GiB"},
      {{"create", out, "-C", in.string(), "--block-size", "4"}, 2, "--block-size: '4'"},
      {{"create", out, "-C", in.string(), "--compress", "zz"}, 2, "--compress:"},
      {{"create", (dir_ / "taken.dat").string(), "-C", one.string()},
       8,
       "already exists; pass --force"},
      {{"create", out, "-C", (dir_ / "missing").string()}, 2, "cannot read"},
      {{"create", out, "-C", one.string(), "--like", (dir_ / "missing.dat").string()},
       3,
       "missing.dat"},
      {{"create", out, "-C", one.string(), "--like", (dir_ / "taken.dat").string()},
       4,
       "taken.dat"},
      {{"repack", "--salvage"}, 2, "needs -o OUT"},
  };
  const Bytes before = read_bytes(archive_);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // create takes no -a: its inputs are a directory (and --like ARCHIVE).
    const ToolRun run = c.args.front() == "create" ? run_tool(c.args) : tool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.fragment));
    EXPECT_TRUE(read_bytes(archive_) == before) << "the archive changed";
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(read_text(dir_ / "taken.dat"), "already here");
    for (const std::string& name : names_in(dir_.path())) EXPECT_NE(name.front(), '.') << name;
  }
}

// extract, then create from what it wrote, then diff: the same content, for archives of several
// shapes and with compression on or off. extract writes contents only: an archive whose header
// and entries carry words of their own is made again with --like, which takes them back, so that
// diff finds nothing at all, not even with -v (only "moved" and "recompressed" may show there).
TEST_F(EditCliTest, ExtractThenCreateThenDiffFindsNoDifference) {
  std::mt19937_64 rng(7);
  std::vector<builder::FileSpec> many;
  for (std::uint32_t i = 0; i < 300; ++i) {
    Bytes data(rng() % 3000);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng() % 7 + 'a');
    many.push_back({0x0A000000u + i * 11, std::move(data), i % 2 == 0});
  }
  builder::ArchiveOptions deep;
  deep.block_size = 64;
  deep.max_entries_per_node = 3;
  const auto other = dir_ / "other.dat";
  ASSERT_TRUE(builder::write_bytes(other, builder::build_archive(many, deep)).has_value());
  // Every identity word of the header set, and every entry with a timestamp, a version and flag
  // bits of its own; some files stored compressed.
  builder::ArchiveOptions stamped_options;
  stamped_options.block_size = 200;
  stamped_options.max_entries_per_node = 5;
  stamped_options.layout = builder::Layout::Scattered;
  DatHeader& words = stamped_options.header_template;
  words = {.magic = 0x5450u,
           .dataset = 1,
           .subset = 2,
           .new_lru = 0x1000,
           .old_lru = 0x2000,
           .use_lru = 1,
           .master_map_id = 0x30000004,
           .engine_version = 55,
           .game_version = 66,
           .version_string = text_bytes("tarnwick v2 16b!"),
           .version_minor = 7};
  std::vector<builder::FileSpec> stamped_files = many;
  for (std::size_t i = 0; i < stamped_files.size(); ++i) {
    stamped_files[i].timestamp = 0x5F000000u + static_cast<std::uint32_t>(i);
    stamped_files[i].version = static_cast<std::uint32_t>(i % 4 + 1);
    stamped_files[i].extra_flags = i % 3 == 0 ? 0x20000u : 0;
  }
  const auto stamped = dir_ / "stamped.dat";
  ASSERT_TRUE(builder::write_bytes(stamped, builder::build_archive(stamped_files, stamped_options))
                  .has_value());
  struct Case {
    std::filesystem::path archive;
    std::vector<std::string> options;
    std::uint32_t block_size;  // of the archive made
    int diff_status = 0;
  };
  const std::string like = stamped.string();
  const Case cases[] = {
      {archive_, {}, 1024},
      {archive_, {"--compress", "all", "--block-size", "512"}, 512},
      {other, {"--compress", "0a", "--block-size", "8"}, 8},
      {other, {}, 1024},
      {stamped, {"--like", like}, 200},
      {stamped, {"--like", like, "--block-size", "4096", "--compress", "all"}, 4096},
      // ARCHIVE need not be the archive the files came from: its words go to the ids it holds
      // (the contents are the same, the header's words are ARCHIVE's).
      {other, {"--like", like}, 200, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive.string() + " " + ::testing::PrintToString(c.options));
    const auto tree = dir_ / ("tree" + std::to_string(n));
    const auto made = dir_ / ("made" + std::to_string(n++) + ".dat");
    ASSERT_EQ(run_tool({"-a", c.archive.string(), "extract", "-q", "-C", tree.string()}).status, 0);
    std::vector<std::string> args = {"create", made.string(), "-C", tree.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun created = run_tool(args);
    ASSERT_EQ(created.status, 0) << created.err;
    const ToolRun diff = run_tool({"diff", c.archive.string(), made.string()});
    EXPECT_EQ(diff.status, c.diff_status) << diff.out << diff.err;
    EXPECT_THAT(diff.out, HasSubstr("0 added, 0 removed, 0 changed"));
    const check::Report report = verify_path(made);
    EXPECT_TRUE(report.problems.empty() || c.archive == archive_);  // Regions of the fixture
    EXPECT_EQ(report.unowned_bytes, 1024u - 400u);
    auto db = DatDatabase::open(made);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->header().block_size, c.block_size);
    if (c.archive == stamped) {
      const ToolRun verbose = run_tool({"diff", "-v", c.archive.string(), made.string()});
      EXPECT_EQ(verbose.status, 0) << verbose.out;
      EXPECT_THAT(verbose.out, Not(HasSubstr("entry words")));
      EXPECT_THAT(verbose.out, Not(HasSubstr("header   ")));
      // The LRU words point at the other archive's blocks: not taken.
      EXPECT_EQ(db->header().new_lru, 0u);
      EXPECT_EQ(db->header().use_lru, 0u);
    }
    if (c.diff_status != 0) {
      // Ids of both: their words; the header's identity words whatever the files.
      EXPECT_EQ(db->header().master_map_id, words.master_map_id);
      EXPECT_EQ(db->entries().at(0x0A00000Bu).timestamp, 0x5F000001u);
      EXPECT_EQ(db->entries().at(0x0A00000Bu).version, 2u);
    }
  }

  // Without --like the header's words are 0, and diff says so, naming each one.
  const auto bare = dir_ / "bare.dat";
  ASSERT_EQ(run_tool({"create", bare.string(), "-C", (dir_ / "tree4").string()}).status, 0);
  const ToolRun differs = run_tool({"diff", like, bare.string()});
  EXPECT_EQ(differs.status, 1);
  for (const char* field : {"magic", "dataset", "subset", "master_map_id", "engine_version",
                            "game_version", "version_string", "version_minor"})
    EXPECT_THAT(differs.out, HasSubstr(std::string("header   ") + field + ":")) << differs.out;
  EXPECT_THAT(differs.out, Not(HasSubstr("new_lru")));
}

TEST_F(EditCliTest, AddRmAndRepackChangeTheArchiveAsOneEditEach) {
  const auto in = dir_ / "in";
  std::filesystem::create_directories(in);
  write_text(in / "06000001.bin", "the text, replaced");
  write_text(in / "0700000A.bin", "a new file, the same words again and again and again");
  ToolRun run =
      tool({"add", "--compress", (in / "06000001.bin").string(), (in / "0700000A.bin").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("1 added, 1 replaced"));
  model_[0x06000001] = read_bytes(in / "06000001.bin");
  model_[0x0700000A] = read_bytes(in / "0700000A.bin");
  EXPECT_EQ(contents(archive_), model_);

  run = tool({"rm", "0700000a", "0x0E000002"});
  ASSERT_EQ(run.status, 0) << run.err;
  model_.erase(0x0700000A);
  model_.erase(0x0E000002);
  EXPECT_EQ(contents(archive_), model_);
  const check::Report edited = verify_path(archive_);
  EXPECT_GT(edited.free_blocks, 0u);
  EXPECT_TRUE(edited.notes.empty());

  const auto out = dir_ / "compact.dat";
  run = tool({"repack", "-o", out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(contents(out), model_);
  EXPECT_EQ(verify_path(out).free_blocks, 0u);
  EXPECT_EQ(verify_path(out).unowned_bytes, 1024u - 400u);
  // Over itself: the same archive, compact, and the mode kept.
  ASSERT_EQ(::chmod(archive_.c_str(), 0600), 0);
  run = tool({"repack"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(read_bytes(archive_) == read_bytes(out));
  struct stat st {};
  ASSERT_EQ(::stat(archive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const std::string& name : names_in(dir_.path())) EXPECT_NE(name.front(), '.') << name;
}

TEST_F(EditCliTest, SalvageKeepsWhatReadsWholeAndListsTheLostIds) {
  using testing::DamagedArchive;
  const auto damaged = dir_ / "damaged.dat";
  ASSERT_TRUE(builder::write_bytes(damaged, DamagedArchive::image()).has_value());
  const auto out = dir_ / "saved.dat";
  const ToolRun run = run_tool({"-a", damaged.string(), "repack", "--salvage", "-o", out.string()});
  EXPECT_EQ(run.status, 6) << run.err;
  for (std::uint32_t lost :
       {DamagedArchive::kCycle, DamagedArchive::kPastEnd, DamagedArchive::kTruncated}) {
    EXPECT_THAT(run.err, HasSubstr(hex_id(lost))) << run.err;
  }
  EXPECT_THAT(run.err, HasSubstr("3 lost"));
  auto saved = DatDatabase::open(out);
  ASSERT_TRUE(saved);
  std::vector<std::uint32_t> ids;
  for (const auto& [id, entry] : saved->entries()) ids.push_back(id);
  EXPECT_THAT(
      ids, ::testing::UnorderedElementsAre(DamagedArchive::kGoodRegion, DamagedArchive::kBadRegion,
                                           DamagedArchive::kGoodPlain));
  // Plain repack refuses the damage and writes nothing.
  const Bytes before = read_bytes(damaged);
  const ToolRun plain = run_tool({"-a", damaged.string(), "repack"});
  EXPECT_NE(plain.status, 0);
  EXPECT_THAT(plain.err, HasSubstr("--salvage"));
  EXPECT_TRUE(read_bytes(damaged) == before);
}

// A directory node the walk cannot read hides files nobody can count: the salvage says so and
// is not a success, even when every file it found was whole.
TEST_F(EditCliTest, SalvageOfAnUnreadableDirectoryIsNotASuccess) {
  const Bytes image = read_bytes(archive_);
  const auto cut = dir_ / "cut.dat";
  ASSERT_TRUE(builder::write_bytes(cut, Bytes(image.begin(), image.begin() + 600)).has_value());
  const auto out = dir_ / "saved.dat";
  const ToolRun run = run_tool({"-a", cut.string(), "repack", "--salvage", "-o", out.string()});
  EXPECT_EQ(run.status, 6) << run.err;
  EXPECT_THAT(run.err, HasSubstr("the files below it are lost"));
}

// Where the data of a sparse file lies: its length, its allocated blocks, and whether any byte
// past `from` is data rather than a hole.
struct Extents {
  std::uint64_t length = 0;
  std::uint64_t blocks = 0;
  bool data_past = false;
  bool operator==(const Extents&) const = default;
};

Extents extents_of(const std::filesystem::path& path, std::uint64_t from) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  const bool data_past = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA) >= 0;
  ::close(fd);
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks),
          data_past};
}

// An add that would carry the archive past 4 GiB, the most 32-bit offsets reach, is refused
// before anything is written (status 12, in words), and the archive stays as it was, byte for
// byte. The archive is brought near the limit honestly: a builder-made one extended sparsely,
// its header's file_size saying so (the format reads the tail as blocks no chain holds). Just
// under the limit an add still fits.
TEST_F(EditCliTest, AnAddThatWouldPassFourGiBIsRefusedAndChangesNothing) {
  const std::uint64_t real_length = std::filesystem::file_size(archive_);
  const std::uint32_t near_limit = 0xFFFF0000u;  // 64 KiB below 4 GiB
  {
    std::filesystem::resize_file(archive_, near_limit);
    const int fd = ::open(archive_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint8_t word[4];
    coding::store_u32(word, near_limit);
    ASSERT_EQ(::pwrite(fd, word, 4, kHeaderOffset + header_field::kFileSize), 4);
    ::close(fd);
  }
  const auto head = [&] {
    const int fd = ::open(archive_.c_str(), O_RDONLY | O_CLOEXEC);
    Bytes bytes(real_length);
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return bytes;
  };
  const Bytes before = head();
  // Past the file-system block that holds the archive's last real byte.
  const std::uint64_t data_end = (real_length + 65535) / 65536 * 65536;
  const Extents shape = extents_of(archive_, data_end);
  ASSERT_FALSE(shape.data_past) << "the file system keeps no holes";

  const auto in = dir_ / "in";
  std::filesystem::create_directories(in);
  write_text(in / "0B000001.bin", std::string(100 * 1024, 'x'));
  const ToolRun refused = tool({"add", (in / "0B000001.bin").string()});
  EXPECT_EQ(refused.status, 12) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("would make the archive pass 4 GiB"));
  EXPECT_TRUE(head() == before) << "the archive changed";
  EXPECT_EQ(extents_of(archive_, data_end), shape) << "written past the archive's data";
  for (const std::string& name : names_in(dir_.path())) EXPECT_NE(name.front(), '.') << name;

  write_text(in / "0B000002.bin", "still fits");
  const ToolRun fits = tool({"add", (in / "0B000002.bin").string()});
  ASSERT_EQ(fits.status, 0) << fits.err;
  model_[0x0B000002] = text_bytes("still fits");
  EXPECT_EQ(contents(archive_), model_);
  EXPECT_GT(std::filesystem::file_size(archive_), std::uint64_t{near_limit});
}

// Runs the tool as root without the capabilities that let root past file permissions
// (setpriv drops them from the bounding set before the tool starts), so that a file's mode
// refuses it as it refuses any user. nullopt when this system cannot run that.
std::optional<ToolRun> run_tool_unprivileged(const std::vector<std::string>& args) {
  const std::vector<std::string> prefix = {"/usr/bin/setpriv", "--bounding-set",
                                           "-dac_override,-dac_read_search,-fowner", "--"};
  auto spawn = [&](std::vector<std::string> argv_strings, const std::string& base) {
    std::vector<std::string> env_strings = testing::child_environment({});
    auto envp = testing::pointers(env_strings);
    auto argv = testing::pointers(argv_strings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (base + ".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (base + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv_strings.front().c_str(), &actions, nullptr, argv.data(),
                      envp.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ToolRun run;
    if (pid > 0) run.status = testing::wait_status(pid);
    run.out = read_text(base + ".out");
    run.err = read_text(base + ".err");
    std::filesystem::remove(base + ".out");
    std::filesystem::remove(base + ".err");
    return run;
  };
  if (!std::filesystem::exists(prefix.front())) return std::nullopt;
  std::vector<std::string> probe = prefix;
  probe.push_back("/bin/true");
  if (spawn(probe, testing::capture_base().string()).status != 0) return std::nullopt;
  std::vector<std::string> argv = prefix;
  argv.push_back(TARNWICK_DAT_TOOL);
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, testing::capture_base().string());
}

// An archive the user may not write, and a directory the user may not write in: refused with the
// system's words and their statuses, and nothing written. An edit in place needs no more than
// the archive itself: it goes on in a directory the user may not write.
TEST_F(EditCliTest, NoPermissionIsRefusedAndWritesNothing) {
  if (!run_tool_unprivileged({"--version"}))
    GTEST_SKIP() << "setpriv cannot drop CAP_DAC_OVERRIDE here";
  const auto in = dir_ / "in";
  std::filesystem::create_directories(in);
  write_text(in / "06000001.bin", "replaced");
  // A writable archive in a directory that is not writable.
  const auto locked = dir_ / "locked";
  std::filesystem::create_directories(locked);
  const auto held = locked / "held.dat";
  std::filesystem::copy_file(archive_, held);
  ASSERT_EQ(::chmod(archive_.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  const std::string a = archive_.string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string fragment;
  };
  const Case cases[] = {
      {{"-a", a, "add", (in / "06000001.bin").string()}, 12, "for writing: Permission denied"},
      {{"-a", a, "rm", "06000001"}, 12, "for writing: Permission denied"},
      {{"-a", a, "repack"}, 12, "for writing: Permission denied"},
      {{"create", (locked / "new.dat").string(), "-C", in.string()}, 8, "Permission denied"},
      {{"-a", held.string(), "repack"}, 12, "Permission denied"},
  };
  const Bytes before = read_bytes(archive_);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::optional<ToolRun> run = run_tool_unprivileged(c.args);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, c.status) << run->err;
    EXPECT_THAT(run->err, HasSubstr(c.fragment));
    EXPECT_TRUE(read_bytes(archive_) == before) << "the archive changed";
    EXPECT_TRUE(read_bytes(held) == before) << "the archive changed";
    EXPECT_THAT(names_in(locked), ::testing::ElementsAre("held.dat"));
    for (const std::string& name : names_in(dir_.path())) EXPECT_NE(name.front(), '.') << name;
  }
  const std::optional<ToolRun> edit =
      run_tool_unprivileged({"-a", held.string(), "add", (in / "06000001.bin").string()});
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->status, 0) << edit->err;
  model_[0x06000001] = text_bytes("replaced");
  EXPECT_EQ(contents(held), model_);
  EXPECT_THAT(names_in(locked), ::testing::ElementsAre("held.dat"));
  ::chmod(locked.c_str(), 0755);
}

// Another holder of the lock is named and refused (status 11), or waited for with --wait.
TEST_F(EditCliTest, AnEditNamesTheHolderOfTheLockOrWaits) {
  const int fd = ::open(archive_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  const ToolRun refused = tool({"rm", "06000001"});
  EXPECT_EQ(refused.status, 11) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("pid " + std::to_string(::getpid())));
  EXPECT_THAT(refused.err, HasSubstr("--wait"));
  EXPECT_EQ(contents(archive_), model_);

  // Released once the edit says it waits.
  const auto base = testing::capture_base();
  const std::string err_path = base.string() + ".err";
  const pid_t pid = testing::spawn_tool({"-a", archive_.string(), "rm", "--wait", "06000001"}, {},
                                        base.string() + ".out", err_path);
  ASSERT_GT(pid, 0);
  std::string said;
  for (int i = 0; i < 2000 && said.find("waiting for") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    said = read_text(err_path);
  }
  EXPECT_THAT(said, HasSubstr("waiting for pid " + std::to_string(::getpid())));
  EXPECT_EQ(contents(archive_), model_);
  ::flock(fd, LOCK_UN);
  EXPECT_EQ(testing::wait_status(pid), 0);
  ::close(fd);
  model_.erase(0x06000001);
  EXPECT_EQ(contents(archive_), model_);
}

// A reader waits for a running edit (edits are short) and reads the archive once it is done; an
// edit that does not end within the wait is named (status 11).
TEST_F(EditCliTest, AReaderWaitsForARunningEditThenSaysWhoHoldsIt) {
  const int fd = ::open(archive_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::flock(fd, LOCK_UN);
  });
  const ToolRun waited = tool({"ls"});
  release.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_THAT(waited.out, HasSubstr("0x06000001"));

  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const ToolRun refused = tool({"ls"});
  ::close(fd);
  EXPECT_EQ(refused.status, 11) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("is being edited by pid " + std::to_string(::getpid())));
  EXPECT_EQ(refused.out, "");
}

// A real `tarnwick-dat add` killed at several moments leaves the old archive or the new one,
// each clean to verify.
TEST_F(EditCliTest, AKilledAddLeavesTheOldOrTheNewArchive) {
  const auto big = dir_ / "0B000000.bin";
  std::string text;
  std::mt19937_64 rng(13);
  while (text.size() < (std::size_t{24} << 20)) text += std::to_string(rng());
  write_text(big, text);
  Contents after = model_;
  after[0x0B000000] = text_bytes(text);
  const Bytes original = read_bytes(archive_);
  int old_seen = 0;
  int new_seen = 0;
  // Later and later kills, until the edit finishes before one.
  for (int delay_ms = 0; delay_ms < 60000; delay_ms = delay_ms * 3 / 2 + 5) {
    SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
    ASSERT_TRUE(builder::write_bytes(archive_, original).has_value());
    const auto base = testing::capture_base();
    const pid_t pid = testing::spawn_tool({"-a", archive_.string(), "add", big.string()}, {},
                                          base.string() + ".out", base.string() + ".err");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    const int status = testing::wait_status(pid);
    const auto now = contents(archive_);
    ASSERT_TRUE(now.has_value());
    if (*now == model_) {
      ++old_seen;
    } else {
      EXPECT_TRUE(*now == after);
      ++new_seen;
    }
    const check::Report report = verify_path(archive_);
    for (const auto& problem : report.problems) {
      ADD_FAILURE() << check::to_string(problem.kind) << ": " << problem.message;
    }
    if (HasFailure() || status == 0) break;
  }
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

}  // namespace
}  // namespace tarnwick_dat::fe
