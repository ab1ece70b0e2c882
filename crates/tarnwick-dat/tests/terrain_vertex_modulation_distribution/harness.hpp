// A static table of check descriptors run by GoogleTest: the harness owns the command line
// (filters, listing, output) and the exit status; the program only hands it the table.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick_dat::check {

enum class CheckKind {
  Unit,         // a check from inside the code it checks
  Integration,  // a check of the library from outside it
  DocExample,   // an example from the documentation
};

// A check passes by returning success and fails by returning a text or by calling `fail_check`.
using CheckResult = std::expected<void, std::string>;
using CheckFn = CheckResult (*)();

struct CheckDescriptor {
  std::string_view name;
  std::string_view source_file;
  // Where the check's name is written in its source (end column one past its last character).
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
  bool ignored = false;
  std::string_view ignore_message;  // shown for an ignored check; may be empty
  bool should_fail = false;         // passes only when the check fails
  CheckKind kind = CheckKind::Unit;
  CheckFn run = nullptr;
};

// Stops the running check at once; the harness reports `message` as its failure and goes on.
[[noreturn]] void fail_check(std::string message);

// Registers every check of `checks` under the suite `suite`, then lets GoogleTest read the
// command line and run them. Returns the exit status.
int run_checks(std::string_view suite, std::span<const CheckDescriptor> checks, int argc,
               char** argv);

}  // namespace tarnwick_dat::check
