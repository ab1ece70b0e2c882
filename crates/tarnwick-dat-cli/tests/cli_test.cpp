// End-to-end tests: the built tarnwick-dat run on archives made by the builder, checked by exit
// status, standard output and standard error.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tarnwick_dat/cli/json.hpp>
#include <tarnwick_dat/survey.hpp>

#include "fixtures.hpp"

extern char** environ;

namespace tarnwick_dat::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Bytes read_bytes(const std::filesystem::path& path) {
  const std::string text = read_text(path);
  return Bytes(text.begin(), text.end());
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  // TARNWICK_PORTAL_DAT for the child; unset when absent.
  std::optional<std::string> portal_env;
  // Where standard output goes instead of a capture file.
  std::optional<std::string> stdout_path;
};

// Runs the tool with `args`, stdin from /dev/null, capturing both output streams.
ToolRun run_tool(const std::vector<std::string>& args, const RunOptions& options = {}) {
  static int counter = 0;
  const auto capture =
      std::filesystem::temp_directory_path() /
      ("tarnwick-cli-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  const std::string out_path = options.stdout_path.value_or(capture.string() + ".out");
  const std::string err_path = capture.string() + ".err";

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, 20) != "TARNWICK_PORTAL_DAT=") env_strings.push_back(*e);
  if (options.portal_env) env_strings.push_back("TARNWICK_PORTAL_DAT=" + *options.portal_env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {TARNWICK_DAT_TOOL};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = 0;
  ToolRun run;
  if (posix_spawn(&pid, TARNWICK_DAT_TOOL, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (!options.stdout_path) {
    run.out = read_text(out_path);
    std::filesystem::remove(out_path);
  }
  run.err = read_text(err_path);
  std::filesystem::remove(err_path);
  return run;
}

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
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr(fragment));
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(builder::write_bytes(good_path_, good_.image()).has_value());
    ASSERT_TRUE(builder::write_bytes(damaged_path_, testing::DamagedArchive::image()).has_value());
  }

  ToolRun tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--archive", good_path_.string()});
    return run_tool(args);
  }

  testing::TempDir dir_;
  testing::GoodArchive good_;
  std::filesystem::path good_path_ = dir_ / "good.dat";
  std::filesystem::path damaged_path_ = dir_ / "damaged.dat";
};

TEST_F(CliTest, HelpOnEveryCommand) {
  for (const char* command :
       {"info", "ls", "cat", "extract", "region", "survey", "verify", "sample"}) {
    const ToolRun run = run_tool({command, "--help"});
    EXPECT_EQ(run.status, 0) << command << run.err;
    EXPECT_THAT(run.out, HasSubstr(command)) << command;
    EXPECT_THAT(run.out, HasSubstr("--help")) << command;
  }
  const ToolRun run = run_tool({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("Exit status:"));
  EXPECT_THAT(run.out, HasSubstr("TARNWICK_PORTAL_DAT"));
}

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"cat"},
      {"cat", "0x13zz"},
      {"cat", "-5"},
      {"cat", "4294967296"},
      {"ls", "--range", "5-4"},
      {"ls", "--range", "0x13000000"},
      {"ls", "--type", "0x100"},
      {"ls", "--bogus"},
      {"region", "0x06000001"},
      {"extract"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    expect_error(tool(args), 2, "");
  }
}

TEST_F(CliTest, ArchiveComesFromOptionEnvironmentOrNowhere) {
  // --archive after the command name works as well as before it.
  EXPECT_EQ(run_tool({"ls", "--archive", good_path_.string()}).status, 0);
  RunOptions env;
  env.portal_env = good_path_.string();
  const ToolRun from_env = run_tool({"ls"}, env);
  EXPECT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_EQ(lines(from_env.out).size(), good_.files.size());

  if (!utils::find_portal_dat_path(std::nullopt, utils::library_source_dir())) {
    RunOptions missing;
    missing.portal_env = (dir_ / "no-such.dat").string();
    expect_error(run_tool({"info"}, missing), 3, "no archive");
    expect_error(run_tool({"ls"}), 3, "TARNWICK_PORTAL_DAT");
  }

  const auto absent = dir_ / "absent.dat";
  expect_error(run_tool({"--archive", absent.string(), "info"}), 4, absent.string());
  const auto short_file = dir_ / "short.dat";
  ASSERT_TRUE(builder::write_bytes(short_file, Bytes(330, 0)).has_value());
  expect_error(run_tool({"--archive", short_file.string(), "ls"}), 4, "file_size");
}

