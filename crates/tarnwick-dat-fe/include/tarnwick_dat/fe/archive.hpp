// Choosing, opening and reading the archive, the same way in every front end.
//
// The archive is the path given (an option), else the one in TARNWICK_PORTAL_DAT, else the one
// discovered in the source tree. A path that is given is used or refused, never replaced by
// another: an empty path, a missing file, a directory, a pipe or device, or standard input ("-")
// is refused with a message that names it. Every read goes through the library's checked reads,
// and a read that fails is worded the same way in every front end (`read_failure`).
//
// Sharing with edits: an open archive holds the archive's shared lock (tarnwick_dat/writer.hpp)
// for as long as it is open, so that no edit reuses blocks it may still read. An edit running
// when the archive is opened is short: opening waits for it (up to `lock_wait_ms`, 10 seconds by
// default) and then refuses with the holder named (kArchiveBusy). Within one process an open
// edit of the same archive is refused at once. Where the system cannot lock the file at all, the
// archive is read without the lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/fe/output.hpp>
#include <tarnwick_dat/fe/status.hpp>
#include <tarnwick_dat/writer.hpp>

namespace tarnwick_dat::fe {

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
  // Only a front end running from its build tree discovers (see `runs_from_build_dir`).
  bool discover = true;
  // Map the archive (fast); false reads it with positioned reads only.
  bool memory_map = true;
  // Load the directory; false reads only the header (for the checker, which reads the
  // directory itself).
  bool load_directory = true;
  // Take the shared lock (see above); false for a look at the header before an edit, which takes
  // the exclusive lock itself.
  bool lock = true;
  std::uint32_t lock_wait_ms = 10000;
  // How messages name the option that gives the path, and how to give one
  // ("no archive: pass --archive PATH or set TARNWICK_PORTAL_DAT").
  std::string option_name = "--archive";
  std::string how_to_give = "--archive PATH";
};

struct ArchiveError {
  enum class Kind {
    NoArchive,   // none given or found, or the one named is not a readable regular file
    OpenFailed,  // its header or directory cannot be read
    Busy,        // an edit holds the archive's lock (and did not end within the wait)
  };
  Kind kind = Kind::NoArchive;
  std::string message;  // for people; names the path
  std::string debug;    // the library's debug form, when the library failed
  // What the library or the system said, when it said something: a PathError with the errno
  // for a path that cannot be opened, the error of DatDatabase::open for an archive that does
  // not open. Front ends with typed errors (Python) choose their error from it.
  std::optional<DatError> error;

  // kNoArchive, kOpenFailed or kArchiveBusy.
  Status status() const noexcept {
    return kind == Kind::NoArchive ? kNoArchive : kind == Kind::Busy ? kArchiveBusy : kOpenFailed;
  }
  Failure failure() const { return Failure{status(), message, debug}; }
};

// An open archive with the descriptor that proves its identity (output files are never written
// over it) and tells whether it has changed since it was opened.
struct OpenArchive {
  std::filesystem::path path;
  ArchiveSource source = ArchiveSource::Option;
  UniqueFd file;
  FileIdentity identity;
  DatDatabase database;
  // The shared lock on `file` (none where the system cannot lock it), released before the file
  // is closed.
  std::optional<ArchiveLock> lock;

  // True when the file no longer has the length it had when it was opened: a read that failed
  // meanwhile failed because the archive changed, not because it is damaged.
  bool changed() const;
};

std::expected<OpenArchive, ArchiveError> open_archive(const ArchiveRequest& request);

// Whether the front end whose binary (the program, or the Python module) is `binary` runs from
// `build_dir`, the directory its build put it in. Only such a copy falls back to the sample at
// the top of the source tree it was built from: an installed copy must not look into a source
// tree that may be gone, or be someone else's by now. An unknown binary (empty) is not.
bool runs_from_build_dir(const std::filesystem::path& binary,
                         const std::filesystem::path& build_dir);

// An archive that opened holding no file, as the format reads any file whose header says
// `root_offset` 0 (2 MiB of zeros, an executable), when the file is clearly not an archive: its
// header's `file_size` is not the file's length, or the file is far larger (over 64 KiB) than an
// empty archive needs. Then why, for a warning ("x.bin holds no files and is probably not a
// portal archive: its header's file_size is 0, the file has 2097152 bytes"); else nothing.
std::optional<std::string> not_an_archive(const OpenArchive& archive);

// A file's bytes held to the checks `verify` applies (the library's checked reads): decompressed
// unless `raw`.
std::expected<Bytes, DatError> read_checked(const DatDatabase& database, const DatFileEntry& entry,
                                            bool raw = false);
// The same into `out`, whose capacity is reused (a loop over many files allocates only for a file
// larger than any before it); `out` holds exactly the result, and is empty on failure.
std::expected<void, DatError> read_checked(const DatDatabase& database, const DatFileEntry& entry,
                                           bool raw, Bytes& out);

// What reading calls damage: a chain that comes back to a block it passed or runs past the end
// of the archive, a stream that stops before its announced size. An operating-system error, no
// memory or an unknown id is not damage.
bool is_damage(const DatError& error);

// A read of `id` that failed, in the words and with the status every front end gives it: the
// archive changed while it was open (kArchiveChanged, "the archive changed while it was being
// read"), no such file (kNotFound, "no file 0x13000000 in the archive"), else the file is
// damaged or cannot be read (kDamaged, "0x06000003: damaged: decompressed to 120 of the 5808
// bytes announced").
Failure read_failure(const OpenArchive& archive, std::uint32_t id, const DatError& error);

}  // namespace tarnwick_dat::fe
