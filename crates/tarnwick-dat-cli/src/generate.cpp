/*
 * Turns the CLI11 objects behind the tool and its commands into two texts, a bash completion
 * script and a roff man page. Both walk the same lists: named_options and operands split an app's
 * entries, and names_taken and takes_value sort them by the value they expect. For the script,
 * completion_branch writes one case branch per command, which bash_completion sets into a fixed
 * shell function. For the page, man_page adds sections in order and escapes descriptions on the
 * way. generate_on_request picks one by the command line and prints it; no state is kept between
 * calls.
 */
#include "generate.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#ifndef TARNWICK_DAT_VERSION
#define TARNWICK_DAT_VERSION "0.0.0"
#endif

namespace tarnwick_dat::cli {

namespace {

// Compared with each option's group as exact text, so it must match the group name the shared
// options are registered under; otherwise man_page would repeat them under every command.
constexpr std::string_view kSharedGroup = "Shared options";

// What the value of an option or an operand names, read from the type name the command table
// gives it, so that a new option of type FILE or DIR completes file names without more ado.
enum class Names { Nothing, Files, Directories, Commands };

// The type name must match exactly: "FILE" completes file names, while any other text falls
// through to Nothing. Commands can result only for a positional named COMMAND.
Names names_taken(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  if (type == "FILE" || type == "PATH" || type == "OUT") return Names::Files;
  if (type == "DIR") return Names::Directories;
  if (option.get_positional() && option.get_name(true) == "COMMAND") return Names::Commands;
  return Names::Nothing;
}

// A flag expects at most zero values and gives false; an option whose value may be left out still
// counts as taking one.
bool takes_value(const CLI::Option& option) { return option.get_expected_max() > 0; }

std::vector<const CLI::Option*> named_options(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) { return option->nonpositional(); });
}

std::vector<const CLI::Option*> operands(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) { return option->get_positional(); });
}

// "-a --archive"
std::string spellings(const CLI::Option& option, std::string_view separator = " ") {
  // Short names come first, and the separator is added only once `out` holds something. With "|"
  // as separator the result, such as "-a|--archive", serves as a shell case pattern.
  std::string out;
  for (const std::string& name : option.get_snames())
    out += (out.empty() ? "" : std::string(separator)) + "-" + name;
  for (const std::string& name : option.get_lnames())
    out += (out.empty() ? "" : std::string(separator)) + "--" + name;
  return out;
}

std::string command_words(const std::vector<Command>& commands) {
  std::string words;
  for (const Command& command : commands) words += (words.empty() ? "" : " ") + command.name;
  return words;
}

// One branch of the script's `case "$command"`: the words after the command, for `command`
// ("" before any command).
std::string completion_branch(const std::string& pattern, const CLI::App& app) {
  std::string options;
  std::string file_values;
  std::string directory_values;
  std::string other_values;
  for (const CLI::Option* option : named_options(app)) {
    const std::string names = spellings(*option);
    options += (options.empty() ? "" : " ") + names;
    // A flag stops here, listed among the options but in no value list, so the script does not
    // take the word after it for the flag's value.
    if (!takes_value(*option)) continue;
    // Exactly one list gets the option. Those in other_values make the script offer nothing after
    // them, rather than suggest operands where a value is due.
    std::string& values = names_taken(*option) == Names::Files         ? file_values
                          : names_taken(*option) == Names::Directories ? directory_values
                                                                       : other_values;
    values += (values.empty() ? "" : " ") + names;
  }
  // Operands: what the first one names (ids name nothing a shell knows); before any command, the
  // commands.
  std::string operand_words = "commands";
  // The two quotes are the shell's pattern for an empty $command, the state before a command is
  // typed; there the operands stay "commands".
  if (pattern != "''") {
    const auto positional = operands(app);
    // Only the first operand decides, and the script does not count operands: a command taking OUT
    // and then something else is offered file names at every operand position.
    const Names kind = positional.empty() ? Names::Nothing : names_taken(*positional.front());
    operand_words = kind == Names::Files         ? "files"
                    : kind == Names::Directories ? "directories"
                    : kind == Names::Commands    ? "commands"
                                                 : "nothing";
  }
  // The lists land inside single quotes in the script, so option names must not contain one. Each
  // branch ends with a newline, which lets bash_completion join them as they are.
  return fmt::format(
      "    {})\n"
      "      options='{}'\n"
      "      file_values='{}'\n"
      "      directory_values='{}'\n"
      "      other_values='{}'\n"
      "      operands={}\n"
      "      ;;\n",
      pattern, options, file_values, directory_values, other_values, operand_words);
}

