// tarnwick-dat: look inside a portal archive from the command line.
//
// The entry point. Each command is one file (mode_<name>.cpp) and one entry in the command table
// (commands.cpp); what they share sits in tool.hpp above the front-end layer (tarnwick_dat_fe):
// choosing and opening the archive, checked reads, messages, safe output, the exit statuses. The
// command line is command_line.cpp, fatal signals signals.cpp.
#include <fmt/format.h>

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

}  // namespace
}  // namespace tarnwick_dat::cli

int main(int argc, char** argv) {
  try {
    return tarnwick_dat::cli::run(argc, argv);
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
