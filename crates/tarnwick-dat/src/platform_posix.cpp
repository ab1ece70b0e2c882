// The library's operating-system calls on Linux and other POSIX systems (see platform.hpp). Who
// holds a lock is found in Linux's /proc; elsewhere the holders go unnamed.
#if !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <tarnwick_dat/processors.hpp>
#include <thread>

#include "platform.hpp"

namespace tarnwick_dat::platform {

namespace {

std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError::from_os(code)); }

// A process's command line as words: its arguments joined by blanks, cut to a readable length.
std::string command_line(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  for (char& c : raw) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  constexpr std::size_t kLongest = 120;
  if (raw.size() > kLongest) raw = raw.substr(0, kLongest - 3) + "...";
  return raw;
}

// The lock lines of /proc (in /proc/locks and after "lock:" in fdinfo) name the file as
// "MAJOR:MINOR:INODE", the device numbers in hex: "08:02:1234567". Returns the lock's kind
// ("READ" or "WRITE") and pid when `line` is about the file `key`.
struct LockLine {
  long pid = 0;
  bool write = false;
};
std::optional<LockLine> parse_lock_line(const std::string& line, const std::string& key) {
  std::istringstream words(line);
  std::vector<std::string> fields{std::istream_iterator<std::string>(words),
                                  std::istream_iterator<std::string>()};
  // "[lock:] 1: FLOCK ADVISORY WRITE 4711 08:02:1234567 0 EOF"
  auto at = std::find(fields.begin(), fields.end(), key);
  if (at == fields.end() || at - fields.begin() < 3) return std::nullopt;
  LockLine found;
  found.write = *(at - 2) == "WRITE";
  try {
    found.pid = std::stol(*(at - 1));
  } catch (...) {
    return std::nullopt;
  }
  return found;
}

std::string describe_holder(long pid, bool write) {
  const std::string command = command_line(pid);
  return "pid " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")") +
         (write ? ", editing it" : ", reading it");
}

}  // namespace

// ---- reading, and replacing a file --------------------------------------------------------

std::expected<Handle, IoError> open_read_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return fd;
}

std::expected<void, IoError> seek(Handle file, std::uint64_t offset) {
  if (::lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0) return os_error(errno);
  return {};
}

std::expected<std::uint64_t, IoError> position(Handle file) {
  const off_t at = ::lseek(file, 0, SEEK_CUR);
  if (at < 0) return os_error(errno);
  return static_cast<std::uint64_t>(at);
}

std::expected<std::size_t, IoError> read(Handle file, std::uint8_t* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(file, out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

std::expected<std::size_t, IoError> read_at(Handle file, std::uint8_t* out, std::size_t size,
                                            std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(file, out, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

const std::uint8_t* map_read_only(Handle file, std::uint64_t size) noexcept {
  if (size == 0 || size > SIZE_MAX) return nullptr;
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, file, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(mapped);
}

void unmap(const std::uint8_t* map, std::uint64_t size) noexcept {
  if (map != nullptr) ::munmap(const_cast<std::uint8_t*>(map), static_cast<std::size_t>(size));
}

std::expected<void, IoError> replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return {};
}

std::expected<Handle, IoError> open_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return fd;
}

std::expected<Entry, IoError> inspect(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return os_error(errno);
  Entry entry;
  entry.type = S_ISREG(info.st_mode)   ? Entry::Type::Regular
               : S_ISDIR(info.st_mode) ? Entry::Type::Directory
               : S_ISLNK(info.st_mode) ? Entry::Type::Link
                                       : Entry::Type::Other;
  entry.identity = {static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino)};
  return entry;
}

std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return os_error(errno);
  // A file system without RENAME_NOREPLACE: a hard link fails the same way on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno);
  ::unlink(from.c_str());
  return {};
}

bool remove_file(const std::filesystem::path& path) noexcept { return ::unlink(path.c_str()) == 0; }

