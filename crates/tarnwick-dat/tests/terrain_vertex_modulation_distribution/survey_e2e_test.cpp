// End-to-end tests of the survey executable: each test writes archives with the builder into a
// temporary directory, runs the test build of the executable with them, and checks the report on
// standard error, the harness output and the exit status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <vector>

#include "survey_fixtures.hpp"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tarnwick_dat;
using file_type::region::Region;
using file_type::region::TerrainTexEntry;
using ::testing::HasSubstr;
using ::testing::Not;

// Must equal the name in main.cpp: the listing test and the source position test both compare
// against it.
constexpr std::string_view kCheckName = "terrain_vertex_modulation_distribution_against_retail";
constexpr std::string_view kSkipLine = "SKIP: client_portal.dat not found\n";
constexpr std::string_view kNoRegion =
    "expected at least 1 Region (0x13) record in retail portal.dat";

struct RunResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Returns the whole file byte for byte; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Environment variables the survey reads; a run starts from the inherited environment without
// them, so nothing on this machine leaks into a test.
constexpr const char* kSurveyVariables[] = {"TARNWICK_PORTAL_DAT",
                                            "TARNWICK_SURVEY_TEST_LIBRARY_DIR",
                                            "TARNWICK_SURVEY_TEST_FALLBACK_PATH"};

// Runs `program` with `args`, the inherited environment minus the survey's variables plus `env`,
// and standard output and error captured in files under `scratch`. With `stderr_path` set,
// standard error goes there instead (and `err` stays empty).
RunResult run_program(const char* program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const fs::path& scratch,
                      const char* stderr_path = nullptr) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The equals sign must follow the name directly, so a variable that merely starts alike is
    // kept: TARNWICK_PORTAL_DAT=x is dropped, TARNWICK_PORTAL_DAT_2=x stays. The size test keeps
    // the index inside the entry.
    const bool ours = std::ranges::any_of(kSurveyVariables, [&](std::string_view name) {
      return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
    });
    if (!ours) env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);

  std::vector<char*> envp;
  // These pointers refer into the strings of env_strings, so that vector must not change from here
  // until the spawn; a reallocation would leave them dangling. The same holds for arg_strings
  // below. Both arrays end in a null pointer, as posix_spawn requires.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{program};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const fs::path out_path = scratch / "stdout.txt";
  const fs::path err_path = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // O_TRUNC matters because the runs of one test share these file names: without it, the tail of a
  // longer earlier output would survive in a later one.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (stderr_path != nullptr) {
    // O_NOCTTY keeps a terminal given as stderr_path from becoming the child's controlling
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path, O_WRONLY | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  // posix_spawn returns the error number instead of setting errno. The result then keeps exit
  // status -1, which neither expect_pass nor expect_failure accepts.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    return result;
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal leaves the status at -1. The files are read after the wait, when
  // the child has finished writing them.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  result.out = read_file(out_path);
  if (stderr_path == nullptr) result.err = read_file(err_path);
  return result;
}

using survey_test::entry;

// A Region with the given texture entries; `parts_mask` selects which optional sub-records are
// present (each with a little content, so that the terrain description does not sit at a fixed
// place).
Region make_region(std::string name, std::vector<TerrainTexEntry> entries,
                   std::uint32_t parts_mask = 0) {
  namespace r = file_type::region;
  Region region;
  region.head_value_1 = 0x13000000;
  region.head_value_2 = 1;
  region.name = std::move(name);
  region.parameters.param_3 = 0.5f;
  region.game_time.label = "Reckoning";
  region.game_time.names = {"Firstwatch", "Lastwatch"};
  // The mask is stored as given, and the optional parts below are filled from the same bits, so
  // the record and its mask agree.
  region.parts_mask = parts_mask;
  if (parts_mask & r::kPartSky) {
    r::SkyDesc sky;
    sky.real_1 = 1.25;
    sky.day_groups.resize(1);
    sky.day_groups[0].name = "Clear";
    sky.day_groups[0].entries.resize(2);
    region.sky_desc = sky;
  }
  if (parts_mask & r::kPartSound) region.sound_desc = r::SoundDesc{.ambient_descs = {{7, {{}}}}};
  if (parts_mask & r::kPartScene) region.scene_desc = r::SceneDesc{.scene_types = {{3, {1, 2}}}};
  region.terrain_desc.terrain_types = {{"Loam", 1, {2, 3}}};
  region.terrain_desc.texture_set.pair_list_2 = {{4, 5}};
  region.terrain_desc.texture_set.terrain_textures = std::move(entries);
  if (parts_mask & r::kPartMisc) region.region_misc = r::RegionMisc{1, 2, 3, 4, 5, 6};
  return region;
}

