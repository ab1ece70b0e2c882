// Paths held as UTF-8 text (see paths.hpp).
#include <tarnwick_dat/paths.hpp>

#include "platform.hpp"

namespace tarnwick_dat {

std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
  // Malformed UTF-8 raises no error here: widen turns it into U+FFFD, so the path then holds a
  // different name.
  return std::filesystem::path(platform::widen(text));
#else
  return std::filesystem::path(std::string(text));
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return platform::narrow(path.native());
#else
  // The native bytes are returned unchecked, even where they are not valid UTF-8.
  return path.native();
#endif
}

}  // namespace tarnwick_dat
