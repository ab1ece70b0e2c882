/*
 * Builds the exit status section of the help text, one entry for each row of kExitStatuses, with
 * the meanings wrapped at blanks to the given width.
 */
#include <fmt/format.h>

#include <tarnwick_dat/fe/status.hpp>

namespace tarnwick_dat::fe {

std::string exit_status_help(std::size_t width) {
  // "  10  " in front of every first line; continuation lines are indented as far.
  constexpr std::size_t kIndent = 6;
  std::string text = "Exit status:";
  for (const StatusMeaning& row : kExitStatuses) {
    std::string line = fmt::format("\n{:>4}  ", static_cast<int>(row.status));
    std::size_t column = kIndent;
    std::string_view rest = row.meaning;
    bool first_word = true;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      // The 1 is the blank before the word: at width 20 and column 14, a six-letter word needs 21
      // and wraps, a five-letter one stays. The first word never wraps, so no entry begins with an
      // empty line.
      if (!first_word && column + 1 + word.size() > width) {
        line += "\n" + std::string(kIndent, ' ');
        column = kIndent;
      } else if (!first_word) {
        line += ' ';
        ++column;
      }
      line += word;
      column += word.size();
      first_word = false;
    }
    text += line;
  }
  return text;
}

}  // namespace tarnwick_dat::fe