// Encodes the Region as the content of one archive file. The id is free, so a valid Region can
// also be stored under an id that is not a Region's.
builder::FileSpec region_file(std::uint32_t id, const Region& region, bool compress = false) {
  return {.id = id, .data = builder::encode_region(region), .compress = compress};
}

// Filler content that depends on the id: each byte is the low byte of id + 7 * i, so id 0x01000010
// gives 0x10, 0x17, 0x1E and so on.
builder::FileSpec other_file(std::uint32_t id, std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(id + i * 7);
  return {.id = id, .data = std::move(data)};
}

// The sample lines of a report, sorted (the survey visits files in no fixed order).
std::vector<std::string> sorted_samples(const std::string& report) {
  // getline removes the line break, so the expected lines carry none, but their trailing blanks
  // count. Terrain types are padded to four places, which makes text order equal numeric order for
  // types of up to four digits.
  std::vector<std::string> lines;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("    terrain_type=")) lines.push_back(line);
  std::ranges::sort(lines);
  return lines;
}

// Builds one counter line of the report as the survey should print it.
std::string counter_line(std::string_view label, std::uint64_t value) {
  std::string line = "  " + std::string(label);
  // "max hue value seen" has 18 characters; with the two leading blanks that makes 20, and nine
  // more blanks fill the line to 29. A label of more than 27 characters would be cut here.
  line.resize(29, ' ');  // the equals sign stands in column 30
  return line + "= " + std::to_string(value) + "\n";
}

// Expected counters in the order the report prints them, as the tests fill them by position. types
// is the sum of texture entries over the decoded Regions, and the max values look at the upper
// ends of the ranges alone.
struct Counters {
  std::uint64_t regions, types, bright, saturate, hue, max_bright, max_saturate, max_hue;
};

// The report up to and including the heading of the samples. With no decoded texture entry this is
// the whole report, so it can then be compared for equality.
std::string report_head(const Counters& c) {
  return "\n=== TerrainTex vertex-modulation distribution in retail portal.dat ===\n" +
         counter_line("Region (0x13) records", c.regions) +
         counter_line("terrain types per region", c.types) +
         counter_line("with nonzero bright range", c.bright) +
         counter_line("with nonzero saturate rng", c.saturate) +
         counter_line("with nonzero hue range", c.hue) +
         counter_line("max bright value seen", c.max_bright) +
         counter_line("max saturate value seen", c.max_saturate) +
         counter_line("max hue value seen", c.max_hue) +
         "\n  samples (terrain_type, min_b/max_b, min_s/max_s, min_h/max_h):\n";
}