TEST_F(CliTest, InfoShowsHeaderEntriesAndTypes) {
  const ToolRun run = tool({"info"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("entries: 6\n"));
  EXPECT_THAT(run.out, HasSubstr("  block_size: 256\n"));
  EXPECT_THAT(
      run.out,
      HasSubstr("archive_size: " + std::to_string(std::filesystem::file_size(good_path_)) + "\n"));
  EXPECT_THAT(run.out, HasSubstr("files_per_type:\n  0x01: 1\n  0x06: 1\n  0x0e: 1\n  0x13: 3\n"));
  EXPECT_TRUE(run.err.empty()) << run.err;

  const Json json = Json::parse(tool({"info", "--json"}).out);
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["header"]["block_size"], 256);
  EXPECT_EQ(json["files_per_type"]["0x13"], 3);
}

TEST_F(CliTest, LsListsSortedEntriesAndFilters) {
  auto database = DatDatabase::open(good_path_);
  ASSERT_TRUE(database.has_value());
  const ToolRun run = tool({"ls"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto listed = lines(run.out);
  ASSERT_EQ(listed.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& line : listed) ids.push_back(line.substr(0, 10));
  EXPECT_THAT(ids, ElementsAre("0x01000003", "0x06000001", "0x0e000002", "0x13000000", "0x13000010",
                               "0x13ffffff"));
  const DatFileEntry& text = database->entries().at(testing::GoodArchive::kText);
  EXPECT_EQ(listed[1],
            fmt::format("0x06000001  {:>10}  compressed  {:#010x}", text.size, text.offset));
  EXPECT_THAT(listed[2], HasSubstr("  stored  "));

  EXPECT_EQ(lines(tool({"ls", "--type", "0x13"}).out).size(), 3u);
  EXPECT_EQ(lines(tool({"ls", "--type", "19"}).out).size(), 3u);
  EXPECT_THAT(
      lines(tool({"ls", "--range", "0x06000000-0x13000000"}).out),
      ElementsAre(StartsWith("0x06000001"), StartsWith("0x0e000002"), StartsWith("0x13000000")));
  EXPECT_THAT(lines(tool({"ls", "--type", "0x13", "--range", "0x06000000-0x13000000"}).out),
              ElementsAre(StartsWith("0x13000000")));
  EXPECT_TRUE(tool({"ls", "--type", "0x42"}).out.empty());

  const Json json = Json::parse(tool({"ls", "--json"}).out);
  EXPECT_EQ(json["schema_version"], 1);
  ASSERT_EQ(json["entries"].size(), 6u);
  for (const auto& entry : json["entries"]) {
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

TEST_F(CliTest, CatWritesDecompressedOrStoredBytes) {
  for (const auto& file : good_.files) {
    const ToolRun run = tool({"cat", fmt::format("{:#x}", file.id)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), file.data) << std::hex << file.id;
  }
  const ToolRun decimal = tool({"cat", std::to_string(testing::GoodArchive::kPlain)});
  EXPECT_EQ(Bytes(decimal.out.begin(), decimal.out.end()),
            good_.file(testing::GoodArchive::kPlain).data);

  auto database = DatDatabase::open(good_path_);
  ASSERT_TRUE(database.has_value());
  const DatFileEntry& text = database->entries().at(testing::GoodArchive::kText);
  const auto stored = database->read_file_data(text.offset, text.size);
  ASSERT_TRUE(stored.has_value());
  const ToolRun raw = tool({"cat", "0x06000001", "--raw"});
  ASSERT_EQ(raw.status, 0);
  EXPECT_EQ(Bytes(raw.out.begin(), raw.out.end()), *stored);
  EXPECT_NE(*stored, good_.file(testing::GoodArchive::kText).data);

  expect_error(tool({"cat", "0x13000001"}), 5, "no file 0x13000001 in the archive");
  expect_error(run_tool({"--archive", damaged_path_.string(), "cat", "0x06000002"}), 6,
               "0x06000002");
}

TEST_F(CliTest, CatReportsAnUnwritableStandardOutput) {
  RunOptions full;
  full.stdout_path = "/dev/full";
  const ToolRun run = run_tool({"--archive", good_path_.string(), "cat", "0x0e000002"}, full);
  expect_error(run, 8, "standard output");
}

TEST_F(CliTest, ExtractWritesEverySelectedFile) {
  const auto out = dir_ / "out" / "nested";
  const ToolRun run = tool({"extract", out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << "no progress bar off a terminal: " << run.err;
  EXPECT_EQ(run.out, "extracted 6 of 6 files to " + out.string() + "\n");
  for (const auto& file : good_.files)
    EXPECT_EQ(read_bytes(out / fmt::format("{:08x}.bin", file.id)), file.data)
        << std::hex << file.id;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out),
                          std::filesystem::directory_iterator()),
            6);

  const auto regions = dir_ / "regions";
  ASSERT_EQ(
      tool({"extract", regions.string(), "--type", "0x13", "--range", "0x13000001-0x13ffffff"})
          .status,
      0);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(regions))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("13000010.bin", "13ffffff.bin"));
}

TEST_F(CliTest, ExtractNeverWritesThroughPlantedLinks) {
  const auto out = dir_ / "out";
  const auto outside = dir_ / "outside";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(outside);
  ASSERT_TRUE(builder::write_bytes(outside / "victim", testing::text_bytes("precious")));
  ASSERT_TRUE(builder::write_bytes(outside / "linked", testing::text_bytes("also precious")));
  // A link to an existing file, a dangling link, and a second hard link to a file outside.
  std::filesystem::create_symlink(outside / "victim", out / "13000000.bin");
  std::filesystem::create_symlink(outside / "created", out / "06000001.bin");
  std::filesystem::create_hard_link(outside / "linked", out / "0e000002.bin");
  std::filesystem::create_symlink("../outside", out / "sub");

  const ToolRun run = tool({"extract", out.string()});
  EXPECT_EQ(run.status, 8) << run.err;
  EXPECT_EQ(read_text(outside / "victim"), "precious");
  EXPECT_EQ(read_text(outside / "linked"), "also precious");
  EXPECT_FALSE(std::filesystem::exists(outside / "created"));
  EXPECT_THAT(run.err, HasSubstr("13000000.bin is a symbolic link"));
  EXPECT_THAT(run.err, HasSubstr("06000001.bin is a symbolic link"));
  EXPECT_THAT(run.err, HasSubstr("0e000002.bin has other hard links"));
  EXPECT_TRUE(std::filesystem::is_symlink(out / "13000000.bin"));
  // The other files are still written, inside the directory.
  EXPECT_EQ(read_bytes(out / "13000010.bin"), good_.file(testing::GoodArchive::kRandom).data);
  EXPECT_EQ(run.out, "extracted 3 of 6 files to " + out.string() + "\n");
  std::vector<std::string> outside_names;
  for (const auto& e : std::filesystem::directory_iterator(outside))
    outside_names.push_back(e.path().filename().string());
  std::sort(outside_names.begin(), outside_names.end());
  EXPECT_THAT(outside_names, ElementsAre("linked", "victim"));
}

TEST_F(CliTest, RegionReadableAndJson) {
  const ToolRun readable = tool({"region", "0x13000000"});
  ASSERT_EQ(readable.status, 0) << readable.err;
  EXPECT_THAT(readable.out, StartsWith("id: 0x13000000\nhead_value_1: "));
  EXPECT_THAT(readable.out, HasSubstr("\nname: \"Caf\u00e9 \u6c34\"\n"));
  EXPECT_THAT(readable.out, HasSubstr("  param_3: \"NaN\"\n"));
  EXPECT_THAT(readable.out, HasSubstr("  time_value: \"-inf\"\n"));
  EXPECT_THAT(readable.out, HasSubstr("max_vertex_bright: "));

  const ToolRun json_run = tool({"region", "318767104", "--json"});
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

  const Json bare = Json::parse(tool({"region", "0x13ffffff", "--json"}).out);
  for (const char* absent : {"sky_desc", "sound_desc", "scene_desc", "region_misc"})
    EXPECT_TRUE(bare["region"][absent].is_null()) << absent;
  EXPECT_THAT(tool({"region", "0x13ffffff"}).out, HasSubstr("\nsky_desc: absent\n"));

  expect_error(tool({"region", "0x13000001"}), 5, "no file 0x13000001");
  expect_error(run_tool({"--archive", damaged_path_.string(), "region", "0x13000002"}), 7,
               "0x13000002: Region does not decode: failed to fill whole buffer");
}

TEST_F(CliTest, SurveyPrintsTheSurveyReport) {
  const ToolRun run = tool({"survey"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto database = DatDatabase::open(good_path_);
  ASSERT_TRUE(database.has_value());
  // Samples come in the map's order, which differs between openings: compare as sorted lines.
  auto expected = lines(survey::format_report(survey::survey_archive(*database)));
  auto actual = lines(run.out);
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);
  EXPECT_THAT(run.out, HasSubstr("  Region (0x13) records      = 3\n"));

  const auto no_regions = dir_ / "no-regions.dat";
  ASSERT_TRUE(builder::write_bytes(no_regions,
                                   builder::build_archive({{0x06000001, testing::text_bytes("x")}}))
                  .has_value());
  const ToolRun empty = run_tool({"--archive", no_regions.string(), "survey"});
  expect_error(empty, 1, "expected at least 1 Region (0x13) record in retail portal.dat");
  EXPECT_THAT(empty.out, HasSubstr("  Region (0x13) records      = 0\n"));
}

TEST_F(CliTest, VerifyPassesAGoodArchive) {
  const ToolRun run = tool({"verify"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(lines(run.out), ElementsAre(HasSubstr("belong to no chain"),
                                          StartsWith("6 entries (2 compressed), ")));
  EXPECT_THAT(run.out, HasSubstr(", 3 Regions decoded, 0 problems\n"));
  const Json json = Json::parse(tool({"verify", "--json"}).out);
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["ok"], true);
  EXPECT_TRUE(json["problems"].empty());
}

TEST_F(CliTest, VerifyReportsEveryProblemOfADamagedArchive) {
  const ToolRun run = run_tool({"--archive", damaged_path_.string(), "verify"});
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
  EXPECT_THAT(kinds, ElementsAre("unreadable_chain", "revisited_block", "short_decompression",
                                 "region_decode_failure"));
}

TEST_F(CliTest, VerifyChecksADirectoryTheReaderRefuses) {
  // A root node whose first block leads back to itself, and an archive with no directory: the
  // checker opens them and says why, with status 1 rather than the open failure's 4.
  builder::RawArchive raw(256);
  builder::NodeSpec root;
  const std::uint32_t root_offset = raw.write_node(root);
  raw.patch_u32(root_offset, root_offset);
  raw.header().root_offset = root_offset;
  raw.header().file_size = static_cast<std::uint32_t>(raw.size());
  const auto looped = dir_ / "looped.dat";
  ASSERT_TRUE(builder::write_bytes(looped, raw.finish()).has_value());
  const ToolRun run = run_tool({"--archive", looped.string(), "verify"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr(fmt::format("node {:#010x}: revisited_block: ", root_offset)));

  const auto zeros = dir_ / "zeros.dat";
  ASSERT_TRUE(builder::write_bytes(zeros, Bytes(4096, 0)).has_value());
  const ToolRun empty = run_tool({"--archive", zeros.string(), "verify"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.out, HasSubstr("header: no_directory: "));
}

TEST_F(CliTest, SampleWritesAnArchiveThatVerifies) {
  const auto sample = dir_ / "sample.dat";
  const ToolRun run = run_tool({"sample", sample.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(std::filesystem::exists(sample));
  const ToolRun verify = run_tool({"--archive", sample.string(), "verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(run_tool({"--archive", sample.string(), "survey"}).status, 0);

  expect_error(run_tool({"sample", (dir_ / "no-dir" / "x" / "sample.dat").string()}), 8,
               "cannot write");
}

}  // namespace
}  // namespace tarnwick_dat::cli
