// The library's operating-system calls on Windows (see platform.hpp).
//
// Files are opened with CreateFileW (wide paths, so every name the file system holds can be
// opened) and shared for reading, writing and deleting, which is how POSIX treats an open file.
// Positioned reads and writes are ReadFile and WriteFile with the offset in an OVERLAPPED; the
// mapping is a read-only view of a file mapping. The archive lock is LockFileEx on one byte far
// past the end of any archive (see lock below).
//
// Errors are given the POSIX error numbers the C runtime itself uses for them (so messages and
// kinds read as they do on Linux: "No such file or directory (os error 2)"); an error with no such
// number keeps Windows' own message and number.
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <tarnwick_dat/processors.hpp>
#include <thread>
#include <vector>

#include "platform.hpp"

namespace tarnwick_dat::platform {

namespace {

// The POSIX error number for a Windows error, 0 when there is none that says the same.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NO_MORE_FILES:
      return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
    case ERROR_DRIVE_LOCKED:
    case ERROR_LOCK_FAILED:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
      return EIO;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    default:
      return 0;
  }
}

// Windows' own message for `code`, on one line without its full stop.
std::string message_of(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? narrow(std::wstring_view(text, length)) : "";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "unknown error";
  return message;
}

IoError windows_error(DWORD code) {
  if (const int number = errno_of(code)) return IoError::from_os(number);
  return IoError::custom(IoErrorKind::Other,
                         message_of(code) + " (Windows error " + std::to_string(code) + ")");
}

std::unexpected<IoError> last_error() { return std::unexpected(windows_error(GetLastError())); }

bool is_directory(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The error of a failed read: a directory's is EISDIR, as on POSIX.
std::unexpected<IoError> read_error(HANDLE file) {
  const DWORD code = GetLastError();
  if (is_directory(file)) return std::unexpected(IoError::from_os(EISDIR));
  return std::unexpected(windows_error(code));
}

// At most this much per ReadFile, whose length is a DWORD.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

// A read that ended at the end of the file reports one of these rather than 0 bytes.
bool is_end_of_file(DWORD code) { return code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE; }

}  // namespace

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                      nullptr, nullptr);
  return narrow;
}

std::expected<Handle, IoError> open_read_only(const std::filesystem::path& path) {
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) return handle;
  const DWORD code = GetLastError();
  // Windows opens a directory only when asked with backup semantics; POSIX opens it and refuses
  // to read it (EISDIR), which is what the reads here do too, so that a directory fails on the
  // header's first field on every system.
  if (code == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      const HANDLE directory = CreateFileW(
          path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (directory != INVALID_HANDLE_VALUE) return directory;
    }
  }
  return std::unexpected(windows_error(code));
}

void close(Handle file) noexcept {
  if (file != kNoHandle && file != nullptr) CloseHandle(file);
}

std::expected<std::uint64_t, IoError> size(Handle file) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file, &length)) {
    // A directory has no length there; POSIX gives its entries' size, which no read reaches.
    if (is_directory(file)) return 0;
    return last_error();
  }
  return static_cast<std::uint64_t>(length.QuadPart);
}

std::expected<void, IoError> seek(Handle file, std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) return last_error();
  return {};
}

std::expected<std::uint64_t, IoError> position(Handle file) {
  LARGE_INTEGER none{};
  LARGE_INTEGER at;
  if (!SetFilePointerEx(file, none, &at, FILE_CURRENT)) return last_error();
  return static_cast<std::uint64_t>(at.QuadPart);
}

std::expected<std::size_t, IoError> read(Handle file, std::uint8_t* out, std::size_t size) {
  DWORD got = 0;
  if (!ReadFile(file, out, static_cast<DWORD>(std::min(size, kMaxTransfer)), &got, nullptr)) {
    if (is_end_of_file(GetLastError())) return 0;
    return read_error(file);
  }
  return got;
}

std::expected<std::size_t, IoError> read_at(Handle file, std::uint8_t* out, std::size_t size,
                                            std::uint64_t offset) {
  OVERLAPPED overlapped = at_offset(offset);
  DWORD got = 0;
  if (!ReadFile(file, out, static_cast<DWORD>(std::min(size, kMaxTransfer)), &got, &overlapped)) {
    if (is_end_of_file(GetLastError())) return 0;
    return read_error(file);
  }
  return got;
}

std::expected<void, IoError> read_at(Handle handle, std::uint64_t offset,
                                     std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = read_at(handle, out.data(), out.size(), offset);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(IoError::unexpected_eof());
    out = out.subspan(*n);
    offset += *n;
  }
  return {};
}

