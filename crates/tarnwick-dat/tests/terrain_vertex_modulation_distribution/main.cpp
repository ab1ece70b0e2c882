// terrain_vertex_modulation_distribution: surveys the retail portal archive. Every Region record is
// decoded, and the report on standard error shows how the terrain textures' vertex-modulation
// ranges (brightness, saturation, hue) are distributed, one sample line per texture entry.
//
// One check runs under the GoogleTest harness, which owns the command line and the exit status.
// It passes when a Region decoded, and with a one-line notice when no archive can be found.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/survey.hpp>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick_dat;

// The retail archive on the developer's machine, tried when the archive search finds nothing.
// Set at configure time (TARNWICK_FALLBACK_PORTAL_PATH); its file name is client_portal.dat.
constexpr std::string_view kFallbackPortalPath = TARNWICK_FALLBACK_PORTAL_PATH;

#ifdef TARNWICK_SURVEY_TEST_BUILD
// A location the end-to-end tests set; absent when the variable is unset.
std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}
#endif

// The descriptor points at the check's name on line 42, columns 4 to 57: keep the name there.
// clang-format off
constexpr std::string_view kCheckName =
  "terrain_vertex_modulation_distribution_against_retail";
// clang-format on

// The archive search. The test build lets the end-to-end tests replace both machine-dependent
// locations (the library's source directory and the fallback), so that no outcome depends on
// what this machine holds.
std::optional<fs::path> portal_dat_path() {
#ifdef TARNWICK_SURVEY_TEST_BUILD
  const char* env = std::getenv("TARNWICK_PORTAL_DAT");
  const std::optional<fs::path> dir = env_path("TARNWICK_SURVEY_TEST_LIBRARY_DIR");
  return utils::find_portal_dat_path(env ? std::optional<std::string>(env) : std::nullopt,
                                     dir ? *dir : utils::library_source_dir());
#else
  return utils::get_portal_dat_path();
#endif
}

fs::path fallback_portal_path() {
#ifdef TARNWICK_SURVEY_TEST_BUILD
  if (auto path = env_path("TARNWICK_SURVEY_TEST_FALLBACK_PATH")) return *path;
#endif
  return fs::path(kFallbackPortalPath);
}

// Exists when its metadata can be queried, links followed; any error counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

check::CheckResult terrain_vertex_modulation_distribution_against_retail() {
  fs::path path;
  if (std::optional<fs::path> found = portal_dat_path()) {
    path = std::move(*found);
  } else {
    path = fallback_portal_path();
    if (!path_exists(path)) {
      write_stderr("SKIP: client_portal.dat not found\n");
      return {};
    }
  }

  auto database = DatDatabase::open(path);
  // The error line of a framed error is bold when the report's stream is a terminal.
  if (!database) {
    check::fail_check("open retail portal.dat: " +
                      database.error().debug(::isatty(STDERR_FILENO) == 1));
  }

  const survey::SurveyResult result = survey::survey_archive(*database);
  write_stderr(survey::format_report(result));

  if (result.counters.region_records == 0)
    check::fail_check("expected at least 1 Region (0x13) record in retail portal.dat");
  return {};
}

constexpr check::CheckDescriptor kChecks[] = {{
    .name = kCheckName,
    .source_file = "crates/tarnwick-dat/tests/terrain_vertex_modulation_distribution",
    .start_line = 42,
    .start_column = 4,
    .end_line = 42,
    .end_column = 57,
    .ignored = false,
    .ignore_message = {},
    .should_fail = false,
    .kind = check::CheckKind::Integration,
    .run = &terrain_vertex_modulation_distribution_against_retail,
}};

}  // namespace

int main(int argc, char** argv) {
  return check::run_checks("terrain_vertex_modulation_distribution", kChecks, argc, argv);
}
