// The operating-system calls of the library, in one place: opening the archive and its length,
// the sequential reads of the header, positioned reads, the read-only mapping, the archive
// search's existence test and environment, and for those who write files beside an archive: which
// file a path or handle is, flushing, and atomic replacement. platform_posix.cpp serves Linux and
// other POSIX systems, platform_windows.cpp Windows; nothing else in the library calls the system
// for these. (The archive writer's calls, which open for writing, write at an offset, cut, reserve
// and lock, belong here as well, under the same names and the same Handle.)
//
// Paths are std::filesystem::path. On Windows they reach the system as wide (UTF-16) paths, so
// any name the file system holds can be opened; callers that hold a path as UTF-8 text convert it
// with path_from_utf8 (tarnwick_dat/paths.hpp).
//
// Every call repeats a read that a signal interrupted (EINTR), so callers never see one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick_dat/error.hpp>

#ifndef _WIN32
#include <sys/uio.h>
#endif

namespace tarnwick_dat::platform {

// An open file as the system knows it: a descriptor on POSIX, a HANDLE on Windows (the type the
// archive writer's public NativeHandle names). kNoHandle is none (INVALID_HANDLE_VALUE there).
#ifdef _WIN32
using Handle = void*;
inline const Handle kNoHandle = reinterpret_cast<Handle>(-1);
#else
using Handle = int;
inline constexpr Handle kNoHandle = -1;
#endif

// One buffer of a vectored read, with the member names of POSIX's iovec (which it is there).
#ifdef _WIN32
struct IoSlice {
  void* iov_base;
  std::size_t iov_len;
};
#else
using IoSlice = iovec;
#endif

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
// The same into `count` buffers in turn (preadv): the bytes read into them, 0 at the end of the
// file. Where some bytes arrived before an error, those are reported, and the next call meets
// the error.
std::expected<std::size_t, IoError> read_at(Handle file, const IoSlice* slices, int count,
                                            std::uint64_t offset);

// The first `size` bytes of the file mapped read-only and shared (a load sees what the file holds
// now); null when the file cannot be mapped. The mapping outlives the handle.
const std::uint8_t* map_read_only(Handle file, std::uint64_t size) noexcept;
void unmap(const std::uint8_t* map, std::uint64_t size) noexcept;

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

// Flushes what was written to `handle` to stable storage (fdatasync; FlushFileBuffers).
std::expected<void, IoError> sync_data(Handle handle);

// Puts the file `from` in the place of `to` in one step, replacing what `to` named: readers see
// the old file or the new one, never neither (rename; MoveFileExW replacing, written through).
std::expected<void, IoError> replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Whether the file-system metadata of `path` can be read, symbolic links followed. Any error
// counts as false.
bool exists(const std::filesystem::path& path) noexcept;

// The environment variable `name` as text: its bytes on POSIX; on Windows its value converted to
// UTF-8. Empty when it is unset, or (on Windows) when it is not valid Unicode.
std::optional<std::string> environment(const char* name);

#ifdef _WIN32
// UTF-8 to UTF-16 and back; what is not well formed becomes U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
#endif

}  // namespace tarnwick_dat::platform
