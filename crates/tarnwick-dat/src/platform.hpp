// The operating-system calls of the library, in one place: opening the archive and its length,
// the sequential reads of the header, positioned reads, the read-only mapping, the archive
// search's existence test and environment; for those who write files beside an archive: which
// file a path or handle is, flushing, and atomic replacement; and the calls the archive writer
// makes: opening an archive for writing, positioned writes, reserving space, cutting a file, and
// the archive lock with the words for who holds it. platform_posix.cpp serves Linux and the BSDs,
// platform_windows.cpp Windows; nothing else in the library calls the system for these.
//
// Paths are std::filesystem::path. On Windows they reach the system as wide (UTF-16) paths, so
// any name the file system holds can be opened; callers that hold a path as UTF-8 text convert it
// with path_from_utf8 (tarnwick_dat/paths.hpp).
//
// Errors carry POSIX error numbers on every system (Windows' errors are translated where one says
// the same), so that callers test for ENOENT or ELOOP once. Every call repeats what a signal
// interrupted (EINTR), so callers never see one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/error.hpp>
#include <tarnwick_dat/writer.hpp>
#include <vector>

namespace tarnwick_dat::platform {

// An open file as the system knows it: a descriptor on POSIX, a HANDLE on Windows (the writer's
// public NativeHandle). kNoHandle is none (INVALID_HANDLE_VALUE on Windows).
using Handle = NativeHandle;
#ifdef _WIN32
inline const Handle kNoHandle = kNoNativeHandle;
#else
inline constexpr Handle kNoHandle = kNoNativeHandle;
#endif

// ---- reading ------------------------------------------------------------------------------------

// Opens an existing file for reading only. On Windows others may still read, write, rename and
// delete it while it is open, as on POSIX.
std::expected<Handle, IoError> open_read_only(const std::filesystem::path& path);
// Closes `file` (nothing for kNoHandle). It is released even when the system reports an error.
void close(Handle file) noexcept;
// The file's length now.
std::expected<std::uint64_t, IoError> size(Handle file);

// The file position, for the header, which is read in sequence. (On Windows a positioned read
// moves the position too; nothing reads in sequence after the header.)
std::expected<void, IoError> seek(Handle file, std::uint64_t offset);
std::expected<std::uint64_t, IoError> position(Handle file);
// One read at the position: the bytes read, 0 at the end of the file. May read fewer than asked.
std::expected<std::size_t, IoError> read(Handle file, std::uint8_t* out, std::size_t size);

// One positioned read: the bytes read at `offset`, 0 at the end of the file. May read fewer than
// asked (callers continue). Safe from several threads at once.
std::expected<std::size_t, IoError> read_at(Handle file, std::uint8_t* out, std::size_t size,
                                            std::uint64_t offset);
// Reads all of `out` at `offset`; the end of the file first is the end-of-data error.
std::expected<void, IoError> read_at(Handle handle, std::uint64_t offset,
                                     std::span<std::uint8_t> out);

// The first `size` bytes of the file mapped read-only and shared (a load sees what the file holds
// now); null when the file cannot be mapped. The mapping outlives the handle.
const std::uint8_t* map_read_only(Handle file, std::uint64_t size) noexcept;
void unmap(const std::uint8_t* map, std::uint64_t size) noexcept;

// Whether the file-system metadata of `path` can be read, symbolic links followed. Any error
// counts as false.
bool exists(const std::filesystem::path& path) noexcept;

// The environment variable `name` as text: its bytes on POSIX; on Windows its value converted to
// UTF-8. Empty when it is unset, or (on Windows) when it is not valid Unicode.
std::optional<std::string> environment(const char* name);

// ---- which file ---------------------------------------------------------------------------------

// Which file an open handle or a path is: equal identities are the same file (POSIX: device and
// inode; Windows: the volume's serial number and the file index), so that an output never
// replaces the archive it is read from.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};
std::expected<Identity, IoError> identity(Handle handle);
// The file a path names now (following symbolic links).
std::expected<Identity, IoError> identity(const std::filesystem::path& path);

// ---- writing ------------------------------------------------------------------------------------

// Creates the file `path`, which must not exist (EEXIST when anything stands there, a symbolic
// link included, which is not followed), and opens it for reading and writing; mode 0644 less the
// umask on POSIX.
std::expected<Handle, IoError> create_new(const std::filesystem::path& path);
// Opens an existing regular file for reading and writing. A symbolic link as the last component
// is refused (ELOOP), and so is anything but a regular file (EINVAL for a FIFO or device, EISDIR
// for a directory); a FIFO does not block the open.
std::expected<Handle, IoError> open_for_edit(const std::filesystem::path& path);

// Writes all of `bytes` at `offset`, continuing short writes and repeating interrupted ones.
std::expected<void, IoError> write_at(Handle handle, std::uint64_t offset, ByteView bytes);
// Flushes what was written to stable storage, file data and what is needed to read it back
// (fdatasync; FlushFileBuffers).
std::expected<void, IoError> sync_data(Handle handle);
// Starts writing [offset, offset + length) to the disk without waiting for it, so that a
// sync_data() later has less left to wait for (Linux's sync_file_range; elsewhere nothing). A
// hint: it never fails, and it flushes nothing the caller may count on.
void start_writeback(Handle handle, std::uint64_t offset, std::uint64_t length) noexcept;
// Cuts or extends the file to `length` bytes.
std::expected<void, IoError> truncate(Handle handle, std::uint64_t length);
// Allocates [offset, offset + length) so that writing there cannot fail for want of space; a
// shorter file grows to offset + length. Where the file system cannot reserve space ahead,
// nothing is done and the writes themselves report it.
std::expected<void, IoError> reserve(Handle handle, std::uint64_t offset, std::uint64_t length);

// Puts the file `from` in the place of `to` in one step, replacing what `to` named: readers see
// the old file or the new one, never neither (rename; on Windows a rename with POSIX semantics,
// which replaces a file that is open, else MoveFileExW replacing, written through, which is
// refused with EACCES while the file under `to` is open).
std::expected<void, IoError> replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// ---- output files beside an archive ----------------------------------------------------------

// Opens the directory `path` and holds it in place while outputs are written into it: on Windows
// it cannot be renamed or removed while the handle is open (on POSIX the front ends work relative
// to the descriptor instead). ENOTDIR when `path` is not a directory.
std::expected<Handle, IoError> open_directory(const std::filesystem::path& path);

// What stands under a name, the name's last component not followed (lstat).
struct Entry {
  enum class Type { Regular, Directory, Link, Other };
  Type type = Type::Other;
  Identity identity;
};
std::expected<Entry, IoError> inspect(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing stands under `to` (EEXIST otherwise), in one step.
std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// Removes the file `path` (not a directory); false when it could not be removed.
bool remove_file(const std::filesystem::path& path) noexcept;

// ---- the archive lock ---------------------------------------------------------------------------

// Advisory on POSIX, held by the open file (the handle), not the process, so that closing another
// handle on the same file keeps it (flock; on Windows LockFileEx on a byte range past any real
// file's end, which Windows ties to the handle too, and which does not stop reads). Returns false
// when another holder's lock is in the way and `wait` is false; with `wait`, blocks until the lock
// is granted.
std::expected<bool, IoError> lock(Handle handle, LockMode mode, bool wait);
void unlock(Handle handle) noexcept;

// The processes that hold a lock on the file open at `handle`, other than this one, as words:
// "pid 4711 (tarnwick-dat -a portal.dat mount /mnt/portal)". Empty when they cannot be found
// (always on Windows, which does not say who holds a lock).
std::vector<std::string> lock_holders(Handle handle);

#ifdef _WIN32
// UTF-8 to UTF-16 and back; what is not well formed becomes U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
#endif

}  // namespace tarnwick_dat::platform
