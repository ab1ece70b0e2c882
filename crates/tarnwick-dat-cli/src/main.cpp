// tarnwick-dat: look inside a portal archive from the command line.
//
// The entry point. Each command is one file (mode_<name>.cpp) and one entry in the command table
// (commands.cpp); what they share sits in tool.hpp above the front-end layer (tarnwick_dat_fe):
// choosing and opening the archive, checked reads, messages, safe output, the exit statuses. The
// command line is command_line.cpp, fatal signals signals.cpp.
#include <fmt/format.h>
#ifdef _WIN32
// windows.h before shellapi.h, which needs its types.
#include <windows.h>
// (kept apart so that sorting keeps the order)
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <string>
#include <tarnwick_dat/paths.hpp>
#include <vector>
#endif

#include <cstdio>
#include <new>

#include "command_line.hpp"
#include "commands.hpp"
#include "signals.hpp"
#include "tool.hpp"

namespace tarnwick_dat::cli {
namespace {

int run(int argc, char** argv) {
  CLI::App app{"", "tarnwick-dat"};
  // CLI11 reads "/x" as an option on Windows by default; a path may begin with "/" there too.
  // (Set before the commands are added, which inherit it.)
  app.allow_windows_style_options(false);
  Options options;
  add_shared_options(&app, options);
  std::string help_topic;
  const std::vector<Command> commands = define_commands(app, options, help_topic);
  describe_tool(app, commands);

  Reporter reporter(options);
  if (auto done = parse_command_line(app, commands, help_topic, options, reporter, argc, argv))
    return *done;

  install_signal_handlers(options.json);
  Outcome outcome = kOk;
  for (const Command& command : commands) {
    if (!*command.app || command.run == nullptr) continue;
    Context context{options, reporter};
    outcome = command.run(context);
  }

  if (outcome && std::fflush(stdout) != 0)
    outcome = fail(kOutputFailed, "cannot write to standard output");
  if (!outcome) {
    if (!outcome.error().message.empty()) reporter.error(outcome.error());
    return outcome.error().status;
  }
  return *outcome;
}

#ifdef _WIN32
// Windows: standard output and error carry bytes as they are (`cat` gives the bytes Linux gives,
// no CR before LF), the console shows UTF-8 text, and the arguments are taken from the wide
// command line as UTF-8, so that names in any letters reach the tool whole.
int run_windows() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return run(0, nullptr);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(path_to_utf8(std::filesystem::path(wide[i])));
  LocalFree(wide);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return run(count, argv.data());
}
#endif

}  // namespace
}  // namespace tarnwick_dat::cli

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  try {
#ifdef _WIN32
    return tarnwick_dat::cli::run_windows();
#else
    return tarnwick_dat::cli::run(argc, argv);
#endif
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("tarnwick-dat: out of memory\n", stderr);
    return tarnwick_dat::fe::kInternal;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "tarnwick-dat: internal error: {}\n", e.what());
    return tarnwick_dat::fe::kInternal;
  }
}