// ---- writing and the lock -----------------------------------------------------------------

std::expected<Handle, IoError> create_new(const std::filesystem::path& path) {
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  return handle;
}

std::expected<Handle, IoError> open_for_edit(const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself, which is then refused, as
  // O_NOFOLLOW refuses it on POSIX.
  const HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A directory is refused for want of backup semantics, with "access denied".
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::unexpected(IoError::from_os(EISDIR));
    }
    return std::unexpected(windows_error(code));
  }
  BY_HANDLE_FILE_INFORMATION info;
  int refusal = 0;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    refusal = EINVAL;
  } else if (!GetFileInformationByHandle(handle, &info)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    return std::unexpected(windows_error(code));
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    refusal = ELOOP;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    refusal = EISDIR;
  }
  if (refusal != 0) {
    CloseHandle(handle);
    return std::unexpected(IoError::from_os(refusal));
  }
  return handle;
}

std::expected<void, IoError> write_at(Handle handle, std::uint64_t offset, ByteView bytes) {
  while (!bytes.empty()) {
    OVERLAPPED overlapped = at_offset(offset);
    DWORD wrote = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer)),
                   &wrote, &overlapped)) {
      return last_error();
    }
    // A write of nothing without an error would repeat for ever: the device is full.
    if (wrote == 0) return std::unexpected(IoError::from_os(ENOSPC));
    bytes = bytes.subspan(wrote);
    offset += wrote;
  }
  return {};
}

std::expected<void, IoError> truncate(Handle handle, std::uint64_t length) {
  // SetEndOfFile cuts at the file position; nothing reads this handle in sequence.
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
    return last_error();
  }
  return {};
}

std::expected<void, IoError> reserve(Handle handle, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return {};
  // As posix_fallocate does: a file shorter than the range grows to its end, which allocates its
  // clusters (what lies between reads as zeros). A longer file is left as it is.
  LARGE_INTEGER now;
  if (!GetFileSizeEx(handle, &now)) return last_error();
  const std::uint64_t end = offset + length;
  if (end <= static_cast<std::uint64_t>(now.QuadPart)) return {};
  FILE_END_OF_FILE_INFO grown;
  grown.EndOfFile.QuadPart = static_cast<LONGLONG>(end);
  if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &grown, sizeof grown)) {
    return last_error();
  }
  return {};
}

namespace {

// Windows' byte-range locks are mandatory: a locked range cannot be read or written through
// other handles. So the lock is on one byte that no archive reaches (2^62; an archive's offsets
// are 32-bit), where it keeps the advisory meaning flock has on POSIX. Like flock's, it
// belongs to the handle.
constexpr std::uint64_t kLockOffset = std::uint64_t{1} << 62;

}  // namespace

