// The bash completion and the man page the build generates from the command table: both cover
// every command and option the tool's help shows, the script is valid bash that completes as a
// user expects, and the page renders without a warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <tarnwick_dat/fe/status.hpp>

#include "fixtures.hpp"
#include "tool_run.hpp"

namespace tarnwick_dat::fe {
namespace {

using ::testing::HasSubstr;
using testing::read_text;
using testing::run_tool;
using testing::ToolRun;

// Runs `argv` (a program found on PATH), capturing both streams.
ToolRun run_program(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  const std::string out = (dir / "program.out").string();
  const std::string err = (dir / "program.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> strings = argv;
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  ToolRun run;
  pid_t pid = -1;
  if (posix_spawnp(&pid, strings.front().c_str(), &actions, nullptr, pointers.data(), environ) == 0)
    run.status = testing::wait_status(pid);
  posix_spawn_file_actions_destroy(&actions);
  run.out = read_text(out);
  run.err = read_text(err);
  return run;
}

// The names in the first column of a help section ("Subcommands:", "Options:"): "-a,--archive
// PATH" gives -a and --archive.
std::vector<std::string> help_names(const std::string& help, const std::string& section) {
  std::vector<std::string> names;
  std::istringstream in(help);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') {
      inside = line.starts_with(section);
      continue;
    }
    if (!inside || line.size() < 3 || line[2] == ' ') continue;
    const std::string first = line.substr(2, line.find(' ', 2) - 2);
    std::istringstream parts(first);
    for (std::string name; std::getline(parts, name, ',');) names.push_back(name);
  }
  return names;
}

// The completion script's branch for `command`: its lines up to ";;".
std::string completion_branch(const std::string& script, const std::string& command) {
  const std::size_t start = script.find("\n    " + command + ")\n");
  if (start == std::string::npos) return {};
  return script.substr(start, script.find(";;", start) - start);
}

// The man page's section of `command`: from ".SS command" to the next section.
std::string man_section(const std::string& page, const std::string& command) {
  const std::size_t start = page.find("\n.SS " + command + "\n");
  if (start == std::string::npos) return {};
  return page.substr(start, page.find("\n.S", start + 1) - start);
}

// An option as roff writes it, each minus escaped.
std::string roff(const std::string& option) {
  std::string out;
  for (char c : option) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

class GeneratedDocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ToolRun completion = run_tool({"--generate-completion", "bash"});
    ASSERT_EQ(completion.status, 0) << completion.err;
    script_ = completion.out;
    const ToolRun man = run_tool({"--generate-man"});
    ASSERT_EQ(man.status, 0) << man.err;
    page_ = man.out;
    std::ofstream(dir_ / "tarnwick-dat.bash") << script_;
    std::ofstream(dir_ / "tarnwick-dat.1") << page_;
  }

  // What the script offers for the last of `words` (after "tarnwick-dat"), sorted.
  std::vector<std::string> complete(const std::vector<std::string>& words) {
    std::string line = "tarnwick-dat";
    for (const std::string& word : words) line += " '" + word + "'";
    const std::string program = "source '" + (dir_ / "tarnwick-dat.bash").string() +
                                "'; COMP_WORDS=(" + line +
                                "); COMP_CWORD=" + std::to_string(words.size()) +
                                "; _tarnwick_dat; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const ToolRun run = run_program({"bash", "--norc", "--noprofile", "-c", program}, dir_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> offered;
    std::istringstream in(run.out);
    for (std::string word; std::getline(in, word);)
      if (!word.empty()) offered.push_back(word);
    std::ranges::sort(offered);
    return offered;
  }

  testing::TempDir dir_;
  std::string script_;
  std::string page_;
};

