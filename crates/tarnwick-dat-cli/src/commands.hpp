// The command table: the one place that lists every command of the tool, with what it does, its
// options and the function that runs it (one file per command, mode_<name>.cpp).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "tool.hpp"

namespace tarnwick_dat::cli {

struct Command {
  std::string name;
  CLI::App* app = nullptr;
  Outcome (*run)(Context&) = nullptr;  // nullptr for `help`, which the command line answers
  // Why -a/--archive does not apply, for a command that reads no archive of the shared rules
  // (`sample`, `diff`); empty for the others. Given anyway, it is a usage error.
  std::string no_archive;
};

// The options every command takes, before or after its name (-a, --no-mmap, --json, --debug, -q).
void add_shared_options(CLI::App* app, Options& options);

// Adds every command to `app` as a subcommand, its options bound to `options`; `help` comes last,
// its topic in `help_topic`.
std::vector<Command> define_commands(CLI::App& app, Options& options, std::string& help_topic);

}  // namespace tarnwick_dat::cli
