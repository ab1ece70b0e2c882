// End-to-end tests: the built tarnwick-dat run on archives made by the builder, checked by exit
// status, standard output, standard error and the files it leaves behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/survey.hpp>

#include "fixtures.hpp"
#include "tool_run.hpp"

namespace tarnwick_dat::fe {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::read_text;

// Goes through read_text and turns each char into a byte, so that file contents can be compared
// with the builder's Bytes directly.
Bytes read_bytes(const std::filesystem::path& path) {
  const std::string text = read_text(path);
  return Bytes(text.begin(), text.end());
}

using testing::capture_base;
using testing::names_in;
using testing::run_tool;
using testing::RunOptions;
using testing::spawn_tool;
using testing::ToolRun;
using testing::wait_status;

// A final newline adds no empty element: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none. A test that cares about the last newline has to compare the text itself.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// An error run: the expected status and exactly one line on standard error.
void expect_error(const ToolRun& run, int status, const std::string& fragment) {
  EXPECT_EQ(run.status, status) << run.err;
  EXPECT_THAT(run.err, StartsWith("tarnwick-dat: "));
  // Newlines are counted rather than lines, so a message that lacks its final newline fails here
  // just as a second line would.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr(fragment));
}

// No temporary file (".NAME.xxxxxxxx") left in `dir`.
void expect_no_temporaries(const std::filesystem::path& dir) {
  // Every name that begins with a dot counts as a leftover, so this suits only directories in
  // which the test itself puts no dot files.
  for (const std::string& name : names_in(dir)) EXPECT_NE(name.front(), '.') << name;
}

// An archive whose compressed file announces 0x7fffffff bytes in its stream's size word, and a
// compressed file whose stream stops early, next to a sound file.
struct BadSizeArchive {
  static constexpr std::uint32_t kHuge = 0x06000010;
  static constexpr std::uint32_t kCut = 0x06000011;
  static constexpr std::uint32_t kGood = 0x06000012;
  static constexpr std::uint32_t kLoopingRegion = 0x13000001;  // its chain comes back to itself
  static constexpr std::uint32_t kGoodRegion = 0x13000002;

  // Files are written sound first and then damaged, either by patching the image or by altering
  // the entry. The directory has to be written after that, because it records the entries as they
  // stand at that moment.
  static Bytes image() {
    builder::RawArchive raw(256);
    std::vector<DatFileEntry> entries;
    Bytes pattern(5808);
    for (std::size_t i = 0; i < pattern.size(); ++i)
      pattern[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 3));
    DatFileEntry huge = raw.write_file(kHuge, pattern, true);
    // An entry's offset points at the next-block word of its first block, so the payload starts 4
    // bytes later. 0x7FFFFFFF is the 2147483647 that the message for this file is expected to
    // quote.
    raw.patch_u32(huge.offset + 4, 0x7FFFFFFF);  // the size word, first in the payload
    entries.push_back(huge);
    DatFileEntry cut = raw.write_file(kCut, pattern, true);
    // The directory alone is changed here; the chain in the image stays whole. The reader gets 40
    // stored bytes, of which 4 are the size word, and the stream ends long before the 5808 bytes
    // it announces.
    cut.size = 40;
    entries.push_back(cut);
    entries.push_back(raw.write_file(kGood, testing::text_bytes("sound"), true));
    // The looping Region: its second block leads back to the first; the reader could still
    // gather its bytes, the checked read refuses them.
    DatFileEntry looping =
        raw.write_file(kLoopingRegion, builder::encode_region(testing::bare_region()), false);
    // Adding one block size reaches the second block's next-block word. This relies on the two
    // blocks lying side by side and on the encoded Region being longer than the 252 payload bytes
    // of one block.
    raw.patch_u32(looping.offset + 256, looping.offset);
    entries.push_back(looping);
    entries.push_back(
        raw.write_file(kGoodRegion, builder::encode_region(testing::nonfinite_region()), false));
    builder::ArchiveOptions options;
    options.block_size = 256;
    const std::uint32_t root = builder::write_directory(raw, entries, options);
    raw.header().block_size = 256;
    // The root offset is known only once the directory is written, and the file size only after
    // that, so these header fields come last, just before finish().
    raw.header().root_offset = root;
    raw.header().file_size = static_cast<std::uint32_t>(raw.size());
    return raw.finish();
  }
};

// Gives every test its own temporary directory holding a sound archive and a damaged one. Both are
// written anew before each test, so a test may add files beside them or spoil its copies without
// affecting the next. Tests reach the sound archive through tool() and name any other archive
// themselves with run_tool().
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // archives.
    ASSERT_TRUE(builder::write_bytes(good_path_, good_.image()).has_value());
    ASSERT_TRUE(builder::write_bytes(damaged_path_, testing::DamagedArchive::image()).has_value());
  }

  // Puts --archive first, ahead of the command name. Call run_tool directly when the test gives
  // its own archive, relies on the environment variable or runs a command that takes no archive,
  // since a second --archive is itself an error.
  ToolRun tool(std::vector<std::string> args, const RunOptions& options = {}) {
    args.insert(args.begin(), {"--archive", good_path_.string()});
    return run_tool(args, options);
  }

  // Has to stay above the two paths: members are initialised in the order of declaration, and both
  // paths are built from this directory.
  testing::TempDir dir_;
  testing::GoodArchive good_;
  std::filesystem::path good_path_ = dir_ / "good.dat";
  std::filesystem::path damaged_path_ = dir_ / "damaged.dat";
};

// ---- help and the command line ------------------------------------------------------------------

TEST_F(CliTest, HelpOnEveryCommandShowsTheSharedOptions) {
  for (const char* command :
       {"info", "ls", "cat", "extract", "region", "survey", "verify", "sample", "sum"}) {
    // Both ways of asking for help, "ls --help" and "help ls", have to meet the same expectations.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{command, "--help"}, std::vector<std::string>{"help", command}}) {
      const ToolRun run = run_tool(args);
      EXPECT_EQ(run.status, 0) << command << run.err;
      EXPECT_THAT(run.out, HasSubstr(command)) << command;
      EXPECT_THAT(run.out, HasSubstr("--archive")) << command;
      EXPECT_THAT(run.out, HasSubstr("--no-mmap")) << command;
      // The table of exit statuses belongs to the general help checked below, not to the help of a
      // single command.
      EXPECT_THAT(run.out, Not(HasSubstr("Exit status:"))) << command;
    }
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"help"}}) {
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("Exit status:"));
    EXPECT_THAT(run.out, HasSubstr("TARNWICK_PORTAL_DAT"));
  }
  // region takes one ID, and its help says so.
  const ToolRun region = run_tool({"help", "region"});
  // The newline directly after ID shows that nothing follows it in the usage line, and the next
  // check that no "..." promises further operands.
  EXPECT_THAT(region.out, HasSubstr("Usage: tarnwick-dat region [OPTIONS] ID\n"));
  EXPECT_THAT(region.out, Not(HasSubstr("...")));
  const ToolRun version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  // Compares the start alone, so a new minor or patch number does not break the test.
  EXPECT_THAT(version.out, StartsWith("tarnwick-dat 0."));
}

// All cases run through tool(), so each command line already begins with --archive and the sound
// archive. The diff, sample and create cases depend on this: the option they are expected to
// refuse is the one tool() adds. Each fault has to be found with status 2 and a single line of
// message.
TEST_F(CliTest, UsageErrorsAreOnePlainLineWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string fragment;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"lss"}, "unknown command 'lss'"},
      {{"help", "lss"}, "unknown command 'lss'"},
      {{"cat"}, "ID"},
      {{"cat", "0x13zz"}, "'0x13zz' is not a hex number"},
      {{"cat", "100000000"}, "out of range"},
      {{"ls", "--range", "5-4"}, "ends before it starts"},
      {{"ls", "--range", "0x13000000"}, "is not a range"},
      {{"ls", "--type", "0x100"}, "--type: '0x100' is out of range"},
      {{"ls", "--bogus"}, "unknown option '--bogus' (see 'tarnwick-dat help ls')"},
      {{"info", "13000000"}, "unexpected argument '13000000' (see 'tarnwick-dat help info')"},
      {{"region", "0x06000001"}, "is not a Region id"},
      {{"extract", "out"}, "'out' is not a hex number (the output directory is given with -C DIR)"},
      // An unset shell variable gives an empty value: never "everything".
      {{"extract", "-C", "x", "--type", ""}, "--type: '' is empty"},
      {{"ls", "--range", ""}, "--range: '' is empty"},
      {{"extract", "-C", "a", "-C", "b"}, "--directory given more than once"},
      {{"-a", "x.dat", "ls", "--archive", "y.dat"}, "--archive given more than once"},
      // Commands that take no archive of the shared rules refuse -a rather than ignore it.
      {{"diff", "old.dat", "new.dat"}, "-a/--archive does not apply: diff compares"},
      {{"sample", "x"}, "-a/--archive does not apply: sample reads no archive"},
      {{"create", "x"}, "-a/--archive does not apply: create writes a new archive to OUT"},
      {{"create", "x", "--like", "a.dat", "--like", "b.dat"}, "--like given more than once"},
      {{"extract", "-C", ""}, "-C/--directory: the path is empty"},
      {{"region", "13000000", "13000001"}, "unexpected argument '13000001'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolRun run = tool(c.args);
    expect_error(run, 2, c.fragment);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  const ToolRun json = tool({"--json", "lss"});
  EXPECT_EQ(json.status, 2);
  // The expected text is 21 characters long, so the message may go on after it, for example with a
  // hint. Parsing standard error as JSON also proves that nothing but the object was written
  // there.
  EXPECT_EQ(Json::parse(json.err)["error"]["message"].get<std::string>().substr(0, 21),
            "unknown command 'lss'");
}