bool exists(const std::filesystem::path& path) noexcept {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ---- writing and the lock -----------------------------------------------------------------

std::expected<Handle, IoError> create_new(const std::filesystem::path& path) {
  // O_EXCL: a symbolic link under the name is an existing name, never followed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  return fd;
}

std::expected<Handle, IoError> open_for_edit(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO under the name must not block the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return os_error(code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void close(Handle handle) noexcept {
  if (handle >= 0) ::close(handle);
}

// Writes go to the page cache in pieces of at most this much. Linux gives a buffered write page
// cache folios as large as the write (up to 2 MiB), and a large folio is cleared from memory
// that the host of a virtual machine has taken back, a fault per 4 KiB: on the 15-core VM 1 GiB
// written in 8 MiB writes took 1.3-3.3 s of CPU time, in writes of 128-512 KiB 0.24-0.32 s.
// A piece is one more system call per 256 KiB: nothing beside the copy it makes.
constexpr std::size_t kWritePiece = std::size_t{256} << 10;

std::expected<void, IoError> write_at(Handle handle, std::uint64_t offset, ByteView bytes) {
  while (!bytes.empty()) {
    const std::size_t chunk = std::min(bytes.size(), kWritePiece);
    const ssize_t n = ::pwrite(handle, bytes.data(), chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A write of nothing without an error would repeat for ever: the device is full.
    if (n == 0) return os_error(ENOSPC);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, IoError> read_at(Handle handle, std::uint64_t offset,
                                     std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), std::size_t{1} << 30);
    const ssize_t n = ::pread(handle, out.data(), chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, IoError> sync_data(Handle handle) {
  while (::fdatasync(handle) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

void start_writeback([[maybe_unused]] Handle handle, [[maybe_unused]] std::uint64_t offset,
                     [[maybe_unused]] std::uint64_t length) noexcept {
#if defined(__linux__)
  // Failure changes nothing: the flush that follows writes whatever is left.
  ::sync_file_range(handle, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#endif
}

std::expected<void, IoError> truncate(Handle handle, std::uint64_t length) {
  while (::ftruncate(handle, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

std::expected<void, IoError> reserve(Handle handle, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return {};
  int code;
  do {
    code = ::posix_fallocate(handle, static_cast<off_t>(offset), static_cast<off_t>(length));
  } while (code == EINTR);
  // File systems that cannot reserve ahead report it; the writes then tell.
  if (code == 0 || code == EOPNOTSUPP || code == EINVAL || code == ENOSYS) return {};
  return os_error(code);
}

std::expected<std::uint64_t, IoError> size(Handle handle) {
  struct stat st {};
  if (::fstat(handle, &st) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
}

std::expected<Identity, IoError> identity(Handle handle) {
  struct stat st {};
  if (::fstat(handle, &st) != 0) return os_error(errno);
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<Identity, IoError> identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<bool, IoError> lock(Handle handle, LockMode mode, bool wait) {
  // flock: the lock belongs to the open file description, so other descriptors of the same file
  // (the reader's own) can be closed without dropping it, unlike fcntl's record locks.
  const int operation = (mode == LockMode::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  while (::flock(handle, operation) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && !wait) return false;
    return os_error(errno);
  }
  return true;
}

void unlock(Handle handle) noexcept {
  if (handle >= 0) ::flock(handle, LOCK_UN);
}

std::vector<std::string> lock_holders(Handle handle) {
  struct stat st {};
  if (::fstat(handle, &st) != 0) return {};
  char key_buffer[64];
  std::snprintf(key_buffer, sizeof key_buffer, "%02x:%02x:%llu", ::major(st.st_dev),
                ::minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  const std::string key = key_buffer;
  const long self = static_cast<long>(::getpid());

  // The processes that have the locked file open now: a lock taken before a fork is held by the
  // child too, and /proc/locks names only the process that took it.
  std::set<std::pair<long, bool>> holders;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* process = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(process->d_name, &end, 10);
      if (end == process->d_name || *end != '\0' || pid == self) continue;
      const std::string fdinfo = "/proc/" + std::string(process->d_name) + "/fdinfo";
      DIR* fds = ::opendir(fdinfo.c_str());
      if (fds == nullptr) continue;
      while (const dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.') continue;
        std::ifstream info(fdinfo + "/" + fd->d_name);
        for (std::string line; std::getline(info, line);) {
          if (line.rfind("lock:", 0) != 0) continue;
          if (auto found = parse_lock_line(line, key)) holders.emplace(pid, found->write);
        }
      }
      ::closedir(fds);
    }
    ::closedir(proc);
  }
  if (holders.empty()) {
    // Without access to other users' processes: the pids /proc/locks gives.
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      auto found = parse_lock_line(line, key);
      if (found && found->pid > 0 && found->pid != self) holders.emplace(found->pid, found->write);
    }
  }
  std::vector<std::string> words;
  for (const auto& [pid, write] : holders) words.push_back(describe_holder(pid, write));
  return words;
}

}  // namespace tarnwick_dat::platform

namespace tarnwick_dat {

unsigned usable_processors() noexcept {
#if defined(__linux__)
  // The calling thread's mask: threads started from it inherit it.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tarnwick_dat

#endif  // !_WIN32
