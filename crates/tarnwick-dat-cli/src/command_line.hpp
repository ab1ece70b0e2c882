// Reading the command line with CLI11, and every place where CLI11 alone does not give the tool's
// manners, each with why (command_line.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"

namespace tarnwick_dat::cli {

// The tool's own description and help footer, and --version.
void describe_tool(CLI::App& app, const std::vector<Command>& commands);

// Reads argv into `options` through `app`. Answers --help, --version and `help [COMMAND]`, and
// reports usage errors (status 2, one plain line, JSON with --json anywhere on the line). Returns
// the status to exit with when that is all there is to do, nothing when a command is to run.
std::optional<int> parse_command_line(CLI::App& app, const std::vector<Command>& commands,
                                      const std::string& help_topic, Options& options,
                                      const Reporter& reporter, int argc, char** argv);

}  // namespace tarnwick_dat::cli
