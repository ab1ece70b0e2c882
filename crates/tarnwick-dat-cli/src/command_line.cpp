#include "command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#ifndef TARNWICK_DAT_VERSION
#define TARNWICK_DAT_VERSION "0.0.0"
#endif

namespace tarnwick_dat::cli {

namespace {

// The first argument that is not an option or an option's value: the command name.
std::optional<std::string> command_word(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    if (arg == "-a" || arg == "--archive") {
      ++i;
      continue;
    }
    if (arg.starts_with("-") && arg != "-") continue;
    return std::string(arg);
  }
  return std::nullopt;
}

std::string command_list(const std::vector<Command>& commands) {
  std::string list;
  for (const Command& c : commands) list += (list.empty() ? "" : ", ") + c.name;
  return list;
}

// Where to read about the command line just refused: the command's help, or the tool's.
std::string help_hint(const CLI::App& app) {
  if (app.get_subcommands().empty()) return "tarnwick-dat help";
  return "tarnwick-dat help " + app.get_subcommands().front()->get_name();
}

}  // namespace

void describe_tool(CLI::App& app, const std::vector<Command>& commands) {
  app.description(
      "Look inside a portal archive: list it, pull files out, read its Regions, check it for "
      "damage; pack files into a new one, or add and remove files in place. Only create, add, rm "
      "and repack write an archive, and each edit applies whole or not at all; every other "
      "command only reads it.\n"
      "The archive is --archive PATH, else $TARNWICK_PORTAL_DAT, else (for the tool in its build "
      "tree, not an installed copy) dats/portal.dat at the top of the source tree it was built "
      "from.\n"
      "Ids, types and ranges are hexadecimal, with or without 0x, as the tool prints them.");
  app.set_version_flag("--version", std::string("tarnwick-dat ") + TARNWICK_DAT_VERSION);
  // CLI11 hands a footer down to the subcommands made after it is set: the exit-status table
  // belongs to the tool's own help, not to every command's.
  for (const Command& c : commands) c.app->footer("");
  app.footer(exit_status_help());
  app.require_subcommand(1);
}

std::optional<int> parse_command_line(CLI::App& app, const std::vector<Command>& commands,
                                      const std::string& help_topic, Options& options,
                                      const Reporter& reporter, int argc, char** argv) {
  // CLI11 sets the flag only once the whole line has parsed: errors met while parsing are JSON
  // too when --json is anywhere on the line.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--json") options.json = true;

  // CLI11 would call a mistyped command "The following argument was not expected"; the tool names
  // it and lists the commands.
  if (const auto word = command_word(argc, argv)) {
    const bool known = std::any_of(commands.begin(), commands.end(),
                                   [&](const Command& c) { return c.name == *word; });
    if (!known) {
      reporter.error({kUsage, fmt::format("unknown command '{}' (commands: {})", *word,
                                          command_list(commands))});
      return kUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::RequiredError& e) {
    // With no command at all CLI11 says "A subcommand is required".
    if (app.get_subcommands().empty()) {
      reporter.error({kUsage, fmt::format("no command given (commands: {}; see 'tarnwick-dat "
                                          "help')",
                                          command_list(commands))});
    } else {
      reporter.error({kUsage, fmt::format("{} (see 'tarnwick-dat help {}')", e.what(),
                                          app.get_subcommands().front()->get_name())});
    }
    return kUsage;
  } catch (const CLI::ExtrasError&) {
    // CLI11 says "The following argument was not expected: --jsn": name each word left over as
    // what it is, an option the command does not have or an argument it does not take.
    std::string words;
    for (const std::string& word : app.remaining(true)) {
      if (!words.empty()) words += "; ";
      const bool option = word.starts_with("-") && word != "-";
      words += fmt::format("{} '{}'", option ? "unknown option" : "unexpected argument", word);
    }
    reporter.error({kUsage, fmt::format("{} (see '{}')", words, help_hint(app))});
    return kUsage;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    reporter.error({kUsage, fmt::format("{} (see '{}')", e.what(), help_hint(app))});
    return kUsage;
  }

  const CLI::App* selected = app.get_subcommands().front();
  if (selected->get_name() == "help") {
    if (help_topic.empty()) {
      // app.help() would describe the selected subcommand, `help` itself.
      fmt::print("{}",
                 app.get_formatter()->make_help(&app, "tarnwick-dat", CLI::AppFormatMode::Normal));
      return kOk;
    }
    for (const Command& c : commands)
      if (c.name == help_topic) {
        fmt::print("{}", c.app->help("tarnwick-dat"));  // "Usage: tarnwick-dat cat ...", as --help
        return kOk;
      }
    reporter.error({kUsage, fmt::format("unknown command '{}' (commands: {})", help_topic,
                                        command_list(commands))});
    return kUsage;
  }

  // The shared options exist both on the tool and on each command (so that they may come before
  // or after its name), and CLI11 counts each place apart: an option that takes a value may be
  // given once in all. A command's own options of one value are held to that too (CLI11 keeps
  // every value given, and the command would use the first).
  for (const char* name :
       {"--archive", "--directory", "--output", "--sums", "--like", "--block-size"}) {
    std::size_t given = 0;
    for (const CLI::App* where : {static_cast<const CLI::App*>(&app), selected}) {
      for (const CLI::Option* option : where->get_options())
        if (option->check_lname(name + 2)) given += option->count();
    }
    if (given > 1) {
      reporter.error({kUsage, fmt::format("{} given more than once", name)});
      return kUsage;
    }
  }
  // A command that reads no archive by the shared rules would silently ignore -a.
  for (const Command& c : commands)
    if (c.app == selected && !c.no_archive.empty() && !options.archive.empty()) {
      reporter.error(
          {kUsage, fmt::format("-a/--archive does not apply: {} (see 'tarnwick-dat help {}')",
                               c.no_archive, c.name)});
      return kUsage;
    }
  return std::nullopt;
}

}  // namespace tarnwick_dat::cli