// Text for roff: a backslash printed as such, and a line never read as a request.
std::string roff_text(std::string_view text) {
  std::string out;
  // Starts true because the text may open a line of the page. For "a\n.b" the flag is set again
  // after the newline, so the dot gets the zero-width \& before it and prints as a plain dot.
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\')
      out += "\\e";
    else
      out += c;
  }
  return out;
}

// An option's name as roff prints a literal minus.
std::string roff_option(std::string_view name) {
  std::string out;
  for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// ".TP" paragraph tag: "\fB\-o\fR, \fB\-\-output\fR \fIFILE\fR".
std::string option_tag(const CLI::Option& option) {
  std::string tag;
  for (const std::string& name : option.get_snames())
    tag += (tag.empty() ? "" : ", ") + fmt::format("\\fB{}\\fR", roff_option("-" + name));
  for (const std::string& name : option.get_lnames())
    tag += (tag.empty() ? "" : ", ") + fmt::format("\\fB{}\\fR", roff_option("--" + name));
  if (takes_value(option)) tag += fmt::format(" \\fI{}\\fR", roff_text(option.get_type_name()));
  return tag;
}

std::string option_items(const std::vector<const CLI::Option*>& options) {
  std::string out;
  // roff takes the one line after .TP as the tag and what follows as the indented body, so
  // option_tag must stay on a single line.
  for (const CLI::Option* option : options)
    out += fmt::format(".TP\n{}\n{}\n", option_tag(*option), roff_text(option->get_description()));
  return out;
}

// "ID...", "[ID...]", "OUT"
std::string operand_synopsis(const CLI::Option& operand) {
  std::string name = fmt::format("\\fI{}\\fR", roff_text(operand.get_name(true)));
  // An optional ID operand that accepts several values becomes "[ID...]": the dots go on before
  // the brackets, so they end up inside them.
  if (operand.get_expected_max() > 1) name += "...";
  return operand.get_required() ? name : "[" + name + "]";
}

}  // namespace

std::string bash_completion(const CLI::App& app, const std::vector<Command>& commands) {
  // Before the command, only the tool's own options can take values.
  std::string skipped;
  // These spellings form the pattern of the script's skipping branch, which needs at least one
  // option to be valid shell. For `-a x.dat cat`, i = 1 matches -a and is raised to 2, the loop
  // raises it to 3, and cat is found as the command, not x.dat.
  for (const CLI::Option* option : named_options(app))
    if (takes_value(*option)) skipped += (skipped.empty() ? "" : "|") + spellings(*option, "|");

  std::string branches = completion_branch("''", app);
  for (const Command& command : commands) branches += completion_branch(command.name, *command.app);

  // Doubled braces come out as single shell braces; the three plain {} take the arguments in
  // order. The script's tests are ordered: a word after an option that takes a value is completed
  // as that value even if it begins with "-", then option names are offered, and operands come
  // last.
  return fmt::format(
      R"(# bash completion for tarnwick-dat, generated from the tool's command table by
# `tarnwick-dat --generate-completion bash`: edit the table, not this file.

_tarnwick_dat() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD - 1]}}
  local command='' i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${{COMP_WORDS[i]}} in
      {}) ((i++)) ;;
      -*) ;;
      *)
        command=${{COMP_WORDS[i]}}
        break
        ;;
    esac
  done

  local options file_values directory_values other_values operands
  case $command in
{}    *) return ;;
  esac

  COMPREPLY=()
  if [[ " $file_values " == *" $prev "* && $COMP_CWORD -gt 1 ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return
  fi
  if [[ " $directory_values " == *" $prev "* && $COMP_CWORD -gt 1 ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return
  fi
  if [[ " $other_values " == *" $prev "* && $COMP_CWORD -gt 1 ]]; then
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  case $operands in
    commands) mapfile -t COMPREPLY < <(compgen -W '{}' -- "$cur") ;;
    files)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    directories)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      ;;
  esac
}}
complete -F _tarnwick_dat tarnwick-dat
)",
      skipped, branches, command_words(commands));
}