// Gives each test a fresh directory for its archives and captured output, and runs the survey with
// locations that the test controls.
class SurveyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "survey-e2e-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the real name
    // is in pattern only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // By default neither machine-dependent location holds anything.
    empty_library_dir_ = dir_ / "nowhere" / "crates" / "tarnwick-dat";
    fs::create_directories(empty_library_dir_);
    missing_fallback_ = dir_ / "nowhere" / "client_portal.dat";
  }
  void TearDown() override {
    // The error_code form reports a failed removal here instead of throwing, so leftover files do
    // not fail a test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path write_archive(const std::string& name, const std::vector<builder::FileSpec>& files,
                         const builder::ArchiveOptions& options = {}) {
    const fs::path path = dir_ / name;
    auto written = builder::write_bytes(path, builder::build_archive(files, options));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a path. A failed write still marks the test as failed.
    EXPECT_TRUE(written.has_value()) << written.error();
    return path;
  }

  // Runs the test build with `env` on top of locations that hold nothing.
  RunResult run_survey(std::map<std::string, std::string> env) {
    // try_emplace leaves a value the caller has set untouched, so a test overrides just the
    // locations it names.
    env.try_emplace("TARNWICK_SURVEY_TEST_LIBRARY_DIR", empty_library_dir_.string());
    env.try_emplace("TARNWICK_SURVEY_TEST_FALLBACK_PATH", missing_fallback_.string());
    return run_program(SURVEY_TEST_EXECUTABLE, {}, env, dir_);
  }

  // Names the archive through the variable, the first place the search looks.
  RunResult survey_archive(const fs::path& archive) {
    return run_survey({{"TARNWICK_PORTAL_DAT", archive.string()}});
  }

  fs::path dir_;
  fs::path empty_library_dir_;
  fs::path missing_fallback_;
};

// Exit status 0 alone would also come from a run in which no test was executed or the test was
// skipped; the OK line shows that the check itself ran and passed. A run that prints the skip line
// counts as passed too.
void expect_pass(const RunResult& run) {
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("[       OK ] terrain_vertex_modulation_distribution."));
}

// Looks for the message in standard output, where GoogleTest prints failures; the survey's own
// report goes to standard error.
void expect_failure(const RunResult& run, std::string_view message) {
  EXPECT_NE(run.exit_status, 0);
  // -1 would satisfy the line above, so a crash or a failed start needs its own expectation.
  EXPECT_NE(run.exit_status, -1) << "the survey crashed";
  EXPECT_THAT(run.out, HasSubstr(std::string(message)));
  EXPECT_THAT(run.out, HasSubstr("[  FAILED  ] terrain_vertex_modulation_distribution."));
}

TEST_F(SurveyRun, CountsEveryDecodedRegionAndSkipsTheOnesThatFail) {
  namespace r = file_type::region;
  // The arguments of entry are the terrain type, then minimum and maximum of brightness,
  // saturation and hue. Type 3 has each minimum above its maximum, and type 2 has equal ends for
  // brightness and saturation.
  const Region first = make_region("Tarnwick Vale",
                                   {
                                       entry(1, 10, 20, 30, 40, 50, 60),
                                       entry(2, 5, 5, 0, 0, 0, 1),
                                       entry(3, 200, 100, 250, 3, 9, 8),
                                   },
                                   r::kPartSky | r::kPartSound | r::kPartScene | r::kPartMisc);
  const Region second = make_region("Brackenholt", {entry(4, 0, 90, 10, 10, 100, 400)}, 0);
  const Region empty = make_region("Saltmere", {}, r::kPartScene);

  // A Region cut inside its last texture entry, and one that is only three bytes.
  Bytes cut = builder::encode_region(make_region("Cut", {entry(9, 1, 255, 1, 255, 1, 999)}));
  // The cut entry has maxima of 255, 255 and 999, larger than those of the good Regions, so they
  // would show in the counters if a partly decoded record were counted.
  cut.resize(cut.size() - 2);

  const fs::path archive =
      write_archive("several.dat", {
                                       region_file(0x13000001, first),
                                       region_file(0x13000002, second, /*compress=*/true),
                                       region_file(0x13000003, empty, /*compress=*/true),
                                       {.id = 0x13000004, .data = cut},
                                       {.id = 0x13000005, .data = {1, 2, 3}, .compress = true},
                                       {.id = 0x13000006, .data = {0xFF, 0xFF, 0xFF}},
                                       other_file(0x01000010, 3000),
                                       other_file(0x06000020, 10),
                                   });

  const RunResult run = survey_archive(archive);
  expect_pass(run);
  // Entries: 3 + 1 + 0 = 4. A range counts as nonzero when its maximum exceeds its minimum:
  // brightness for types 1 and 4, saturation for type 1, hue for types 1, 2 and 4. The largest
  // brightness is 100, from type 3's upper end, although its minimum is 200; the largest
  // saturation is 40 and the largest hue 400.
  EXPECT_THAT(run.err, ::testing::StartsWith(report_head({3, 4, 2, 1, 3, 100, 40, 400})));
  EXPECT_EQ(sorted_samples(run.err),
            (std::vector<std::string>{
                "    terrain_type=   1  bright= 10..20   sat= 30..40   hue=   50..60   ",
                "    terrain_type=   2  bright=  5..5    sat=  0..0    hue=    0..1    ",
                "    terrain_type=   3  bright=200..100  sat=250..3    hue=    9..8    ",
                "    terrain_type=   4  bright=  0..90   sat= 10..10   hue=  100..400  ",
            }));
}

