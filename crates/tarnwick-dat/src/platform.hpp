// The operating-system calls the archive writer makes, in one place: opening an archive for
// writing, positioned writes, flushing to stable storage, reserving space, cutting a file, and the
// archive lock with the words for who holds it. A port implements this header
// (platform_posix.cpp serves Linux and the BSDs); nothing else in the writer calls the system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/error.hpp>
#include <tarnwick_dat/writer.hpp>
#include <vector>

namespace tarnwick_dat::platform {

using Handle = NativeHandle;
inline constexpr Handle kNoHandle = kNoNativeHandle;

// Opens an existing regular file for reading and writing. A symbolic link as the last component
// is refused (ELOOP), and so is anything but a regular file (EINVAL for a FIFO or device, EISDIR
// for a directory); a FIFO does not block the open.
std::expected<Handle, IoError> open_for_edit(const std::filesystem::path& path);
void close(Handle handle) noexcept;

// Writes all of `bytes` at `offset`, continuing short writes and repeating interrupted ones.
std::expected<void, IoError> write_at(Handle handle, std::uint64_t offset, ByteView bytes);
// Reads all of `out` at `offset`; the end of the file first is the end-of-data error.
std::expected<void, IoError> read_at(Handle handle, std::uint64_t offset,
                                     std::span<std::uint8_t> out);
// Flushes what was written to stable storage (file data and what is needed to read it back:
// fdatasync).
std::expected<void, IoError> sync_data(Handle handle);
// Cuts or extends the file to `length` bytes.
std::expected<void, IoError> truncate(Handle handle, std::uint64_t length);
// Allocates [offset, offset + length) so that writing there cannot fail for want of space. Where
// the file system cannot reserve space ahead, nothing is done and the writes themselves report it.
std::expected<void, IoError> reserve(Handle handle, std::uint64_t offset, std::uint64_t length);
std::expected<std::uint64_t, IoError> size(Handle handle);

// Which file an open handle or a path is: equal identities are the same file.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};
std::expected<Identity, IoError> identity(Handle handle);
// The file a path names now (following symbolic links).
std::expected<Identity, IoError> identity(const std::filesystem::path& path);

// The archive lock: advisory, held by the open file (the handle), not the process, so that closing
// another handle on the same file keeps it. Returns false when another holder's lock is in the
// way and `wait` is false; with `wait`, blocks until the lock is granted.
std::expected<bool, IoError> lock(Handle handle, LockMode mode, bool wait);
void unlock(Handle handle) noexcept;

// The processes that hold a lock on the file open at `handle`, other than this one, as words:
// "pid 4711 (tarnwick-dat -a portal.dat mount /mnt/portal)". Empty when they cannot be found.
std::vector<std::string> lock_holders(Handle handle);

}  // namespace tarnwick_dat::platform
