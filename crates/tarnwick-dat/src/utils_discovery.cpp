// Archive discovery: where the portal archive of this machine is.
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/record_cursor.hpp>

namespace tarnwick_dat::utils {

namespace {

// Exists when its metadata can be read, links followed; any error counts as absent.
bool path_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

const std::filesystem::path& library_source_dir() {
  static const std::filesystem::path dir(TARNWICK_LIBRARY_SOURCE_DIR);
  return dir;
}

std::optional<std::filesystem::path> find_portal_dat_path(
    const std::optional<std::string>& env_value, const std::filesystem::path& library_source_dir) {
  if (env_value) {
    std::filesystem::path from_env(*env_value);
    if (path_exists(from_env)) return from_env;
  }
  // Joined as written, not normalised: the path names dats/portal.dat two levels up.
  std::filesystem::path beside_sources = library_source_dir / "../../dats/portal.dat";
  if (path_exists(beside_sources)) return beside_sources;
  return std::nullopt;
}

std::optional<std::filesystem::path> get_portal_dat_path() {
  std::optional<std::string> env_value;
  if (const char* value = std::getenv("TARNWICK_PORTAL_DAT"); value && text::is_valid_utf8(value)) {
    env_value = value;
  }
  return find_portal_dat_path(env_value, library_source_dir());
}

}  // namespace tarnwick_dat::utils
