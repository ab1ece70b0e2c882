/*
 * Turns a table of descriptors into GoogleTest tests and runs them. run_checks registers one
 * factory per descriptor; when a test runs, RegisteredCheck calls the descriptor's function and
 * folds both ways of failing, a returned error and the exception from fail_check, into one
 * optional text. That text is then judged against should_fail. Factories and tests refer to the
 * caller's table by reference, so the table must outlive RUN_ALL_TESTS.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace tarnwick_dat::check {

namespace {

// Thrown by fail_check and caught only by the registered test that runs the check, so a failure
// unwinds the check (releasing what it holds) and nothing else.
class CheckFailure {
 public:
  explicit CheckFailure(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

std::string_view kind_name(CheckKind kind) {
  switch (kind) {
    case CheckKind::Unit:
      return "unit";
    case CheckKind::Integration:
      return "integration";
    case CheckKind::DocExample:
      return "doc-example";
  }
  // Reached only for a value that is none of the enumerators.
  return "unit";
}

class RegisteredCheck : public testing::Test {
 public:
  explicit RegisteredCheck(const CheckDescriptor& check) : check_(check) {}

  void TestBody() override {
    RecordProperty("kind", std::string(kind_name(check_.kind)));
    // GTEST_SKIP returns from TestBody, so an ignored check's function is not called.
    if (check_.ignored) GTEST_SKIP() << check_.ignore_message;

    std::optional<std::string> failure;
    try {
      if (CheckResult result = check_.run(); !result) failure = std::move(result.error());
    } catch (const CheckFailure& stop) {
      failure = stop.message();
    }

    // An expected failure passes whatever its text; here a success is what fails.
    if (check_.should_fail) {
      if (!failure) FAIL() << "the check passed but was expected to fail";
      return;
    }
    if (failure) FAIL() << *failure;
  }

 private:
  const CheckDescriptor& check_;
};

}  // namespace

void fail_check(std::string message) { throw CheckFailure(std::move(message)); }

int run_checks(std::string_view suite, std::span<const CheckDescriptor> checks, int argc,
               char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::string suite_name(suite);
  for (const CheckDescriptor& check : checks) {
    const std::string name(check.name);
    const std::string file(check.source_file);
    testing::RegisterTest(suite_name.c_str(), name.c_str(), nullptr, nullptr, file.c_str(),
                          static_cast<int>(check.start_line),
                          [&check]() -> testing::Test* { return new RegisteredCheck(check); });
  }
  return RUN_ALL_TESTS();
}

}  // namespace tarnwick_dat::check
