// The table of exit statuses: one row per status, the same in the README as in the code (the
// tool's help prints the code's).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tarnwick_dat/fe/status.hpp>

namespace tarnwick_dat::fe {
namespace {

using ::testing::HasSubstr;

// The rows of the README's "| Status | Meaning |" table, code to meaning, with the backticks of
// its markdown taken out.
std::map<int, std::string> readme_statuses() {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/README.md");
  std::map<int, std::string> rows;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "| Status | Meaning |") {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (!line.starts_with("|")) break;
    if (line.starts_with("|---")) continue;
    std::istringstream cells(line.substr(1));
    std::string code;
    std::string meaning;
    std::getline(cells, code, '|');
    std::getline(cells, meaning, '|');
    meaning.erase(std::remove(meaning.begin(), meaning.end(), '`'), meaning.end());
    auto trim = [](std::string text) {
      const auto first = text.find_first_not_of(' ');
      const auto last = text.find_last_not_of(' ');
      return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    rows[std::stoi(trim(code))] = trim(meaning);
  }
  return rows;
}

TEST(ExitStatusTest, TheReadmeTableIsTheCodesTable) {
  std::map<int, std::string> code;
  for (const StatusMeaning& row : kExitStatuses)
    code[static_cast<int>(row.status)] = std::string(row.meaning);
  const std::map<int, std::string> readme = readme_statuses();
  ASSERT_FALSE(readme.empty()) << "no table headed '| Status | Meaning |' in README.md";
  EXPECT_EQ(readme, code);
  // One row per status, in order, from 0 up.
  for (std::size_t i = 0; i < kExitStatuses.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(kExitStatuses[i].status), i);
}

TEST(ExitStatusTest, HelpListsEveryStatusWithinTheWidth) {
  const std::string help = exit_status_help(60);
  EXPECT_TRUE(help.starts_with("Exit status:\n   0  success\n   1  verify found")) << help;
  std::istringstream lines(help);
  std::string text;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 60u) << line;
    text += " " + line;
  }
  // Blanks of any length (indentation, the gap after the number) read as one.
  text.erase(
      std::unique(text.begin(), text.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
      text.end());
  for (const StatusMeaning& row : kExitStatuses)
    EXPECT_THAT(text, HasSubstr(fmt::format("{} {}", static_cast<int>(row.status), row.meaning)));
}

}  // namespace
}  // namespace tarnwick_dat::fe