TEST_F(GeneratedDocsTest, EveryCommandAndOptionOfTheHelpIsInBoth) {
  const ToolRun tool_help = run_tool({"help"});
  ASSERT_EQ(tool_help.status, 0);
  const std::vector<std::string> commands = help_names(tool_help.out, "Subcommands:");
  ASSERT_THAT(commands, ::testing::Contains("extract"));
  // The tool's own options: --help, --version and the ones every command shares.
  std::vector<std::string> shared = help_names(tool_help.out, "Options:");
  for (const std::string& name : help_names(tool_help.out, "Shared options:"))
    shared.push_back(name);
  ASSERT_THAT(shared, ::testing::Contains("--archive"));

  // Before a command: the commands, and the tool's options.
  std::vector<std::string> sorted_commands = commands;
  std::ranges::sort(sorted_commands);
  EXPECT_EQ(complete({""}), sorted_commands);
  const std::string before_command = completion_branch(script_, "''");
  const std::size_t shared_start = page_.find("\n.SH SHARED OPTIONS\n");
  const std::string shared_section =
      page_.substr(shared_start, page_.find("\n.SH ", shared_start + 1) - shared_start);
  for (const std::string& option : shared) {
    EXPECT_THAT(before_command, ::testing::ContainsRegex("options='(.* )?" + option + "( .*)?'"))
        << option;
    EXPECT_THAT(shared_section, HasSubstr("\\fB" + roff(option) + "\\fR")) << option;
  }
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const std::string branch = completion_branch(script_, command);
    const std::string section = man_section(page_, command);
    ASSERT_NE(branch, "");
    ASSERT_NE(section, "");
    const ToolRun help = run_tool({"help", command});
    ASSERT_EQ(help.status, 0);
    std::vector<std::string> options = help_names(help.out, "Options:");
    for (const std::string& name : help_names(help.out, "Shared options:")) options.push_back(name);
    EXPECT_THAT(options, ::testing::Contains("--help"));
    if (command != "help") {
      EXPECT_THAT(options, ::testing::Contains("--archive"));
    }
    for (const std::string& option : options) {
      EXPECT_THAT(branch, ::testing::ContainsRegex("options='(.* )?" + option + "( .*)?'"))
          << option;
      // The shared options are described once, in their own section.
      const bool is_shared = std::ranges::find(shared, option) != shared.end();
      EXPECT_THAT(is_shared ? shared_section : section, HasSubstr("\\fB" + roff(option) + "\\fR"))
          << option;
    }
    for (const std::string& operand : help_names(help.out, "Positionals:"))
      EXPECT_THAT(section, HasSubstr("\\fI" + operand + "\\fR")) << operand;
  }

  // The exit statuses, from their table.
  const std::string statuses = page_.substr(page_.find("\n.SH EXIT STATUS\n"));
  for (const StatusMeaning& row : kExitStatuses)
    EXPECT_THAT(statuses, HasSubstr(".TP\n.B " + std::to_string(row.status) + "\n" +
                                    std::string(row.meaning.substr(0, 20))));
}

TEST_F(GeneratedDocsTest, TheScriptIsBashAndThePageRendersWithoutWarnings) {
  const ToolRun syntax =
      run_program({"bash", "-n", (dir_ / "tarnwick-dat.bash").string()}, dir_.path());
  EXPECT_EQ(syntax.status, 0) << syntax.err;
  EXPECT_EQ(syntax.err, "");
  // groff comes with Debian's groff-base (scripts/bootstrap).
  const ToolRun rendered = run_program(
      {"groff", "-man", "-Tutf8", "-ww", "-z", (dir_ / "tarnwick-dat.1").string()}, dir_.path());
  EXPECT_EQ(rendered.status, 0) << rendered.err;
  EXPECT_EQ(rendered.err, "");
  const ToolRun text = run_program(
      {"groff", "-man", "-Tascii", "-P-c", "-P-b", "-P-u", (dir_ / "tarnwick-dat.1").string()},
      dir_.path());
  EXPECT_THAT(text.out, HasSubstr("EXIT STATUS"));
  EXPECT_THAT(text.out, HasSubstr("--keep-old-files"));
}

TEST_F(GeneratedDocsTest, CompletesCommandsOptionsAndFileNamesWhereTheyAreTaken) {
  const auto files = dir_ / "files";
  std::filesystem::create_directories(files / "sub");
  std::ofstream(files / "some.dat") << "x";
  const std::string f = files.string() + "/";
  struct Case {
    std::vector<std::string> words;  // after "tarnwick-dat"; the last one is being completed
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"ex"}, {"extract"}},
      {{"-a", "x.dat", "--json", "l"}, {"ls"}},  // -a's value is not the command
      {{"extract", "--keep-"}, {"--keep-old-files", "--keep-damaged"}},
      {{"ls", "--ty"}, {"--type"}},
      {{"help", "re"}, {"region", "repack"}},
      {{"-a", f + "s"}, {f + "some.dat", f + "sub"}},    // a file
      {{"diff", f + "s"}, {f + "some.dat", f + "sub"}},  // operands that are files
      {{"mount", f + "s"}, {f + "sub"}},                 // a directory only
      {{"extract", "-C", f + "s"}, {f + "sub"}},         // an option's directory
      {{"cat", "-o", f + "so"}, {f + "some.dat"}},       // an option's file
      {{"ls", "--type", ""}, {}},                        // a type: nothing to offer
      {{"cat", f + "s"}, {}},                            // ids are not file names
      {{"mount", "--cache-mib", ""}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = c.expected;
    std::ranges::sort(expected);
    EXPECT_EQ(complete(c.words), expected) << ::testing::PrintToString(c.words);
  }
}

TEST_F(GeneratedDocsTest, TheRequestsAreHiddenAndExact) {
  EXPECT_THAT(run_tool({"help"}).out, ::testing::Not(HasSubstr("generate")));
  EXPECT_EQ(run_tool({"--generate-completion", "zsh"}).status, kUsage);
  EXPECT_EQ(run_tool({"--generate-man", "ls"}).status, kUsage);
}

}  // namespace
}  // namespace tarnwick_dat::fe