TEST_F(SurveyRun, OnlyIdsWhoseTopByteIs0x13AreRegions) {
  std::vector<builder::FileSpec> files;
  // The first and last id of the range and their neighbours on either side. All four files hold
  // valid Regions, so the id alone can exclude types 3 and 4.
  const std::pair<std::uint32_t, std::uint32_t> ids_and_types[] = {
      {0x13000000, 1}, {0x13FFFFFF, 2}, {0x12FFFFFF, 3}, {0x14000000, 4}};
  for (auto [id, type] : ids_and_types)
    files.push_back(region_file(id, make_region("Edge", {entry(type, 0, 1, 0, 1, 0, 1)})));

  const RunResult run = survey_archive(write_archive("edges.dat", files));
  expect_pass(run);
  EXPECT_THAT(run.err, HasSubstr(counter_line("Region (0x13) records", 2)));
  EXPECT_EQ(sorted_samples(run.err),
            (std::vector<std::string>{
                "    terrain_type=   1  bright=  0..1    sat=  0..1    hue=    0..1    ",
                "    terrain_type=   2  bright=  0..1    sat=  0..1    hue=    0..1    ",
            }));
}

TEST_F(SurveyRun, WithoutADecodedRegionTheFullReportPrecedesTheFailure) {
  Bytes cut = builder::encode_region(make_region("Cut", {entry(1, 0, 1, 0, 1, 0, 1)}));
  // Forty bytes end the record well before its texture entry.
  cut.resize(40);
  // Three ways to reach zero Regions: no files, no id in the range (though one file would decode
  // as a Region), and ids in the range whose content does not decode, one of them empty.
  const struct {
    const char* name;
    std::vector<builder::FileSpec> files;
  } cases[] = {
      {"empty directory", {}},
      {"no Region ids",
       {other_file(0x01000001, 100), other_file(0x0A000002, 5000),
        region_file(0x12FFFFFF, make_region("Near", {entry(1, 0, 1, 0, 1, 0, 1)}))}},
      {"only undecodable Regions",
       {{.id = 0x13000001, .data = cut}, {.id = 0x13000002, .data = {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = survey_archive(write_archive("none.dat", c.files));
    // Equality shows that the complete head was written, with zeros and without samples, before
    // the check failed.
    EXPECT_EQ(run.err, report_head({0, 0, 0, 0, 0, 0, 0, 0}));
    expect_failure(run, kNoRegion);
  }
}

TEST_F(SurveyRun, AnArchiveThatCannotBeOpenedFailsWithTheOpenMessage) {
  // The search has already seen the file exist, so opening fails on its content.
  const fs::path short_header = dir_ / "short.dat";
  // 330 zero bytes end inside the header, so reading it runs out of data.
  ASSERT_TRUE(builder::write_bytes(short_header, Bytes(330, 0)).has_value());
  Bytes lost_root = builder::build_archive({other_file(0x01000001, 10)});
  // This archive is well formed except for its root offset, which makes opening fail at the
  // directory instead of at the header.
  builder::store_u32(lost_root, kHeaderOffset + header_field::kRootOffset,
                     0x7FFFFF00);  // past the end
  const fs::path lost_root_path = dir_ / "lost-root.dat";
  ASSERT_TRUE(builder::write_bytes(lost_root_path, lost_root).has_value());

  for (const fs::path& path : {short_header, lost_root_path}) {
    SCOPED_TRACE(path);
    // The expected text comes from opening the same file in this process, so the test follows the
    // library's wording and checks only that the survey passes it on behind its prefix.
    auto expected = DatDatabase::open(path);
    ASSERT_FALSE(expected.has_value());
    const RunResult run = survey_archive(path);
    // fail_check stops the check before the survey writes its report, which is also why the
    // message about a missing Region must not appear.
    EXPECT_EQ(run.err, "");
    expect_failure(run, "open retail portal.dat: " + expected.error().debug());
    EXPECT_THAT(run.out, Not(HasSubstr(std::string(kNoRegion))));
  }
}

TEST_F(SurveyRun, TheErrorLineIsBoldWhenStandardErrorIsATerminal) {
  // A header cut inside file_size: a framed error with one context entry.
  const fs::path short_header = dir_ / "short.dat";
  ASSERT_TRUE(builder::write_bytes(short_header, Bytes(330, 0)).has_value());
  auto expected = DatDatabase::open(short_header);
  ASSERT_FALSE(expected.has_value());
  // Bold applies to framed errors, so the test first makes sure that this file still produces one;
  // otherwise the comparison below would prove nothing about the terminal.
  ASSERT_TRUE(expected.error().get_if<DatError::BinRead>()->error.has_context());

  // O_CLOEXEC keeps the child from inheriting this end of the terminal, and O_NOCTTY keeps it from
  // becoming the test's controlling terminal.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  // grantpt and unlockpt must come before the other end is opened, which the child's spawn does by
  // path.
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  // ptsname returns a static buffer, so the name is copied at once.
  const std::string terminal_path = ptsname(terminal);
  // Calls run_program directly because run_survey cannot redirect standard error, so the two empty
  // locations have to be named here. This end of the terminal stays open until the child has
  // exited.
  const RunResult run =
      run_program(SURVEY_TEST_EXECUTABLE, {},
                  {{"TARNWICK_PORTAL_DAT", short_header.string()},
                   {"TARNWICK_SURVEY_TEST_LIBRARY_DIR", empty_library_dir_.string()},
                   {"TARNWICK_SURVEY_TEST_FALLBACK_PATH", missing_fallback_.string()}},
                  dir_, terminal_path.c_str());
  ::close(terminal);
  // The terminal decides the form of the message, but the message itself arrives on standard
  // output through the harness. Nothing is read from the terminal.
  expect_failure(run, "open retail portal.dat: " + expected.error().debug(true));
  EXPECT_THAT(run.out, HasSubstr("Error: \x1b[1mfailed to fill whole buffer\x1b[0m"));

  // Not a terminal: no escapes (the plain form is what AnArchiveThatCannotBeOpened... expects).
  const RunResult plain = survey_archive(short_header);
  // Here standard error is a file again, so isatty is false in the child and the same error comes
  // out plain.
  EXPECT_THAT(plain.out, Not(HasSubstr("\x1b[")));
}

TEST_F(SurveyRun, ReportBytesForASmallArchive) {
  // Wide values are written in full; left-aligned maxima keep their trailing blanks.
  const Region region =
      make_region("Widewater", {entry(12345, 100, 255, 0, 0, 65535, 0),
                                entry(7, 1000, 4294967295u, 12, 345, 99999, 123456),
                                entry(0, 0, 0, 0, 0, 0, 0)});
  const RunResult run =
      survey_archive(write_archive("small.dat", {region_file(0x13000042, region, true)}));
  expect_pass(run);
  // One Region keeps its entries in stored order, so no sorting is needed. Minima are
  // right-aligned and maxima left-aligned, to 3 places for brightness and saturation and 5 for
  // hue: a hue maximum of 0 is followed by four blanks. The hue range 65535..0 is not counted as
  // nonzero, which leaves 99999..123456 as the one that is.
  EXPECT_EQ(run.err,
            "\n"
            "=== TerrainTex vertex-modulation distribution in retail portal.dat ===\n"
            "  Region (0x13) records      = 1\n"
            "  terrain types per region   = 3\n"
            "  with nonzero bright range  = 2\n"
            "  with nonzero saturate rng  = 1\n"
            "  with nonzero hue range     = 1\n"
            "  max bright value seen      = 4294967295\n"
            "  max saturate value seen    = 345\n"
            "  max hue value seen         = 123456\n"
            "\n"
            "  samples (terrain_type, min_b/max_b, min_s/max_s, min_h/max_h):\n"
            "    terrain_type=12345  bright=100..255  sat=  0..0    hue=65535..0    \n"
            "    terrain_type=   7  bright=1000..4294967295  sat= 12..345  hue=99999..123456\n"
            "    terrain_type=   0  bright=  0..0    sat=  0..0    hue=    0..0    \n");
}

// Which archive the survey picks: the variable, then the library-relative candidate, then the
// fallback, else the skip line. Each archive holds one Region whose terrain type names it.
TEST_F(SurveyRun, ArchiveSearchOrder) {
  const fs::path from_env = write_archive(
      "env.dat", {region_file(0x13000001, make_region("Env", {entry(1, 0, 1, 0, 1, 0, 1)}))});
  const fs::path root = dir_ / "checkout";
  const fs::path library_dir = root / "crates" / "tarnwick-dat";
  fs::create_directories(library_dir);
  fs::create_directories(root / "dats");
  // The library candidate is dats/portal.dat two levels above the library directory, here
  // checkout/dats/portal.dat. The copy puts an archive exactly there.
  fs::copy_file(
      write_archive("lib.dat",
                    {region_file(0x13000001, make_region("Lib", {entry(2, 0, 1, 0, 1, 0, 1)}))}),
      root / "dats" / "portal.dat");
  const fs::path fallback = write_archive(
      "client_portal.dat",
      {region_file(0x13000001, make_region("Fallback", {entry(3, 0, 1, 0, 1, 0, 1)}))});
  const fs::path dangling = dir_ / "dangling" / "client_portal.dat";
  fs::create_directories(dangling.parent_path());
  // The link exists but its target does not. The survey's existence test follows links, so this
  // fallback must count as absent.
  fs::create_symlink(dir_ / "gone.dat", dangling);

  const std::string missing = (dir_ / "missing.dat").string();
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    // The terrain type tells which archive was read: 1 for the variable, 2 for the library
    // candidate, 3 for the fallback.
    std::optional<std::uint32_t> terrain_type;  // none: the skip line
  } cases[] = {
      {"variable wins",
       {{"TARNWICK_PORTAL_DAT", from_env},
        {"TARNWICK_SURVEY_TEST_LIBRARY_DIR", library_dir},
        {"TARNWICK_SURVEY_TEST_FALLBACK_PATH", fallback}},
       1},
      {"missing variable falls back to the library candidate",
       {{"TARNWICK_PORTAL_DAT", missing},
        {"TARNWICK_SURVEY_TEST_LIBRARY_DIR", library_dir},
        {"TARNWICK_SURVEY_TEST_FALLBACK_PATH", fallback}},
       2},
      {"library candidate before the fallback",
       {{"TARNWICK_SURVEY_TEST_LIBRARY_DIR", library_dir},
        {"TARNWICK_SURVEY_TEST_FALLBACK_PATH", fallback}},
       2},
      {"fallback last",
       {{"TARNWICK_PORTAL_DAT", missing}, {"TARNWICK_SURVEY_TEST_FALLBACK_PATH", fallback}},
       3},
      {"nothing anywhere", {{"TARNWICK_PORTAL_DAT", missing}}, std::nullopt},
      {"dangling link as fallback",
       {{"TARNWICK_SURVEY_TEST_FALLBACK_PATH", dangling}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = run_survey(c.env);
    // Finding no archive also passes, so the skip case shares this expectation and differs in
    // standard error alone.
    expect_pass(run);
    if (c.terrain_type) {
      EXPECT_THAT(run.err, HasSubstr(counter_line("Region (0x13) records", 1)));
      // Three blanks and one digit fill the four places of the type, and the two blanks after it
      // mark the end of the number.
      EXPECT_THAT(run.err, HasSubstr("terrain_type=   " + std::to_string(*c.terrain_type) + "  "));
    } else {
      // Equality also shows that no report follows the skip line.
      EXPECT_EQ(run.err, kSkipLine);
    }
  }
}

// The fallback is tested for existence, not for being a regular file, so a directory gets past the
// skip and the failure comes from opening it. The test compares just the survey's own prefix, not
// the text of the error.
TEST_F(SurveyRun, AFallbackThatIsADirectoryCountsAsPresent) {
  const fs::path directory = dir_ / "client_portal.dat";
  fs::create_directories(directory);
  const RunResult run = run_survey({{"TARNWICK_SURVEY_TEST_FALLBACK_PATH", directory}});
  EXPECT_THAT(run.err, Not(HasSubstr(std::string(kSkipLine))));
  expect_failure(run, "open retail portal.dat: ");
}

TEST_F(SurveyRun, ReleaseBuildFindsTheArchiveThroughTheVariable) {
  const fs::path archive = write_archive(
      "release.dat", {region_file(0x13ABCDEF, make_region("Any", {entry(5, 1, 2, 3, 4, 5, 6)}))});
  // The two test locations are left unset because a build without TARNWICK_SURVEY_TEST_BUILD does
  // not read them. The variable names an existing archive, so the result does not depend on what
  // else the machine holds.
  const RunResult run =
      run_program(SURVEY_EXECUTABLE, {}, {{"TARNWICK_PORTAL_DAT", archive.string()}}, dir_);
  expect_pass(run);
  EXPECT_THAT(
      run.err,
      HasSubstr("    terrain_type=   5  bright=  1..2    sat=  3..4    hue=    5..6    \n"));
}

TEST_F(SurveyRun, HarnessListsExactlyTheOneCheck) {
  // Listing prints the registered names without running them, so no archive is needed and standard
  // error stays empty. Comparing the whole output makes a second registered check fail the test.
  const RunResult run = run_program(SURVEY_EXECUTABLE, {"--gtest_list_tests"}, {}, dir_);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out,
            "terrain_vertex_modulation_distribution.\n  " + std::string(kCheckName) + "\n");
  EXPECT_EQ(run.err, "");
}

// The descriptor gives line 42, columns 4 to 57 (end exclusive) as the span of the check's name.
TEST(SurveySource, CheckNameStandsWhereTheDescriptorSaysItDoes) {
  std::ifstream source(SURVEY_MAIN_SOURCE);
  std::string line;
  for (int number = 1; number <= 42 && std::getline(source, line); ++number) {
  }
  // The name's last character stands in column 56. The assertion also stops the test when the
  // source cannot be opened, since the line is then empty and substr would throw.
  ASSERT_GE(line.size(), 56u);
  // Column 4 is index 3, and the exclusive end gives a length of 57 - 4 = 53, the length of the
  // name.
  EXPECT_EQ(line.substr(3, 57 - 4), kCheckName) << line;
}

}  // namespace