// ---- faults: the archive is never destroyed, damage is never success ----------------------------

TEST_F(CliTest, ExtractNeverWritesOverTheArchiveItReads) {
  const auto out = dir_ / "out";
  std::filesystem::create_directories(out);
  // The archive stands in the output directory under the name of one of its own files.
  const auto archive = out / "0e000002.bin";
  std::filesystem::copy_file(good_path_, archive);
  // Taken before the first run, so each later comparison is against the untouched archive and not
  // against the result of an earlier step.
  const Bytes before = read_bytes(archive);

  const ToolRun run = run_tool({"-a", archive.string(), "extract", "-C", out.string()});
  // The run as a whole fails although the other five files are written: one refused file is enough
  // for status 8.
  EXPECT_EQ(run.status, 8) << run.err;
  EXPECT_THAT(run.err, HasSubstr("0e000002.bin is the archive being read; not overwritten"));
  EXPECT_EQ(read_bytes(archive), before);
  // Every other file is extracted; nothing else is left behind.
  EXPECT_EQ(read_bytes(out / "13000010.bin"), good_.file(testing::GoodArchive::kRandom).data);
  // Five extracted files plus the archive, which holds the name of the sixth, make the same number
  // as the files in the archive.
  EXPECT_EQ(names_in(out).size(), good_.files.size());
  expect_no_temporaries(out);

  // cat never writes to the archive either, through -o or standard output.
  expect_error(run_tool({"-a", archive.string(), "cat", "0x0e000002", "-o", archive.string()}), 8,
               "is the archive being read");
  // The tool gets this as a bare descriptor, so no path on its command line links standard output
  // to the archive. Append mode means that a write would lengthen the file, which the last
  // comparison of the bytes would show.
  const int fd = ::open(archive.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  RunOptions into_archive;
  into_archive.stdout_fd = fd;
  expect_error(run_tool({"-a", archive.string(), "cat", "0x0e000002"}, into_archive), 8,
               "standard output is the archive being read");
  ::close(fd);
  EXPECT_EQ(read_bytes(archive), before);
}

// Cuts the archive to nothing while the tool is held between two files, once reading through a
// mapping and once with --no-mmap. The order matters: fill the pipe, start the tool, wait for its
// first file, truncate, and only then drain the pipe. Draining earlier would let the tool run on,
// perhaps to the end, before the archive is cut.
TEST_F(CliTest, TheArchiveShrinkingDuringExtractIsReportedNotASignal) {
  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "--no-mmap");
    const auto archive = dir_ / "shrinking.dat";
    // Each round needs a directory of its own, because a first file left by the earlier round
    // would end the wait below at once.
    const auto out = dir_ / (mapped ? "out-mapped" : "out-read");
    std::filesystem::copy_file(good_path_, archive,
                               std::filesystem::copy_options::overwrite_existing);

    // Standard output is a pipe filled to the brim: the tool blocks on the -v line of its
    // first file until the archive has been cut, then goes on to the next file.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Non-blocking while the test fills the pipe, since a blocking write to a full pipe would hang
    // the test itself.
    ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string fill(4096, 'x');
    // The count is kept because the same number of filler bytes comes out again ahead of the
    // tool's own output.
    std::size_t filled = 0;
    while (::write(pipe_fds[1], fill.data(), fill.size()) > 0) filled += fill.size();
    // A partial block may still fit; fill byte by byte.
    while (::write(pipe_fds[1], "x", 1) == 1) ++filled;
    // The flag belongs to the open pipe end, which the tool will share. Left set, the tool's write
    // would fail at once instead of blocking, and there would be no pause in which to cut the
    // archive.
    ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, 0), 0);

    std::vector<std::string> args = {"-a", archive.string(), "extract", "-v", "-C", out.string()};
    if (!mapped) args.push_back("--no-mmap");
    RunOptions options;
    options.stdout_fd = pipe_fds[1];
    const std::string err_path = capture_base().string() + ".err";
    // Started with spawn_tool and waited for further down, because the test has to act while the
    // tool is still running. Standard error goes to a file, so it needs no reader in the meantime.
    const pid_t pid = spawn_tool(args, options, "", err_path);
    ASSERT_GT(pid, 0);
    ::close(pipe_fds[1]);

    // The first file is written once its temporary file has been renamed into place.
    const auto first = out / "01000003.bin";
    // Polls every millisecond, up to 5000 times, so a tool that never writes the file makes the
    // test fail after some seconds rather than hang.
    for (int i = 0; i < 5000 && !std::filesystem::exists(first); ++i) ::usleep(1000);
    ASSERT_TRUE(std::filesystem::exists(first));
    ::usleep(20000);  // let it reach the blocked write
    ASSERT_EQ(::truncate(archive.c_str(), 0), 0);

    std::string drained;
    char buffer[65536];
    // Makes room in the pipe, which releases the tool, and reads on to end of file. That comes
    // only when no write end is left open: the test closed its own after the spawn, so the tool's
    // exit ends the loop.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      drained.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    const int status = wait_status(pid);
    const std::string err = read_text(err_path);
    std::filesystem::remove(err_path);

    EXPECT_EQ(status, 10) << err;
    EXPECT_THAT(err, HasSubstr("the archive changed while it was being read"));
    // Mapped, the fault arrives as SIGBUS and its handler speaks; read, the short read does.
    if (mapped) {
      EXPECT_THAT(err, HasSubstr("it shrank under the memory mapping"));
    } else {
      EXPECT_THAT(err, Not(HasSubstr("memory mapping")));
    }
    // What follows the filler is the tool's own output. Exactly one line means that no second file
    // was announced as written after the cut.
    EXPECT_EQ(drained.substr(filled), (out / "01000003.bin").string() + "\n");
    // Files written before the cut are whole; no temporary file is left.
    EXPECT_EQ(read_bytes(first), good_.file(testing::GoodArchive::kEmpty).data);
    expect_no_temporaries(out);
    for (const std::string& name : names_in(out)) {
      // The first eight characters of a name are the id in hex, so "01000003.bin" gives
      // 0x01000003. Whichever files were written before the cut are checked this way, without
      // assuming how many there are.
      const auto id = static_cast<std::uint32_t>(std::stoul(name.substr(0, 8), nullptr, 16));
      EXPECT_EQ(read_bytes(out / name), good_.file(id).data) << name;
    }
  }
}

// Checks that damage keeps its own status, 6, through cat, region, survey and extract, and that
// each names the file concerned. The commands differ in what they still deliver: cat writes
// nothing, while survey and extract go on with the sound files.
TEST_F(CliTest, DamagedFilesFailWithStatusSixAndNameTheProblem) {
  const auto bad_sizes = dir_ / "bad-sizes.dat";
  ASSERT_TRUE(builder::write_bytes(bad_sizes, BadSizeArchive::image()).has_value());
  struct Case {
    std::filesystem::path archive;
    std::uint32_t id;
    std::string fragment;
  };
  // Covers a chain that loops, one that leaves the archive, and streams that end before their
  // announced size. The last two cases come from the archive built above, where one size word is
  // far too large and one entry is cut short.
  const Case cases[] = {
      {damaged_path_, testing::DamagedArchive::kCycle, "comes back to block"},
      {damaged_path_, testing::DamagedArchive::kTruncated, "bytes announced"},
      {damaged_path_, testing::DamagedArchive::kPastEnd, "past the end"},
      {bad_sizes, BadSizeArchive::kHuge, "2147483647 bytes announced"},
      {bad_sizes, BadSizeArchive::kCut, "bytes announced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:#x}", c.id));
    const ToolRun run = run_tool({"-a", c.archive.string(), "cat", fmt::format("{:08x}", c.id)});
    // The width of 10 includes the "0x", so an id always shows eight digits: 0x06000010, not
    // 0x6000010.
    expect_error(run, 6, fmt::format("{:#010x}: ", c.id));
    EXPECT_THAT(run.err, HasSubstr(c.fragment));
    // Nothing may have gone out before the damage was found, so a pipe never receives the first
    // part of a bad file.
    EXPECT_TRUE(run.out.empty()) << "damaged bytes written: " << run.out.size();
  }
  // The sound file in the same archive still reads, so damage to its neighbours does not spread to
  // it.
  const ToolRun good = run_tool({"-a", bad_sizes.string(), "cat", "06000012"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "sound");

  // survey and region: a damaged Region is left out and named, never counted as sound.
  expect_error(run_tool({"-a", bad_sizes.string(), "region", "13000001"}), 6,
               "0x13000001: damaged: block chain");
  // The report is still printed although the status is 6. Of the two Regions in this archive one
  // is damaged, which leaves a count of 1.
  const ToolRun survey = run_tool({"-a", bad_sizes.string(), "survey"});
  expect_error(survey, 6, "1 damaged Region file left out of the survey (first: 0x13000001: ");
  EXPECT_THAT(survey.out, HasSubstr("  Region (0x13) records      = 1\n"));

  // extract leaves damaged files out, goes on, and counts them.
  const auto out = dir_ / "out";
  const ToolRun run = run_tool({"-a", damaged_path_.string(), "extract", "-C", out.string()});
  EXPECT_EQ(run.status, 6) << run.err;
  EXPECT_THAT(run.err, HasSubstr("0x06000001: damaged"));
  EXPECT_THAT(run.err, HasSubstr("extracted 3 of 6 files to " + out.string() + ", 3 damaged"));
  // 13000002.bin is among them although it does not decode as a Region: extract judges whether the
  // bytes can be read whole, not what they mean.
  EXPECT_THAT(names_in(out), ElementsAre("06000004.bin", "13000001.bin", "13000002.bin"));

  // --keep-damaged writes what the reader gathers, and still fails.
  const auto kept = dir_ / "kept";
  // The same archive with damaged files kept. 06000003 has a readable chain and merely expands too
  // short, so there are bytes to write, whereas the chain of 06000002 cannot be read at all.
  const ToolRun keep = run_tool(
      {"-a", damaged_path_.string(), "extract", "-C", kept.string(), "--keep-damaged", "-q"});
  EXPECT_EQ(keep.status, 6) << keep.err;
  EXPECT_THAT(keep.err, HasSubstr("extracted as read (--keep-damaged)"));
  EXPECT_TRUE(std::filesystem::exists(kept / "06000003.bin"));
  EXPECT_FALSE(std::filesystem::exists(kept / "06000002.bin"));  // nothing could be read
}

