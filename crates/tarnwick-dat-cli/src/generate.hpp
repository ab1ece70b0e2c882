// The bash completion script and the man page, generated from the command table itself so that
// they never drift from it (generate.cpp). The build runs the tool for them and installs both.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"

namespace tarnwick_dat::cli {

// A script for bash's `complete`: commands, each command's options, and file or directory names
// where an option or operand takes one.
std::string bash_completion(const CLI::App& app, const std::vector<Command>& commands);

// The man page (section 1, roff with the man macros): every command with its operands and
// options, the shared options, and the exit-status table.
std::string man_page(const CLI::App& app, const std::vector<Command>& commands);

// Answers the hidden build-time requests, which must be the whole command line:
// `tarnwick-dat --generate-completion bash` and `tarnwick-dat --generate-man`. Returns the status
// to exit with, nothing for any other command line.
std::optional<int> generate_on_request(const CLI::App& app, const std::vector<Command>& commands,
                                       int argc, char** argv);

}  // namespace tarnwick_dat::cli
