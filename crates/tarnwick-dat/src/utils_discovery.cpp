// Archive discovery: where the portal archive of this machine is.
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>
#include <tarnwick_dat/archive.hpp>

namespace tarnwick_dat::utils {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (length - 1 > text.size() - i - 1) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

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
  if (const char* value = std::getenv("TARNWICK_PORTAL_DAT"); value && is_valid_utf8(value)) {
    env_value = value;
  }
  return find_portal_dat_path(env_value, library_source_dir());
}

}  // namespace tarnwick_dat::utils