std::string man_page(const CLI::App& app, const std::vector<Command>& commands) {
  std::string page = fmt::format(
      ".\\\" Generated from the tool's command table by `tarnwick-dat --generate-man`: edit the\n"
      ".\\\" table, not this file.\n"
      ".TH TARNWICK\\-DAT 1 \"\" \"tarnwick\\-dat {}\" \"User Commands\"\n"
      ".SH NAME\n"
      "tarnwick\\-dat \\- look inside a portal archive\n"
      ".SH SYNOPSIS\n"
      ".B tarnwick\\-dat\n"
      "[\\fIshared options\\fR] \\fIcommand\\fR [\\fIoptions\\fR] [\\fIoperands\\fR]\n"
      ".br\n"
      ".B tarnwick\\-dat help\n"
      "[\\fIcommand\\fR]\n"
      ".SH DESCRIPTION\n",
      TARNWICK_DAT_VERSION);
  // The tool's description, a paragraph per line.
  const std::string whole_description = app.get_description();
  // The view points into whole_description, so that string has to stay a named local for as long
  // as the loop runs.
  std::string_view description = whole_description;
  bool first = true;
  while (!description.empty()) {
    // Without a newline find gives npos, which min cuts to the size. For "ab\ncd" the first pass
    // takes "ab" and removes 3 characters; the second takes "cd" and removes 2 rather than 3,
    // which would run past the end.
    const std::size_t end = std::min(description.find('\n'), description.size());
    page += (first ? "" : ".PP\n") + roff_text(description.substr(0, end)) + "\n";
    first = false;
    description.remove_prefix(std::min(end + 1, description.size()));
  }

  page += ".SH COMMANDS\n";
  for (const Command& command : commands) {
    // No newline at the end: the operands are appended to this same synopsis line, and the text
    // added after them begins with the newline that closes it.
    page += fmt::format(".SS {}\n.B tarnwick\\-dat {}\n[\\fIoptions\\fR]", command.name,
                        roff_option(command.name));
    for (const CLI::Option* operand : operands(*command.app)) {
      page += ' ';
      page += operand_synopsis(*operand);
    }
    page += fmt::format("\n.PP\n{}\n", roff_text(command.app->get_description()));
    // The command's own options: the shared ones and --help are listed once, below.
    std::vector<const CLI::Option*> own;
    for (const CLI::Option* option : named_options(*command.app))
      if (option->get_group() != kSharedGroup && option != command.app->get_help_ptr())
        own.push_back(option);
    for (const CLI::Option* operand : operands(*command.app))
      page += fmt::format(".TP\n\\fI{}\\fR\n{}\n", roff_text(operand->get_name(true)),
                          roff_text(operand->get_description()));
    page += option_items(own);
    // The reason is set between a colon and a full stop, so the table must give it as a phrase
    // without its own final stop.
    if (!command.no_archive.empty())
      page += fmt::format(".PP\n\\fB\\-a\\fR does not apply: {}.\n", roff_text(command.no_archive));
  }

  page += ".SH SHARED OPTIONS\nEvery command takes these, before or after its name.\n";
  // Takes every named option of the tool's own app whatever its group, its help option included,
  // which is why the commands can leave theirs out.
  page += option_items(named_options(app));

  page +=
      ".SH ENVIRONMENT\n.TP\n.B TARNWICK_PORTAL_DAT\nThe archive, when \\fB\\-a\\fR is "
      "not given.\n";

  page += ".SH EXIT STATUS\n";
  // The cast prints the status as its number. The full stop is added here, so the meanings carry
  // none.
  for (const fe::StatusMeaning& row : fe::kExitStatuses)
    page += fmt::format(".TP\n.B {}\n{}.\n", static_cast<int>(row.status), roff_text(row.meaning));
  return page;
}

std::optional<int> generate_on_request(const CLI::App& app, const std::vector<Command>& commands,
                                       int argc, char** argv) {
  std::string text;
  // argc is tested first, so argv is read only where an argument exists. One extra word, or a
  // shell other than bash, gives nullopt and leaves the line to the normal parser.
  if (argc == 3 && std::string_view(argv[1]) == "--generate-completion" &&
      std::string_view(argv[2]) == "bash")
    text = bash_completion(app, commands);
  else if (argc == 2 && std::string_view(argv[1]) == "--generate-man")
    text = man_page(app, commands);
  else
    return std::nullopt;
  // fwrite may only fill the buffer; the flush brings out a failure such as a full disk, so that a
  // build does not take a cut-off text for success.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return fe::kOutputFailed;
  return fe::kOk;
}

}  // namespace tarnwick_dat::cli