// What the format reads as whole is whole to every command: streams with bytes after their
// announced size (padding, more data, an end marker then bytes) and a compressed file too short
// for a size word. survey counts every Region the survey check counts, with status 0; verify
// notes the forms apart and passes.
TEST_F(CliTest, StreamsWithBytesPastTheirSizeAreWhole) {
  builder::RawArchive raw(256);
  std::vector<DatFileEntry> entries;
  // Stores the given bytes exactly as they are, without compressing them, and marks the entry as
  // compressed with the leading 1. This is how a stream with an odd ending gets into the archive
  // unchanged.
  auto add = [&](std::uint32_t id, Bytes stored) {
    entries.push_back(DatFileEntry{1, id, raw.write_chain(stored),
                                   static_cast<std::uint32_t>(stored.size()), 0, 0});
  };
  // A fixed seed, so the Regions are the same from run to run and a failure can be repeated.
  std::mt19937_64 rng(20);
  // Two Regions for each kind of ending. Padding is 1 + i bytes long, so Region 0 gets one zero
  // byte and Region 3 gets four.
  for (std::uint32_t i = 0; i < 6; ++i) {
    Bytes stream = utils::compress_lrs(builder::encode_region(builder::random_region(rng)));
    if (i % 3 == 0) stream.insert(stream.end(), 1 + i, 0);                    // padding
    if (i % 3 == 1) stream.insert(stream.end(), {0x00, 'd', 'a', 't', 'a'});  // a group of data
    if (i % 3 == 2) stream.insert(stream.end(), {0x80, 0x00, 0x00, 'x'});     // end marker, a byte
    add(0x13000000 + i, std::move(stream));
  }
  // The first four bytes are the size word, 3 in little-endian order, so the content is "abc" and
  // the bytes after it are ignored.
  add(0x06000001, {3, 0, 0, 0, 0x10, 'a', 'b', 'c', 0, 0, 'p', 'q'});
  // Two bytes cannot hold a size word, so the stored bytes themselves are the content, "hi".
  add(0x06000002, {'h', 'i'});
  builder::ArchiveOptions options;
  options.block_size = 256;
  raw.header().block_size = 256;
  raw.header().root_offset = builder::write_directory(raw, entries, options);
  raw.header().file_size = static_cast<std::uint32_t>(raw.size());
  const auto path = dir_ / "padded.dat";
  ASSERT_TRUE(builder::write_bytes(path, raw.finish()).has_value());

  // What the survey check counts: plain reads, every Region that decodes.
  auto database = DatDatabase::open(path);
  ASSERT_TRUE(database.has_value());
  // Counted with the library alone, without the tool, so that the survey command is compared with
  // an independent figure.
  std::uint64_t decoded = 0;
  for (const auto& [id, entry] : database->entries()) {
    if (!is_region_id(id)) continue;
    auto bytes = database->get_file(id);
    ASSERT_TRUE(bytes.has_value());
    RecordCursor cursor(*bytes);
    if (file_type::region::Region::unpack(cursor)) ++decoded;
  }
  // Makes sure that all six Regions really decode. Without it, the comparison below could agree on
  // a smaller number and prove little.
  ASSERT_EQ(decoded, 6u);
  const ToolRun survey = run_tool({"-a", path.string(), "survey", "--json"});
  ASSERT_EQ(survey.status, 0) << survey.err;
  EXPECT_EQ(Json::parse(survey.out)["region_records"], decoded);

  for (const char* id : {"13000001", "13000002", "06000001", "06000002"}) {
    SCOPED_TRACE(id);
    const ToolRun cat = run_tool({"-a", path.string(), "cat", id});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(Bytes(cat.out.begin(), cat.out.end()), *database->get_file(parse_id(id).value()));
  }
  // Several files are written one after the other with nothing between them: "abc" and "hi" give
  // "abchi".
  EXPECT_EQ(run_tool({"-a", path.string(), "cat", "06000001", "06000002"}).out, "abchi");
  EXPECT_EQ(run_tool({"-a", path.string(), "region", "13000005", "--json"}).status, 0);
  const ToolRun extract =
      run_tool({"-a", path.string(), "extract", "-C", (dir_ / "out").string(), "-q"});
  EXPECT_EQ(extract.status, 0) << extract.err;
  // Six Regions and the two small files.
  EXPECT_EQ(names_in(dir_ / "out").size(), 8u);

  const ToolRun verify = run_tool({"-a", path.string(), "verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_THAT(verify.out, HasSubstr("note: 0x13000000: ignored_stream_bytes: "));
  EXPECT_THAT(verify.out, HasSubstr("note: 0x06000002: unsized_stream: the 2 stored bytes"));
  // Eight notes for eight files, and still status 0: a note is counted apart from the problems and
  // does not make the check fail.
  EXPECT_THAT(verify.out, HasSubstr(", 6 Regions decoded, 0 problems, 8 notes\n"));
  const Json json = Json::parse(run_tool({"-a", path.string(), "verify", "--json"}).out);
  EXPECT_EQ(json["ok"], true);
  EXPECT_TRUE(json["problems"].empty());
  EXPECT_EQ(json["notes"].size(), 8u);
  EXPECT_EQ(json["notes"][0]["kind"], "ignored_stream_bytes");
}

// Once an archive is named, by option or variable, a failure to use it ends the run with status 3;
// the tool must not move on to the next source. A command meant for one archive would otherwise
// quietly work on another.
TEST_F(CliTest, ANamedArchiveIsNeverReplacedByAnother) {
  const auto missing = dir_ / "missing.dat";
  RunOptions missing_env;
  missing_env.portal_env = missing.string();
  expect_error(run_tool({"info"}, missing_env), 3, missing.string());
  expect_error(run_tool({"-a", missing.string(), "info"}), 3, missing.string());
  expect_error(run_tool({"-a", "", "info"}), 3, "--archive: the path is empty");
  RunOptions empty_env;
  empty_env.portal_env = "";
  // A variable that is set but empty counts as a faulty name, not as unset, so discovery does not
  // start.
  expect_error(run_tool({"info"}, empty_env), 3, "TARNWICK_PORTAL_DAT is set but empty");
  expect_error(run_tool({"-a", "-", "ls"}), 3, "standard input");
  expect_error(run_tool({"-a", dir_.path().string(), "ls"}), 3, "is a directory");
  const auto fifo = dir_ / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The tool has to refuse it by its file type without getting stuck.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  expect_error(run_tool({"-a", fifo.string(), "ls"}), 3, "not a regular file");

  // The option wins over the variable; both name where the archive came from.
  RunOptions env;
  // The variable names the damaged archive and tool() the sound one, so the printed path shows
  // which of the two won.
  env.portal_env = damaged_path_.string();
  EXPECT_THAT(tool({"info"}, env).out,
              HasSubstr("archive: " + good_path_.string() + " (given with --archive)\n"));
  EXPECT_THAT(run_tool({"info"}, env).out,
              HasSubstr("archive: " + damaged_path_.string() + " (from TARNWICK_PORTAL_DAT)\n"));
  // Discovery only when neither is given.
  const ToolRun discovered = run_tool({"info"});
  // Whether an archive is found in the source tree depends on the machine. The test asks the
  // library's own search first and expects success or the "no archive" message to match.
  if (utils::find_portal_dat_path(std::nullopt, utils::library_source_dir())) {
    EXPECT_EQ(discovered.status, 0) << discovered.err;
    EXPECT_THAT(discovered.out, HasSubstr("(found at the top of the source tree)"));
  } else {
    expect_error(discovered, 3, "no archive: pass --archive PATH or set TARNWICK_PORTAL_DAT");
  }

  // An archive too short for its header, in words (and in the library's form with --debug).
  const auto short_file = dir_ / "short.dat";
  // 100 bytes are fewer than the 400 of the header, so the file is refused on opening, with status
  // 4 and not the 3 of a path that cannot be used.
  ASSERT_TRUE(builder::write_bytes(short_file, Bytes(100, 0)).has_value());
  expect_error(
      run_tool({"-a", short_file.string(), "ls"}), 4,
      short_file.string() + ": not a portal archive: the file has 100 bytes, its header needs 400");
  const ToolRun debug = run_tool({"-a", short_file.string(), "ls", "--debug"});
  EXPECT_EQ(debug.status, 4);
  EXPECT_THAT(debug.err, HasSubstr("tarnwick-dat: debug: BinRead("));
  const ToolRun json = run_tool({"-a", short_file.string(), "--json", "ls"});
  EXPECT_EQ(json.status, 4);
  const Json error = Json::parse(json.err);
  EXPECT_EQ(error["schema_version"], 1);
  // The status inside the JSON object repeats the exit status, so a program reading standard error
  // needs no other source for it.
  EXPECT_EQ(error["error"]["status"], 4);
  EXPECT_THAT(error["error"]["message"].get<std::string>(), HasSubstr("not a portal archive"));
}

// A file the format reads as an empty archive, yet clearly not one, opens as the format says, with
// a warning from the commands that show what an archive holds.
TEST_F(CliTest, AFileThatIsClearlyNotAnArchiveOpensEmptyWithAWarning) {
  struct Case {
    std::string name;
    Bytes image;
    std::string why;  // empty: no warning
  };
  // 2 << 20 is the 2097152 in the first message. The 400-byte file is just long enough for a
  // header, so it opens where a 100-byte one does not. The third is a properly built archive
  // without files and must give no warning: being empty is not enough to be suspect.
  const Case cases[] = {
      {"zeros.bin", Bytes(2 << 20, 0), "its header's file_size is 0, the file has 2097152 bytes"},
      {"short.bin", Bytes(400, 0), "its header's file_size is 0, the file has 400 bytes"},
      {"empty.dat", builder::build_archive({}, {}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir_ / c.name).string();
    ASSERT_TRUE(builder::write_bytes(path, c.image).has_value());
    // Standard error is compared as a whole, so an empty string here means that nothing at all may
    // be printed.
    const std::string warning =
        c.why.empty() ? ""
                      : "tarnwick-dat: warning: " + path +
                            " holds no files and is probably not a portal archive: " + c.why + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-a", path, "info"}, {"-a", path, "ls"}}) {
      const ToolRun run = run_tool(args);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, warning);
      // args[2] is the command, so this repeats the same run with -q added, which silences the
      // warning.
      EXPECT_EQ(run_tool({args[0], args[1], args[2], "-q"}).err, "");
    }
    const ToolRun diff = run_tool({"diff", path, path});
    EXPECT_EQ(diff.status, 0);
    // diff opens both of its archives, here the same path twice, so the warning comes once for
    // each.
    EXPECT_EQ(diff.err, warning + warning);
  }
  // With --json the warning is an object on standard error, while the status stays 0.
  const ToolRun json = run_tool({"-a", (dir_ / "zeros.bin").string(), "info", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_THAT(Json::parse(json.err)["warning"]["message"].get<std::string>(),
              HasSubstr("zeros.bin holds no files and is probably not a portal archive"));
}

TEST_F(CliTest, SelectionsThatMatchNothingAreReported) {
  // Status 5 stands for a selection that picks nothing. The messages tell an id that is missing
  // from the archive apart from one that a --type filter excludes.
  expect_error(tool({"ls", "--type", "42"}), 5, "no file matches");
  // A file the archive holds but --type leaves out: one message, in true words.
  expect_error(tool({"ls", "--type", "13", "0e000002"}), 5,
               "0x0e000002 is in the archive, but not of type 0x13");
  expect_error(tool({"ls", "--type", "13", "--type", "06", "0e000000-0e0000ff"}), 5,
               "the files in 0x0e000000-0x0e0000ff are not of type 0x13 or 0x06");
  const auto out = dir_ / "out";
  // Two messages are expected here, one for the missing id and one for the empty selection, so
  // expect_error with its single line does not fit.
  const ToolRun none = tool({"extract", "-C", out.string(), "0x13000001"});
  EXPECT_EQ(none.status, 5);
  EXPECT_THAT(none.err, HasSubstr("no file 0x13000001 in the archive"));
  EXPECT_THAT(none.err, HasSubstr("no file matches"));
  // One name missing among several: the others are extracted, the status still says so.
  const ToolRun some = tool({"extract", "-C", out.string(), "-q", "0x13000001", "13000000"});
  EXPECT_EQ(some.status, 5);
  EXPECT_THAT(names_in(out), ElementsAre("13000000.bin"));
}

TEST_F(CliTest, IdsAreHexAsPrinted) {
  const Bytes plain = good_.file(testing::GoodArchive::kPlain).data;
  // The same id with and without 0x, in capitals, without its leading zero, and as the file name
  // that extract gives it. All have to reach the same file.
  for (const char* id : {"0e000002", "0x0e000002", "0x0E000002", "e000002", "0e000002.bin"}) {
    const ToolRun run = tool({"cat", id});
    ASSERT_EQ(run.status, 0) << id << run.err;
    EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), plain) << id;
  }
  // 13 is read as hex. Taken as decimal it would be type 0x0d, which this archive does not hold,
  // and the three Regions would not be listed.
  EXPECT_EQ(lines(tool({"ls", "--type", "13"}).out).size(), 3u);
  EXPECT_EQ(tool({"region", "13000000"}).status, 0);
}

TEST_F(CliTest, SampleRefusesAnExistingOutAndNeverFollowsALink) {
  const auto sample = dir_ / "sample.dat";
  // A file with known contents, so a refused run can be shown to have left it alone.
  ASSERT_TRUE(builder::write_bytes(sample, testing::text_bytes("mine")).has_value());
  expect_error(run_tool({"sample", sample.string()}), 8, "already exists; pass --force");
  EXPECT_EQ(read_text(sample), "mine");

  const auto victim = dir_ / "victim";
  ASSERT_TRUE(builder::write_bytes(victim, testing::text_bytes("precious")).has_value());
  const auto link = dir_ / "link.dat";
  std::filesystem::create_symlink(victim, link);
  // --force permits replacing a file, not following a link. Both the link and the file behind it
  // have to survive.
  expect_error(run_tool({"sample", link.string(), "--force"}), 8, "symbolic link");
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  const ToolRun forced = run_tool({"sample", sample.string(), "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  // 1u << 20 is 1048576 bytes, so the four bytes written at the start were clearly replaced by a
  // real sample.
  EXPECT_GT(std::filesystem::file_size(sample), 1u << 20);
  expect_no_temporaries(dir_.path());
  const ToolRun verify = run_tool({"--archive", sample.string(), "verify"});
  // The sample has to pass the tool's own check, so it is a sound archive and not just a large
  // file.
  EXPECT_EQ(verify.status, 0) << verify.out;

  // Missing parent directories are reported as a failed write and not created.
  expect_error(run_tool({"sample", (dir_ / "no-dir" / "x" / "sample.dat").string()}), 8,
               "cannot write");
}

// A small tmpfs for the disk-full case; unavailable without the right to mount.
class SmallFilesystem {
 public:
  // A mount that fails is no error here. It leaves mounted() false, and the test takes its other
  // way of provoking failed writes.
  explicit SmallFilesystem(const std::filesystem::path& where, const std::string& size)
      : where_(where) {
    std::filesystem::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFilesystem() {
    // Detaching works even while something still uses the mount. As a local of the test, this
    // object is destroyed before the fixture's temporary directory, which can then be removed with
    // nothing mounted inside it.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Turns the mounted file system read-only in place, so the files already written stay there for
  // the next run to meet.
  bool remount_read_only() {
    return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

// Provokes failed writes in one of two ways, depending on the rights of the user running it. With
// a small tmpfs the disk really fills up; without one, a limit on file size makes each write of
// these files fail.
TEST_F(CliTest, AFullDiskStopsExtractWithOneMessageAndNoPartialFiles) {
  // Twenty files of 16 KiB, compressed in the archive, into 64 KiB.
  std::vector<builder::FileSpec> files;
  // Twenty files of 16384 bytes are 327680 bytes, five times the 65536 available, so extraction
  // cannot finish. At most four files fit.
  for (std::uint32_t i = 0; i < 20; ++i) {
    Bytes data(16384);
    for (std::size_t j = 0; j < data.size(); ++j)
      data[j] = static_cast<std::uint8_t>((j * 2654435761u + i) >> 13);
    files.push_back({0x05000000 + i, std::move(data), true});
  }
  const auto big = dir_ / "big.dat";
  ASSERT_TRUE(builder::write_bytes(big, builder::build_archive(files)).has_value());

  const auto mount_point = dir_ / "small";
  SmallFilesystem small(mount_point, "64k");
  if (small.mounted()) {
    const ToolRun run = run_tool({"-a", big.string(), "extract", "-C", mount_point.string()});
    EXPECT_EQ(run.status, 8) << run.err;
    const auto err_lines = lines(run.err);
    // One line although many files could not be written: the first failure for lack of space stops
    // the run instead of being repeated for each file.
    ASSERT_EQ(err_lines.size(), 1u) << run.err;
    EXPECT_THAT(err_lines[0], HasSubstr("No space left on device"));
    EXPECT_THAT(err_lines[0], HasSubstr("stopped"));
    expect_no_temporaries(mount_point);
    EXPECT_LT(names_in(mount_point).size(), files.size());
    for (const std::string& name : names_in(mount_point)) {
      // Which files fit is left open, but each one present has to be whole. The id less 0x05000000
      // is the index into the list of sources.
      const auto id = static_cast<std::uint32_t>(std::stoul(name.substr(0, 8), nullptr, 16));
      EXPECT_EQ(read_bytes(mount_point / name), files[id - 0x05000000].data) << name;
    }

    // A read-only directory: one message too.
    ASSERT_TRUE(small.remount_read_only());
    const ToolRun read_only = run_tool({"-a", big.string(), "extract", "-C", mount_point.string()});
    EXPECT_EQ(read_only.status, 8);
    EXPECT_EQ(lines(read_only.err).size(), 1u) << read_only.err;
    EXPECT_THAT(read_only.err, HasSubstr("Read-only file system"));
    // The tmpfs has covered everything, so the file-size limit below is used only when mounting
    // failed.
    return;
  }

  // Without the right to mount: a file-size limit fails the larger files alone.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The test needs a limit of 8192 bytes that it can set itself, so it gives up when the present
  // limit is already lower.
  if (old_limit.rlim_cur != RLIM_INFINITY && old_limit.rlim_cur < 8192)
    GTEST_SKIP() << "cannot mount a tmpfs and the file-size limit is already below 8 KiB";
  ::signal(SIGXFSZ, SIG_IGN);
  // Starts from the old values and lowers the soft limit alone. The hard limit stays, so the old
  // soft limit can be put back afterwards.
  struct rlimit limit = old_limit;
  limit.rlim_cur = 8192;
  // The tool inherits the limit from the test process, and with it the ignored SIGXFSZ, so a write
  // past 8192 bytes returns an error instead of killing it. The limit is restored right after the
  // run, before the test writes anything more.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto out = dir_ / "out";
  std::filesystem::create_directories(out);
  const ToolRun run = run_tool({"-a", big.string(), "extract", "-C", out.string()});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_EQ(run.status, 8) << run.err;
  EXPECT_THAT(run.err, HasSubstr("File too large"));
  // Each file has 16384 bytes, twice the limit, so not one can be completed and the directory has
  // to stay empty.
  EXPECT_TRUE(names_in(out).empty()) << "no partial files";
}

// ---- commands -----------------------------------------------------------------------------------

TEST_F(CliTest, InfoShowsHeaderInWords) {
  const ToolRun run = tool({"info"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("entries: 6\n"));
  EXPECT_THAT(run.out, HasSubstr("  block_size: 256\n"));
  EXPECT_THAT(run.out, HasSubstr("  magic: 0x"));
  EXPECT_THAT(run.out, HasSubstr("  version_string: "));
  EXPECT_THAT(
      run.out,
      HasSubstr("archive_size: " + std::to_string(std::filesystem::file_size(good_path_)) + "\n"));
  // The counts per type, 1 + 1 + 1 + 3, add up to the 6 entries above.
  EXPECT_THAT(run.out, HasSubstr("files_per_type:\n  0x01: 1\n  0x06: 1\n  0x0e: 1\n  0x13: 3\n"));
  EXPECT_TRUE(run.err.empty()) << run.err;

  const Json json = Json::parse(tool({"info", "--json"}).out);
  EXPECT_EQ(json["schema_version"], 1);
  // The JSON form names the source of the archive with a fixed word where the text form has a
  // phrase.
  EXPECT_EQ(json["archive_source"], "option");
  EXPECT_EQ(json["header"]["block_size"], 256);
  EXPECT_EQ(json["files_per_type"]["0x13"], 3);

  // The path as given, with its "." and ".." resolved.
  const std::string winding = (dir_ / "sub" / ".." / "." / "good.dat").string();
  // The directory has to exist, because the system resolves "sub/.." through it when a path is
  // opened as given.
  std::filesystem::create_directories(dir_ / "sub");
  const ToolRun normal = run_tool({"-a", winding, "info"});
  EXPECT_THAT(normal.out, StartsWith("archive: " + good_path_.string() + " (given with"));
  EXPECT_EQ(Json::parse(run_tool({"-a", winding, "info", "--json"}).out)["archive"],
            good_path_.string());
}

TEST_F(CliTest, LsListsSortedEntriesAndFilters) {
  auto database = DatDatabase::open(good_path_);
  ASSERT_TRUE(database.has_value());
  const ToolRun run = tool({"ls"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto listed = lines(run.out);
  ASSERT_EQ(listed.size(), 6u);
  std::vector<std::string> ids;
  // The id takes the first ten characters of a line, as in "0x01000003".
  for (const auto& line : listed) ids.push_back(line.substr(0, 10));
  EXPECT_THAT(ids, ElementsAre("0x01000003", "0x06000001", "0x0e000002", "0x13000000", "0x13000010",
                               "0x13ffffff"));
  const DatFileEntry& text = database->entries().at(testing::GoodArchive::kText);
  // The expected line is built from the entry as the library reads it, so sizes and offsets need
  // not be written into the test.
  EXPECT_EQ(listed[1],
            fmt::format("0x06000001  {:>10}  compressed  {:#010x}", text.size, text.offset));
  EXPECT_THAT(listed[2], HasSubstr("  stored  "));

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> first_ids;
  };
  // The cases fix how filters combine. Several types add up, and so do several operands; a type
  // and a range given together must both match. Ranges include both ends and may leave one open.
  // The result is in id order, whatever the order of the arguments: 13000010 before 01000003 still
  // lists 01000003 first.
  const Case cases[] = {
      {{"--type", "0x13"}, {"0x13000000", "0x13000010", "0x13ffffff"}},
      {{"--type", "13", "--type", "06"}, {"0x06000001", "0x13000000", "0x13000010", "0x13ffffff"}},
      {{"--range", "0x06000000-0x13000000"}, {"0x06000001", "0x0e000002", "0x13000000"}},
      {{"--range", "13000001-"}, {"0x13000010", "0x13ffffff"}},
      {{"--range", "-06ffffff"}, {"0x01000003", "0x06000001"}},
      {{"--type", "13", "--range", "0x06000000-0x13000000"}, {"0x13000000"}},
      {{"13000010", "01000003"}, {"0x01000003", "0x13000010"}},
      {{"0x13000000-"}, {"0x13000000", "0x13000010", "0x13ffffff"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ls"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun filtered = tool(args);
    EXPECT_EQ(filtered.status, 0) << filtered.err;
    std::vector<std::string> got;
    for (const auto& line : lines(filtered.out)) got.push_back(line.substr(0, 10));
    EXPECT_EQ(got, c.first_ids) << ::testing::PrintToString(c.args);
  }

  const Json json = Json::parse(tool({"ls", "--json"}).out);
  EXPECT_EQ(json["schema_version"], 1);
  ASSERT_EQ(json["entries"].size(), 6u);
  for (const auto& entry : json["entries"]) {
    // at() throws for an id that the library does not know, so an invented entry fails the test
    // too.
    const DatFileEntry& expected = database->entries().at(entry["id"].get<std::uint32_t>());
    EXPECT_EQ(entry["bit_flags"], expected.bit_flags);
    EXPECT_EQ(entry["offset"], expected.offset);
    EXPECT_EQ(entry["size"], expected.size);
    EXPECT_EQ(entry["timestamp"], expected.timestamp);
    EXPECT_EQ(entry["version"], expected.version);
    EXPECT_EQ(entry["compressed"], expected.compressed());
  }
  EXPECT_EQ(json["entries"][0]["id"], testing::GoodArchive::kEmpty);
}

TEST_F(CliTest, LsLongShowsContentSizeWordsAndTotals) {
  auto database = DatDatabase::open(good_path_);
  ASSERT_TRUE(database.has_value());
  const ToolRun run = tool({"ls", "-l"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto listed = lines(run.out);
  // Six files and the line of totals.
  ASSERT_EQ(listed.size(), 7u);
  const DatFileEntry& text = database->entries().at(testing::GoodArchive::kText);
  // The length of the content as it went into the archive, whereas text.size is the length of the
  // stored, compressed form. The long listing shows both.
  const std::size_t content = good_.file(testing::GoodArchive::kText).data.size();
  EXPECT_EQ(listed[1],
            fmt::format("0x06000001  {:>10}  {:>10}  compressed  {:>10}  {:>5}  {:#010x}",
                        text.size, content, text.timestamp, text.version, text.offset));
  // The stored total comes from the archive's directory and the content total from the source
  // data, so neither is taken from the output being tested.
  std::uint64_t stored = 0;
  std::uint64_t total = 0;
  for (const auto& file : good_.files) {
    stored += database->entries().at(file.id).size;
    total += file.data.size();
  }
  EXPECT_EQ(listed.back(),
            fmt::format("total: 6 files, 2 compressed, {} bytes stored, {} bytes of content",
                        stored, total));
  const Json json = Json::parse(tool({"ls", "-l", "--json"}).out);
  EXPECT_EQ(json["entries"][1]["content_size"], content);
}

// `ls --json` writes its document as it goes; the bytes are those of the whole document built
// first and dumped at once, as it was made before, for every kind of listing and its failures.
TEST_F(CliTest, LsJsonStreamsTheBytesOfTheWholeDocument) {
  const auto empty_path = dir_ / "empty.dat";
  ASSERT_TRUE(builder::write_bytes(empty_path, builder::build_archive({}, {})).has_value());
  // A compressed file whose chain starts past the end: its content size cannot be read.
  const auto lost_path = dir_ / "lost.dat";
  {
    builder::RawArchive raw(256);
    std::vector<DatFileEntry> entries;
    entries.push_back(raw.write_file(0x06000001, testing::text_bytes("whole"), true));
    DatFileEntry lost = raw.write_file(0x06000002, testing::text_bytes("lost"), true);
    // Only the entry is changed, so the directory points past the end of the archive while the
    // file's block stays where it was written.
    lost.offset = 0x7fff0000;
    entries.push_back(lost);
    builder::ArchiveOptions options;
    options.block_size = 256;
    raw.header().root_offset = builder::write_directory(raw, entries, options);
    raw.header().block_size = 256;
    raw.header().file_size = static_cast<std::uint32_t>(raw.size());
    ASSERT_TRUE(builder::write_bytes(lost_path, raw.finish()).has_value());
  }
  struct Case {
    std::filesystem::path archive;
    std::vector<std::string> args;
    std::optional<std::uint8_t> type;  // the entries expected: of this type, else all
    int status;
  };
  // The damaged archive is expected to give status 0: the content sizes can be found there in
  // spite of the damage. That sets it apart from the lost file, whose size word cannot be reached.
  const Case cases[] = {
      {good_path_, {"ls", "--json"}, std::nullopt, 0},
      {good_path_, {"ls", "-l", "--json"}, std::nullopt, 0},
      {good_path_, {"ls", "--json", "--type", "13"}, 0x13, 0},
      {empty_path, {"ls", "--json"}, std::nullopt, 0},
      {empty_path, {"ls", "-l", "--json"}, std::nullopt, 0},
      // Unreadable content sizes: null in the document, reported on standard error, status 6.
      {lost_path, {"ls", "-l", "--json"}, std::nullopt, 6},
      {damaged_path_, {"ls", "-l", "--json"}, std::nullopt, 0},
      // Nothing matches: an error, and no document at all.
      {good_path_, {"ls", "--json", "--type", "77"}, 0x77, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " on " + c.archive.filename().string());
    auto database = DatDatabase::open(c.archive);
    ASSERT_TRUE(database.has_value());
    const bool long_listing = std::ranges::find(c.args, "-l") != c.args.end();
    std::vector<DatFileEntry> entries;
    // The top byte of an id is its type, so 0x13000010 >> 24 is 0x13. Without a type in the case,
    // every entry is taken.
    for (const auto& [id, entry] : database->entries())
      if (!c.type || id >> 24 == *c.type) entries.push_back(entry);
    // Sorted here because the listing promises id order and the two texts are compared byte by
    // byte.
    std::ranges::sort(entries, {}, &DatFileEntry::id);
    Json list = Json::array();
    for (const DatFileEntry& entry : entries) {
      Json item = to_json(entry);
      if (long_listing) {
        auto size = database->content_size(entry);
        // A size that cannot be read becomes null, so the entry stays in the list and the document
        // stays complete.
        item["content_size"] = size ? Json(*size) : Json(nullptr);
      }
      list.push_back(std::move(item));
    }
    const std::string whole =
        dump({{"schema_version", kSchemaVersion}, {"entries", std::move(list)}}) + "\n";

    std::vector<std::string> args = {"-a", c.archive.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Status 5 must leave standard output empty. An opening bracket already written would be a
    // broken document, so the tool has to know that something matches before it starts.
    EXPECT_EQ(run.out, c.status == 5 ? "" : whole);
    if (c.status != 0) {
      EXPECT_NE(run.err, "");
    }
  }
}

TEST_F(CliTest, CatWritesOneOrSeveralFiles) {
  for (const auto& file : good_.files) {
    // This format adds 0x but no leading zeros, so 0x01000003 is passed as 0x1000003, and
    // shortened ids are tried along the way.
    const ToolRun run = tool({"cat", fmt::format("{:#x}", file.id)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), file.data) << std::hex << file.id;
  }
  const ToolRun several = tool({"cat", "0e000002", "06000001"});
  ASSERT_EQ(several.status, 0) << several.err;
  // cat keeps the order of its operands: 0e000002 is asked for first and comes first, although its
  // id is the higher one. ls would sort the two.
  Bytes expected = good_.file(testing::GoodArchive::kPlain).data;
  const Bytes& text = good_.file(testing::GoodArchive::kText).data;
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(Bytes(several.out.begin(), several.out.end()), expected);

  // -o writes atomically, and not at all when a file fails.
  const auto file = dir_ / "cat.bin";
  ASSERT_EQ(tool({"cat", "0e000002", "06000001", "-o", file.string()}).status, 0);
  EXPECT_EQ(read_bytes(file), expected);
  // The first operand is sound and the second is missing. The output file may not appear, so
  // nothing of the first may be left under its name.
  expect_error(tool({"cat", "0e000002", "13000001", "-o", (dir_ / "partial.bin").string()}), 5,
               "no file 0x13000001 in the archive");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "partial.bin"));

  auto database = DatDatabase::open(good_path_);
  ASSERT_TRUE(database.has_value());
  const DatFileEntry& entry = database->entries().at(testing::GoodArchive::kText);
  // The stored bytes as the library gathers them, still compressed and with the size word in
  // front, which is what --raw has to deliver.
  const auto stored = database->read_file_data(entry.offset, entry.size);
  ASSERT_TRUE(stored.has_value());
  const ToolRun raw = tool({"cat", "0x06000001", "--raw"});
  ASSERT_EQ(raw.status, 0);
  EXPECT_EQ(Bytes(raw.out.begin(), raw.out.end()), *stored);

  RunOptions full;
  // Every write to this device fails as if the disk were full, so the error of standard output can
  // be tested without filling anything.
  full.stdout_path = "/dev/full";
  expect_error(tool({"cat", "0x0e000002"}, full), 8, "standard output");
}

TEST_F(CliTest, ExtractWritesTheSelectionLikeTar) {
  // Neither directory exists yet, so extract has to create the parent as well.
  const auto out = dir_ / "out" / "nested";
  const ToolRun run = tool({"extract", "-C", out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  // The summary goes to standard error and standard output stays empty, so the latter is free for
  // the names that -v lists.
  EXPECT_EQ(run.err, "extracted 6 of 6 files to " + out.string() + "\n");
  for (const auto& file : good_.files)
    EXPECT_EQ(read_bytes(out / fmt::format("{:08x}.bin", file.id)), file.data)
        << std::hex << file.id;
  EXPECT_EQ(names_in(out).size(), 6u);

  // Operands and repeatable filters; -v lists, -q silences; the summary is not standard output.
  const auto some = dir_ / "some";
  // Single ids and a range are joined into one selection, and the names come out in id order
  // rather than in the order given. -v and -q work side by side: the names are listed, the summary
  // is not.
  const ToolRun listed = tool({"extract", "-C", some.string(), "-v", "-q", "0x13000000",
                               "0x0e000002", "01000003-06ffffff"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.err.empty()) << listed.err;
  EXPECT_THAT(lines(listed.out),
              ElementsAre((some / "01000003.bin").string(), (some / "06000001.bin").string(),
                          (some / "0e000002.bin").string(), (some / "13000000.bin").string()));
  RunOptions full;
  // Without -v nothing goes to standard output, so a full device there must not make the run fail.
  full.stdout_path = "/dev/full";
  EXPECT_EQ(tool({"extract", "-C", some.string()}, full).status, 0);

  // Into the current directory by default.
  const auto here = dir_ / "here";
  std::filesystem::create_directories(here);
  RunOptions in_here;
  in_here.cwd = here;
  ASSERT_EQ(tool({"extract", "-q", "--type", "0e"}, in_here).status, 0);
  EXPECT_THAT(names_in(here), ElementsAre("0e000002.bin"));

  // Existing files: replaced, or kept with -k.
  ASSERT_TRUE(builder::write_bytes(here / "0e000002.bin", testing::text_bytes("old")));
  // A file kept on purpose is no failure, so the status stays 0.
  ASSERT_EQ(tool({"extract", "-q", "-k", "0e000002"}, in_here).status, 0);
  EXPECT_EQ(read_text(here / "0e000002.bin"), "old");
  const ToolRun kept = tool({"extract", "-k", "-v", "0e000002"}, in_here);
  EXPECT_THAT(kept.out, HasSubstr("kept"));
  // The summary counts a kept file apart, as 0 extracted and 1 kept, so it does not look as if it
  // had been written.
  EXPECT_THAT(kept.err, HasSubstr("extracted 0 of 1 files to ., 1 kept"));
  ASSERT_EQ(tool({"extract", "-q", "0e000002"}, in_here).status, 0);
  EXPECT_EQ(read_bytes(here / "0e000002.bin"), good_.file(testing::GoodArchive::kPlain).data);
  expect_no_temporaries(here);
}

// Fills the output directory with names that lead elsewhere before extract runs. Nothing outside
// the directory may change, be created or be emptied, and the names without a trap are still
// written.
TEST_F(CliTest, ExtractNeverWritesThroughPlantedLinks) {
  const auto out = dir_ / "out";
  const auto outside = dir_ / "outside";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(outside);
  ASSERT_TRUE(builder::write_bytes(outside / "victim", testing::text_bytes("precious")));
  ASSERT_TRUE(builder::write_bytes(outside / "linked", testing::text_bytes("also precious")));
  // A link to an existing file, a dangling link, a second hard link to a file outside, a FIFO.
  std::filesystem::create_symlink(outside / "victim", out / "13000000.bin");
  std::filesystem::create_symlink(outside / "created", out / "06000001.bin");
  std::filesystem::create_hard_link(outside / "linked", out / "0e000002.bin");
  ASSERT_EQ(::mkfifo((out / "13ffffff.bin").c_str(), 0600), 0);
  std::filesystem::create_symlink("../outside", out / "sub");

  const ToolRun run = tool({"extract", "-C", out.string()});
  EXPECT_EQ(run.status, 8) << run.err;
  EXPECT_EQ(read_text(outside / "victim"), "precious");
  EXPECT_EQ(read_text(outside / "linked"), "also precious");
  // Opening the dangling link for writing would have created its target, so the absence of that
  // file shows that the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(outside / "created"));
  EXPECT_THAT(run.err, HasSubstr("13000000.bin is a symbolic link"));
  EXPECT_THAT(run.err, HasSubstr("06000001.bin is a symbolic link"));
  EXPECT_THAT(run.err, HasSubstr("13ffffff.bin exists and is not a regular file"));
  EXPECT_TRUE(std::filesystem::is_symlink(out / "13000000.bin"));
  // The hard-linked name is replaced by a new file; the file outside keeps its contents.
  EXPECT_EQ(read_bytes(out / "0e000002.bin"), good_.file(testing::GoodArchive::kPlain).data);
  EXPECT_EQ(read_bytes(out / "13000010.bin"), good_.file(testing::GoodArchive::kRandom).data);
  // The two symbolic links and the FIFO block three files. The hard-linked name and the two free
  // names make up the three that are written.
  EXPECT_THAT(run.err, HasSubstr("extracted 3 of 6 files to " + out.string()));
  EXPECT_THAT(names_in(outside), ElementsAre("linked", "victim"));
  expect_no_temporaries(out);
}

// Many more files than extract reads ahead of its writing: the -v lines, the messages and the
// counts come in the files' order, and a name that must go the careful way (a link planted in the
// middle, a file kept with -k) is handled as alone.
TEST_F(CliTest, ExtractOfManyFilesKeepsTheirOrder) {
  std::vector<builder::FileSpec> files;
  for (std::uint32_t i = 0; i < 150; ++i) {
    // Lengths run from 0 for the first file to 2997 for number 81 and then start again at 34 for
    // number 82, so files shorter and longer than one another follow closely.
    Bytes data(i * 37 % 3000);
    for (std::size_t j = 0; j < data.size(); ++j)
      data[j] = static_cast<std::uint8_t>(j % 7 == 0 ? i : j % 251);
    // Every third file is stored as it is and the others are compressed, so both kinds are mixed
    // within any short stretch.
    files.push_back({0x06000000 + i, std::move(data), i % 3 != 0});
  }
  const auto archive = dir_ / "many.dat";
  ASSERT_TRUE(builder::write_bytes(archive, builder::build_archive(files)).has_value());
  const auto out = dir_ / "out";
  const auto outside = dir_ / "outside";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(outside);
  const auto name = [&](std::uint32_t i) {
    return (out / fmt::format("{:08x}.bin", 0x06000000 + i)).string();
  };
  constexpr std::uint32_t kLinked = 40;
  constexpr std::uint32_t kKept = 97;
  // A dangling link, so its target would appear in the outside directory if extract wrote through
  // it.
  std::filesystem::create_symlink(outside / "created", name(kLinked));
  ASSERT_TRUE(builder::write_bytes(name(kKept), testing::text_bytes("old")));

  const ToolRun run = run_tool({"-a", archive.string(), "extract", "-v", "-k", "-C", out.string()});
  EXPECT_EQ(run.status, 8) << run.err;
  std::vector<std::string> expected_lines;
  // Builds the exact list of 149 lines: one per file in id order, a remark for the kept file, and
  // none for the linked one.
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    if (i == kKept)
      expected_lines.push_back(name(i) + " (kept: already there)");
    else if (i != kLinked)
      expected_lines.push_back(name(i));
  }
  EXPECT_EQ(lines(run.out), expected_lines);
  // The whole of standard error: one message for the link, then the summary. 148 is 150 less the
  // kept file and the linked one.
  EXPECT_EQ(lines(run.err),
            std::vector<std::string>(
                {"tarnwick-dat: " + name(kLinked) + " is a symbolic link; not written through",
                 fmt::format("extracted 148 of 150 files to {}, 1 kept, "
                             "1 not written",
                             out.string())}));
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    if (i == kLinked || i == kKept) continue;
    EXPECT_EQ(read_bytes(name(i)), files[i].data) << name(i);
  }
  EXPECT_EQ(read_text(name(kKept)), "old");
  EXPECT_TRUE(std::filesystem::is_symlink(name(kLinked)));
  EXPECT_TRUE(names_in(outside).empty());
  // The kept file and the link still hold their names, so 150 names are there although 148 files
  // were written.
  EXPECT_EQ(names_in(out).size(), files.size());
  expect_no_temporaries(out);
}

TEST_F(CliTest, RegionReadableAndJson) {
  const ToolRun readable = tool({"region", "0x13000000"});
  ASSERT_EQ(readable.status, 0) << readable.err;
  EXPECT_THAT(readable.out, StartsWith("id: 0x13000000\nhead_value_1: "));
  // Letters outside ASCII are printed as they are, not as escapes.
  EXPECT_THAT(readable.out, HasSubstr("\nname: \"Caf\u00e9 \u6c34\"\n"));
  // NaN and the infinities have no form as JSON numbers, so they appear as strings, in the
  // readable output as well.
  EXPECT_THAT(readable.out, HasSubstr("  param_3: \"NaN\"\n"));
  EXPECT_THAT(readable.out, HasSubstr("  time_value: \"-inf\"\n"));
  EXPECT_THAT(readable.out, HasSubstr("max_vertex_bright: "));

  const ToolRun json_run = tool({"region", "13000000", "--json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const Json json = Json::parse(json_run.out);
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["id"], 0x13000000u);
  const Json& region = json["region"];
  EXPECT_EQ(region["name"], "Caf\u00e9 \u6c34");
  EXPECT_EQ(region["parameters"]["param_3"], "NaN");
  EXPECT_EQ(region["parameters"]["param_6"], "inf");
  EXPECT_EQ(region["game_time"]["time_value"], "-inf");
  EXPECT_EQ(region["sky_desc"]["real_1"], "NaN");
  EXPECT_TRUE(region["terrain_desc"]["texture_set"]["terrain_textures"].is_array());
  // Everything else as the library decodes it.
  EXPECT_EQ(region, to_json(testing::nonfinite_region()));

  // This Region lacks its optional parts. JSON keeps their keys with null, and the readable form
  // says "absent", so a reader can tell a missing part from one that was overlooked.
  const Json bare = Json::parse(tool({"region", "0x13ffffff", "--json"}).out);
  for (const char* absent : {"sky_desc", "sound_desc", "scene_desc", "region_misc"})
    EXPECT_TRUE(bare["region"][absent].is_null()) << absent;
  EXPECT_THAT(tool({"region", "0x13ffffff"}).out, HasSubstr("\nsky_desc: absent\n"));

  expect_error(tool({"region", "0x13000001"}), 5, "no file 0x13000001");
  // The bytes of this file can be read, but the record in them cannot be decoded, which is status
  // 7 rather than the 6 of damaged storage.
  expect_error(run_tool({"--archive", damaged_path_.string(), "region", "0x13000002"}), 7,
               "0x13000002: Region does not decode: the file ends inside the record (a field runs "
               "past its last byte)");
}

TEST_F(CliTest, SurveyPrintsTheSurveyReportInIdOrder) {
  const ToolRun run = tool({"survey"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The same counters and samples as the survey, with the Regions taken in id order.
  auto database = DatDatabase::open(good_path_);
  ASSERT_TRUE(database.has_value());
  survey::SurveyResult expected;
  // Listed in ascending id order, 0x13000000, 0x13000010 and 0x13ffffff, because the samples in
  // the report depend on the order in which Regions are added.
  for (const std::uint32_t id : {testing::GoodArchive::kNonfinite, testing::GoodArchive::kRandom,
                                 testing::GoodArchive::kBare}) {
    auto bytes = database->get_file(id);
    ASSERT_TRUE(bytes.has_value());
    RecordCursor cursor(*bytes);
    auto region = file_type::region::Region::unpack(cursor);
    ASSERT_TRUE(region.has_value());
    survey::add_region(expected, *region);
  }
  EXPECT_EQ(run.out, survey::format_report(expected));
  // A second run has to give the same bytes, so the report must not depend on any order that
  // varies from run to run.
  EXPECT_EQ(tool({"survey"}).out, run.out);
  EXPECT_THAT(run.out, HasSubstr("  Region (0x13) records      = 3\n"));

  const Json json = Json::parse(tool({"survey", "--json"}).out);
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["region_records"], 3);
  EXPECT_EQ(json["samples"].size(), expected.samples.size());
  // Has to hold before the first sample is looked at, since an index into an empty list is not
  // checked.
  ASSERT_FALSE(expected.samples.empty());
  EXPECT_EQ(json["samples"][0]["terrain_type"], expected.samples[0].terrain_type);

  const auto no_regions = dir_ / "no-regions.dat";
  ASSERT_TRUE(builder::write_bytes(no_regions,
                                   builder::build_archive({{0x06000001, testing::text_bytes("x")}}))
                  .has_value());
  const ToolRun empty = run_tool({"--archive", no_regions.string(), "survey"});
  // An archive without Regions fails the check with status 1, yet the report with its zero count
  // is still printed.
  expect_error(empty, 1, "expected at least 1 Region (0x13) record in retail portal.dat");
  EXPECT_THAT(empty.out, HasSubstr("  Region (0x13) records      = 0\n"));
}

TEST_F(CliTest, VerifyPassesAGoodArchive) {
  const ToolRun run = tool({"verify"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Two lines in all. The first, about what belongs to no chain, is information and is not counted
  // among the problems.
  EXPECT_THAT(lines(run.out), ElementsAre(HasSubstr("belong to no chain"),
                                          StartsWith("6 entries (2 compressed), ")));
  EXPECT_THAT(run.out, HasSubstr(", 3 Regions decoded, 0 problems\n"));
  // -q: only the problems, and there are none.
  const ToolRun quiet = tool({"verify", "-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
  const Json json = Json::parse(tool({"verify", "--json"}).out);
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["ok"], true);
  EXPECT_TRUE(json["problems"].empty());
}

TEST_F(CliTest, VerifyReportsEveryProblemOfADamagedArchive) {
  const ToolRun run = run_tool({"--archive", damaged_path_.string(), "verify"});
  // The problems are the result of the command, so they go to standard output with status 1, and
  // standard error stays empty.
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_THAT(lines(run.out),
              ElementsAre(StartsWith("0x06000002: unreadable_chain: "),
                          StartsWith("0x06000001: revisited_block: "),
                          StartsWith("0x06000003: short_decompression: "),
                          StartsWith("0x13000002: region_decode_failure: "),
                          HasSubstr("belong to no chain"),
                          "6 entries (2 compressed), 1 directory node, 1 Region decoded, "
                          "4 problems"));
  // -q: the problem lines alone, nothing else.
  const ToolRun quiet = run_tool({"--archive", damaged_path_.string(), "verify", "-q"});
  EXPECT_EQ(quiet.status, 1);
  // The quiet output has to equal the full output up to the end of the last problem line. The + 1
  // keeps that line's newline.
  EXPECT_EQ(quiet.out,
            run.out.substr(0, run.out.find("\n", run.out.find("region_decode_failure")) + 1));
  EXPECT_EQ(quiet.err, "");

  const ToolRun json_run = run_tool({"--archive", damaged_path_.string(), "verify", "--json"});
  EXPECT_EQ(json_run.status, 1);
  const Json json = Json::parse(json_run.out);
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["ok"], false);
  std::vector<std::string> kinds;
  for (const auto& problem : json["problems"]) {
    EXPECT_TRUE(problem["id"].is_number_unsigned());
    EXPECT_TRUE(problem["message"].is_string());
    kinds.push_back(problem["kind"]);
  }
  // The same four kinds in the same order as in the text form.
  EXPECT_THAT(kinds, ElementsAre("unreadable_chain", "revisited_block", "short_decompression",
                                 "region_decode_failure"));
}

// The format keeps no content checksum, so a flipped byte in a stored file passes verify; the
// sums `sum` wrote catch it, and sha256sum reads them for an extracted tree.
TEST_F(CliTest, SumsCatchWhatVerifyCannotSee) {
  // Writes one line per file. The list is then put to three uses: by sha256sum on an extracted
  // tree, by verify on the same archive, and by verify on a copy with one byte changed.
  const ToolRun sums = tool({"sum"});
  ASSERT_EQ(sums.status, 0) << sums.err;
  EXPECT_EQ(lines(sums.out).size(), good_.files.size());
  const auto list = dir_ / "portal.sha256";
  { std::ofstream(list, std::ios::binary) << sums.out; }
  const auto out = dir_ / "out";
  ASSERT_EQ(tool({"extract", "-C", out.string(), "-q"}).status, 0);
  // The command changes into the output directory first, because the list names the files without
  // a path, as extract does.
  const std::string check =
      fmt::format("cd '{}' && sha256sum --quiet -c '{}' 2>&1", out.string(), list.string());
  // The outside check is left out where the program is not installed; the rest of the test does
  // not depend on it.
  if (::system("command -v sha256sum >/dev/null") == 0) {
    EXPECT_EQ(::system(check.c_str()), 0);
  }
  EXPECT_EQ(tool({"verify", "-q", "--sums", list.string()}).out, "");

  // One byte flipped inside the plain file's first block.
  Bytes image = good_.image();
  auto database = DatDatabase::open(good_path_);
  ASSERT_TRUE(database.has_value());
  // The 4 steps over the block's next-block word and the 10 goes a little way into the content.
  // The chain stays intact, so a single byte of the content is all that differs.
  image[database->entries().at(testing::GoodArchive::kPlain).offset + 4 + 10] ^= 0x01;
  const auto flipped = dir_ / "flipped.dat";
  ASSERT_TRUE(builder::write_bytes(flipped, image).has_value());
  // Without the list the change goes unnoticed, which is why the run with --sums below is needed
  // to catch it.
  EXPECT_EQ(run_tool({"-a", flipped.string(), "verify", "-q"}).status, 0);
  const ToolRun caught = run_tool({"-a", flipped.string(), "verify", "--sums", list.string()});
  EXPECT_EQ(caught.status, 1);
  EXPECT_THAT(caught.out, HasSubstr("0x0e000002: sum_mismatch: the content's SHA-256 is "));
  EXPECT_THAT(caught.out, HasSubstr(fmt::format("sums: {} files checked against {}, 1 problem\n",
                                                good_.files.size(), list.string())));
  const Json json = Json::parse(
      run_tool({"-a", flipped.string(), "verify", "--json", "--sums", list.string()}).out);
  EXPECT_EQ(json["ok"], false);
  EXPECT_EQ(json["sums"]["problems"][0]["kind"], "sum_mismatch");

  // A selection sums part of the archive; the rest is then extra to verify.
  const ToolRun regions = tool({"sum", "--type", "13"});
  EXPECT_EQ(lines(regions.out).size(), 3u);
  { std::ofstream(list, std::ios::binary) << regions.out; }
  // The list now covers the three Regions only, so the other files are reported as extra. Even -q
  // shows them.
  EXPECT_THAT(tool({"verify", "-q", "--sums", list.string()}).out, HasSubstr(": sum_extra: "));
  // A list that is not one is refused, naming the line.
  { std::ofstream(list, std::ios::binary) << "hello\n"; }
  // A list that cannot be used is an error of the command line, status 2, and must not look like a
  // failed check of the archive.
  expect_error(tool({"verify", "--sums", list.string()}), 2,
               "line 1: not a line of sha256sum's form");
  expect_error(tool({"verify", "--sums", (dir_ / "none").string()}), 2, "is not a readable file");
}

TEST_F(CliTest, VerifyChecksADirectoryTheReaderRefuses) {
  // A root node whose first block leads back to itself, and an archive with no directory: the
  // checker opens them and says why, with status 1 rather than the open failure's 4.
  builder::RawArchive raw(256);
  builder::NodeSpec root;
  const std::uint32_t root_offset = raw.write_node(root);
  // The first word of a block names the next one, so writing the block's own offset there makes a
  // chain of one block that never ends.
  raw.patch_u32(root_offset, root_offset);
  raw.header().root_offset = root_offset;
  raw.header().file_size = static_cast<std::uint32_t>(raw.size());
  const auto looped = dir_ / "looped.dat";
  ASSERT_TRUE(builder::write_bytes(looped, raw.finish()).has_value());
  const ToolRun run = run_tool({"--archive", looped.string(), "verify"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr(fmt::format("node {:#010x}: revisited_block: ", root_offset)));

  const auto zeros = dir_ / "zeros.dat";
  // Long enough for the header, so the file opens, but its root offset is 0 and there is no
  // directory to check.
  ASSERT_TRUE(builder::write_bytes(zeros, Bytes(4096, 0)).has_value());
  const ToolRun empty = run_tool({"--archive", zeros.string(), "verify"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.out, HasSubstr("header: no_directory: "));
}

}  // namespace
}  // namespace tarnwick_dat::fe
