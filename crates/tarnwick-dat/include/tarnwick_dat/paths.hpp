// Paths held as UTF-8 text.
//
// A std::filesystem::path made from a std::string takes the string in the system's narrow
// encoding: on POSIX its bytes as they are, but on Windows the ANSI code page, so that a UTF-8
// name such as "Übersicht/portal.dat" would name another file there. Front ends hold paths as
// UTF-8 text (the tool's command line, JSON, Python strings) and convert with these, which work
// the same on every system; the library takes and gives std::filesystem::path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick_dat {

// The path named by `text`. POSIX: its bytes, unchanged. Windows: the text decoded as UTF-8 (a
// byte that is not part of a well-formed sequence becomes U+FFFD).
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text. POSIX: its bytes, unchanged. Windows: encoded from UTF-16 (an unpaired
// surrogate becomes U+FFFD).
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace tarnwick_dat
