// Choosing, opening and reading the archive, the same way in every front end.
//
// The archive is the path given (an option), else the one in TARNWICK_PORTAL_DAT, else the one
// discovered in the source tree. A path that is given is used or refused, never replaced by
// another: an empty path, a missing file, a directory, a pipe or device, or standard input ("-")
// is refused with a message that names it. Every read goes through the library's checked reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/cli/output.hpp>

namespace tarnwick_dat::cli {

enum class ArchiveSource { Option, Environment, Discovered };

// "option", "environment", "discovered" (the JSON form).
std::string_view to_string(ArchiveSource source) noexcept;
// "given with --archive", "from TARNWICK_PORTAL_DAT", "found at the top of the source tree".
std::string describe(ArchiveSource source, std::string_view option_name = "--archive");

struct ArchiveRequest {
  // The path given on the command line, if any (it may be empty: that is refused).
  std::optional<std::string> path;
  // Without a path: TARNWICK_PORTAL_DAT, then dats/portal.dat in the source tree.
  bool use_environment = true;
  bool discover = true;
  // Map the archive (fast); false reads it with positioned reads only.
  bool memory_map = true;
  // How messages name the option that gives the path.
  std::string option_name = "--archive";
};

struct ArchiveError {
  enum class Kind {
    NoArchive,   // none given or found, or the one named is not a readable regular file
    OpenFailed,  // its header or directory cannot be read
  };
  Kind kind = Kind::NoArchive;
  std::string message;  // for people; names the path
  std::string debug;    // the library's debug form, when the library failed
};

// An open archive with the descriptor that proves its identity (output files are never written
// over it) and tells whether it has changed since it was opened.
struct OpenArchive {
  std::filesystem::path path;
  ArchiveSource source = ArchiveSource::Option;
  UniqueFd file;
  FileIdentity identity;
  DatDatabase database;

  // True when the file no longer has the length it had when it was opened: a read that failed
  // meanwhile failed because the archive changed, not because it is damaged.
  bool changed() const;
};

std::expected<OpenArchive, ArchiveError> open_archive(const ArchiveRequest& request);

// A file's bytes held to the checks `verify` applies (the library's checked reads): decompressed
// unless `raw`.
std::expected<Bytes, DatError> read_checked(const DatDatabase& database, const DatFileEntry& entry,
                                            bool raw = false);

}  // namespace tarnwick_dat::cli