std::expected<bool, IoError> lock(Handle handle, LockMode mode, bool wait) {
  OVERLAPPED overlapped = at_offset(kLockOffset);
  const DWORD flags = (mode == LockMode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                      (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(handle, flags, 0, 1, 0, &overlapped)) return true;
  const DWORD code = GetLastError();
  if (!wait && (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)) return false;
  return std::unexpected(windows_error(code));
}

void unlock(Handle handle) noexcept {
  if (handle == kNoHandle || handle == nullptr) return;
  OVERLAPPED overlapped = at_offset(kLockOffset);
  UnlockFileEx(handle, 0, 1, 0, &overlapped);
}

std::vector<std::string> lock_holders(Handle) {
  // Windows does not say which process holds a byte-range lock.
  return {};
}

// ---- the mapping, identity, flushing and replacing -----------------------------------------

const std::uint8_t* map_read_only(Handle file, std::uint64_t size) noexcept {
  if (size == 0 || size > SIZE_MAX) return nullptr;
  const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return nullptr;
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  // The view keeps the mapping alive.
  CloseHandle(mapping);
  return static_cast<const std::uint8_t*>(view);
}

void unmap(const std::uint8_t* map, std::uint64_t) noexcept {
  if (map != nullptr) UnmapViewOfFile(map);
}

namespace {

Identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return Identity{info.dwVolumeSerialNumber,
                  (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace

std::expected<Identity, IoError> identity(Handle file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return last_error();
  return identity_of(info);
}

std::expected<Identity, IoError> identity(const std::filesystem::path& path) {
  // No access asked, as for stat; backup semantics open directories too.
  const HANDLE file =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  auto found = identity(file);
  CloseHandle(file);
  return found;
}

std::expected<void, IoError> sync_data(Handle file) {
  if (!FlushFileBuffers(file)) return last_error();
  return {};
}

// Windows has no call that starts writing a range back without waiting for it.
void start_writeback(Handle, std::uint64_t, std::uint64_t) noexcept {}

namespace {

// FILE_RENAME_INFO with its flags, and the class that takes it, as Windows 10 (1607) declares
// them: the headers show them only to programs built for it, and this one runs on older Windows
// too, which refuse the class.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;
  WCHAR file_name[1];  // the name's first character; the rest follows
};
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// A rename by handle that the system or the volume does not offer (before Windows 10 1709, on FAT,
// under Wine) fails with one of these, and nothing has changed.
bool is_unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames `from` over `to` with POSIX semantics: the name moves on to the new file even while the
// old one is open (by handles that share deletion, as every handle here does: the editor's that
// holds the archive lock, readers'), and those handles go on reading the old file, as on POSIX.
// Written through: the file is flushed after the rename, which commits the rename too.
// ERROR_SUCCESS or Windows' error; nullopt when the rename could not be tried (the file or the
// directory would not open so), which the classic rename then tries and reports.
std::optional<DWORD> rename_posix(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  const std::wstring name = to.filename().native();  // a copy: filename() is a temporary
  if (name.empty()) return std::nullopt;
  // The new name is given relative to its directory, the form the rename takes without
  // conversion.
  const std::filesystem::path parent = to.has_parent_path() ? to.parent_path() : ".";
  const HANDLE directory = CreateFileW(parent.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return std::nullopt;
  // The name itself is renamed, not what a reparse point names (as rename does on POSIX).
  const HANDLE file = CreateFileW(from.c_str(), DELETE | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    CloseHandle(directory);
    return std::nullopt;
  }
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(sizeof(RenameInfoEx) + bytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root_directory = directory;
  info->file_name_length = static_cast<DWORD>(bytes);
  std::memcpy(info->file_name, name.data(), bytes);
  DWORD code = ERROR_SUCCESS;
  if (!SetFileInformationByHandle(file, kFileRenameInfoEx, info,
                                  static_cast<DWORD>(buffer.size()))) {
    code = GetLastError();
  } else {
    (void)FlushFileBuffers(file);
  }
  CloseHandle(file);
  CloseHandle(directory);
  return code;
}

}  // namespace

std::expected<void, IoError> replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  const std::optional<DWORD> code = rename_posix(from, to);
  if (code == ERROR_SUCCESS) return {};
  if (code && !is_unsupported(*code)) return std::unexpected(windows_error(*code));
  // The classic rename, as atomic, but refused (access denied) while the file under `to` is open.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_error();
  return {};
}

std::expected<Handle, IoError> open_directory(const std::filesystem::path& path) {
  // Without FILE_SHARE_DELETE: nobody renames or removes the directory while it is held.
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  if (!is_directory(handle)) {
    CloseHandle(handle);
    return std::unexpected(IoError::from_os(ENOTDIR));
  }
  return handle;
}

std::expected<Entry, IoError> inspect(const std::filesystem::path& path) {
  // No access asked, as for lstat; a symbolic link (a reparse point) is opened itself.
  const HANDLE handle = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(handle, &info);
  const DWORD code = GetLastError();
  const DWORD type = GetFileType(handle);
  CloseHandle(handle);
  if (!known) return std::unexpected(windows_error(code));
  Entry entry;
  entry.identity = identity_of(info);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    entry.type = Entry::Type::Link;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    entry.type = Entry::Type::Directory;
  } else if (type == FILE_TYPE_DISK) {
    entry.type = Entry::Type::Regular;
  }
  return entry;
}

std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

bool remove_file(const std::filesystem::path& path) noexcept {
  return DeleteFileW(path.c_str()) != 0;
}

bool exists(const std::filesystem::path& path) noexcept {
  // No access asked: like stat, this needs no permission to read the file. A directory opens
  // with backup semantics; a symbolic link is followed.
  const HANDLE handle =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

std::optional<std::string> environment(const char* name) {
  const wchar_t* value = _wgetenv(widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::wstring_view wide(value);
  if (wide.empty()) return std::string();
  // Strict here: a value that is not valid UTF-16 (an unpaired surrogate) is not text.
  const int length =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                          nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  return narrow(wide);
}

}  // namespace tarnwick_dat::platform

namespace tarnwick_dat {

unsigned usable_processors() noexcept {
  // The mask covers the process's processor group, which is every processor on systems of up to
  // 64; a process that spans groups has a mask of 0 here, and is not confined.
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tarnwick_dat
