// Archive discovery: where the portal archive of this machine is.
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/paths.hpp>
#include <tarnwick_dat/record_cursor.hpp>

#include "platform.hpp"

namespace tarnwick_dat::utils {

namespace {

// Exists when its metadata can be read, links followed; any error counts as absent.
bool path_exists(const std::filesystem::path& path) { return platform::exists(path); }

}  // namespace

const std::filesystem::path& library_source_dir() {
  static const std::filesystem::path dir = path_from_utf8(TARNWICK_LIBRARY_SOURCE_DIR);
  return dir;
}

std::optional<std::filesystem::path> find_portal_dat_path(
    const std::optional<std::string>& env_value,
    const std::optional<std::filesystem::path>& library_source_dir) {
  if (env_value) {
    const std::filesystem::path from_env = path_from_utf8(*env_value);
    if (path_exists(from_env)) return from_env;
  }
  if (!library_source_dir) return std::nullopt;
  // Joined as written, not normalised: the path names dats/portal.dat two levels up.
  std::filesystem::path beside_sources = *library_source_dir / "../../dats/portal.dat";
  if (path_exists(beside_sources)) return beside_sources;
  return std::nullopt;
}

std::optional<std::filesystem::path> get_portal_dat_path(bool beside_sources) {
  std::optional<std::string> env_value = platform::environment("TARNWICK_PORTAL_DAT");
  if (env_value && !text::is_valid_utf8(*env_value)) env_value.reset();
  return find_portal_dat_path(env_value,
                              beside_sources ? std::optional(library_source_dir()) : std::nullopt);
}

}  // namespace tarnwick_dat::utils
