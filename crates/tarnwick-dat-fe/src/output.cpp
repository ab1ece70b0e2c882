#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <map>
#include <mutex>

#include "platform.hpp"
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <tarnwick_dat/fe/output.hpp>
#include <tarnwick_dat/paths.hpp>

namespace tarnwick_dat::fe {

namespace {

// ---- the system's side ------------------------------------------------------------------------
//
// POSIX: the output directory is a descriptor and every call is relative to it (openat and its
// kin), so a directory renamed or swapped meanwhile cannot send a file elsewhere. Windows: the
// directory is held open without delete sharing (it cannot be renamed or removed while outputs
// are written into it), its descriptor remembers the path it was opened by, and the library's
// platform calls take that path joined with the name, as a wide path. Each returns 0 or an errno.

#ifdef _WIN32

#ifndef NAME_MAX
#define NAME_MAX 255
#endif

int code_of(const IoError& error) { return error.os_code().value_or(EIO); }

// The paths the output directories open now were opened by, by descriptor.
std::mutex g_dirs_mutex;
std::map<int, std::filesystem::path> g_dirs;

std::filesystem::path at(int dir_fd, const std::string& name) {
  std::lock_guard lock(g_dirs_mutex);
  auto found = g_dirs.find(dir_fd);
  const std::filesystem::path dir = found == g_dirs.end() ? "." : found->second;
  return dir / path_from_utf8(name);
}

// A C runtime descriptor, in binary mode, for a handle from the platform calls.
int descriptor_of(platform::Handle handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    platform::close(handle);
    return -1;
  }
  ::_setmode(fd, _O_BINARY);
  return fd;
}

int open_dir(const std::filesystem::path& dir, int& fd) {
  auto opened = platform::open_directory(dir);
  if (!opened) return code_of(opened.error());
  fd = descriptor_of(*opened, _O_RDONLY);
  if (fd < 0) return EMFILE;
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ignored);
  std::lock_guard lock(g_dirs_mutex);
  g_dirs[fd] = absolute.empty() ? dir : absolute;
  return 0;
}

int create_at(int dir_fd, const std::string& name, int& fd) {
  auto created = platform::create_new(at(dir_fd, name));
  if (!created) return code_of(created.error());
  fd = descriptor_of(*created, _O_WRONLY);
  return fd < 0 ? EMFILE : 0;
}

void remove_at(int dir_fd, const std::string& name) { platform::remove_file(at(dir_fd, name)); }

enum class Standing { Nothing, Link, NotRegular, Regular };
int inspect_at(int dir_fd, const std::string& name, Standing& standing, FileIdentity& identity) {
  auto entry = platform::inspect(at(dir_fd, name));
  if (!entry) {
    const int code = code_of(entry.error());
    if (code != ENOENT) return code;
    standing = Standing::Nothing;
    return 0;
  }
  using Type = platform::Entry::Type;
  standing = entry->type == Type::Link      ? Standing::Link
             : entry->type == Type::Regular ? Standing::Regular
                                            : Standing::NotRegular;
  identity = {entry->identity.device, entry->identity.inode};
  return 0;
}

int rename_at(int dir_fd, const std::string& from, const std::string& to, bool no_replace) {
  auto renamed = no_replace ? platform::rename_no_replace(at(dir_fd, from), at(dir_fd, to))
                            : platform::replace(at(dir_fd, from), at(dir_fd, to));
  return renamed ? 0 : code_of(renamed.error());
}

#else

int open_dir(const std::filesystem::path& dir, int& fd) {
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? errno : 0;
}

int create_at(int dir_fd, const std::string& name, int& fd) {
  fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd < 0 ? errno : 0;
}

void remove_at(int dir_fd, const std::string& name) { ::unlinkat(dir_fd, name.c_str(), 0); }

enum class Standing { Nothing, Link, NotRegular, Regular };
int inspect_at(int dir_fd, const std::string& name, Standing& standing, FileIdentity& identity) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    standing = Standing::Nothing;
    return 0;
  }
  standing = S_ISLNK(st.st_mode)   ? Standing::Link
             : S_ISREG(st.st_mode) ? Standing::Regular
                                   : Standing::NotRegular;
  identity = {st.st_dev, st.st_ino};
  return 0;
}

int rename_at(int dir_fd, const std::string& from, const std::string& to, bool no_replace) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), no_replace ? RENAME_NOREPLACE : 0) == 0)
    return 0;
  int code = errno;
  // A file system without RENAME_NOREPLACE: a hard link fails the same way on an existing name.
  if (code == EINVAL && no_replace) {
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0) {
      ::unlinkat(dir_fd, from.c_str(), 0);
      return 0;
    }
    code = errno;
  }
  return code;
}

#endif

// errno values on every system, so strerror's words (on Windows system_category would read them
// as Windows error codes: 13 would be "Invalid data", not "Permission denied").
std::string errno_text(int code) { return std::generic_category().message(code); }

OutputError system_error(int code, std::string message) {
  return {OutputError::Kind::System, code, std::move(message) + ": " + errno_text(code)};
}

// The one temporary file a signal handler may remove: its directory and name. `busy` is claimed
// by the file being tracked.
std::atomic<bool> g_pending_busy{false};
std::atomic<int> g_pending_dir{-1};
char g_pending_name[NAME_MAX + 1];

bool track_pending(int dir_fd, const std::string& temp_name) {
  if (temp_name.size() > NAME_MAX) return false;
  bool expected = false;
  if (!g_pending_busy.compare_exchange_strong(expected, true)) return false;
  std::memcpy(g_pending_name, temp_name.c_str(), temp_name.size() + 1);
  g_pending_dir.store(dir_fd);
  return true;
}

void untrack_pending() {
  g_pending_dir.store(-1);
  g_pending_busy.store(false);
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                          (static_cast<std::uint64_t>(::getpid()) << 32)};
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(8, 'x');
  for (char& c : suffix) c = kDigits[rng() % (sizeof kDigits - 1)];
  return suffix;
}

}  // namespace

bool OutputError::repeats() const noexcept {
  if (kind != Kind::System) return false;
  switch (code) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EROFS:
    case EACCES:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case EIO:
      return true;
    default:
      return false;
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  // On Linux the descriptor is released even when close() fails, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(errno_text(errno));
  return {};
}

std::optional<FileIdentity> identity_of(int fd) {
#ifdef _WIN32
  const intptr_t handle = ::_get_osfhandle(fd);
  if (handle == -1) return std::nullopt;
  auto identity = platform::identity(reinterpret_cast<platform::Handle>(handle));
  if (!identity) return std::nullopt;
  return FileIdentity{identity->device, identity->inode};
#else
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
#endif
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
#ifdef _WIN32
  auto identity = platform::identity(path);
  if (!identity) return std::nullopt;
  return FileIdentity{identity->device, identity->inode};
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
#endif
}

NativeHandle native_handle(int fd) noexcept {
#ifdef _WIN32
  return reinterpret_cast<NativeHandle>(::_get_osfhandle(fd));
#else
  return fd;
#endif
}

bool exists_at(int dir_fd, const std::string& name) {
  Standing standing = Standing::Nothing;
  FileIdentity identity;
  // An error other than "no such file" means something is there that cannot be examined.
  return inspect_at(dir_fd, name, standing, identity) != 0 || standing != Standing::Nothing;
}

std::expected<void, std::string> write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

AtomicFile::AtomicFile(int dir_fd, std::string name, std::string shown, std::string temp_name,
                       UniqueFd file)
    : dir_fd_(dir_fd),
      name_(std::move(name)),
      shown_(std::move(shown)),
      temp_name_(std::move(temp_name)),
      file_(std::move(file)),
      pending_(true) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      shown_(std::move(other.shown_)),
      temp_name_(std::move(other.temp_name_)),
      file_(std::move(other.file_)),
      pending_(std::exchange(other.pending_, false)),
      tracked_(std::exchange(other.tracked_, false)) {}

AtomicFile::~AtomicFile() { discard(); }

std::expected<AtomicFile, OutputError> AtomicFile::create(int dir_fd, const std::string& name,
                                                          const std::string& shown_name) {
  const std::string shown = shown_name.empty() ? name : shown_name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos
#ifdef _WIN32
      || name.find('\\') != std::string::npos
#endif
  )
    return std::unexpected(
        OutputError{OutputError::Kind::NotReplaced, 0, "'" + name + "' is not a plain file name"});
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = "." + name + "." + random_suffix();
    if (temp.size() > NAME_MAX) temp = ".tarnwick-dat." + random_suffix();
    int fd = -1;
    const int code = create_at(dir_fd, temp, fd);
    if (code == 0) {
      const bool tracked = track_pending(dir_fd, temp);
      AtomicFile file(dir_fd, name, shown, std::move(temp), UniqueFd(fd));
      file.tracked_ = tracked;
      return file;
    }
    if (code != EEXIST && code != EINTR)
      return std::unexpected(system_error(code, "cannot create " + shown));
  }
  return std::unexpected(system_error(EEXIST, "cannot create a temporary file for " + shown));
}

std::expected<void, OutputError> AtomicFile::write(ByteView bytes) {
  if (auto written = write_all(file_.get(), bytes); !written) {
    const int code = errno;
    return std::unexpected(system_error(code, "cannot write " + shown_));
  }
  return {};
}

void AtomicFile::discard() noexcept {
  if (!pending_) return;
  pending_ = false;
  (void)file_.close();
  remove_at(dir_fd_, temp_name_);
  if (std::exchange(tracked_, false)) untrack_pending();
}

std::expected<WriteResult, OutputError> AtomicFile::commit(const WriteOptions& options) {
  if (!pending_)
    return std::unexpected(
        OutputError{OutputError::Kind::System, EBADF, shown_ + ": already done"});
  if (auto closed = file_.close(); !closed) {
    const int code = errno;
    discard();
    return std::unexpected(system_error(code, "cannot write " + shown_));
  }
  Standing standing = Standing::Nothing;
  FileIdentity standing_identity;
  if (const int code = inspect_at(dir_fd_, name_, standing, standing_identity); code != 0) {
    discard();
    return std::unexpected(system_error(code, "cannot inspect " + shown_));
  }
  if (standing != Standing::Nothing) {
    OutputError refused{OutputError::Kind::NotReplaced, 0, ""};
    if (standing == Standing::Link) {
      refused.message = shown_ + " is a symbolic link; not written through";
    } else if (standing == Standing::NotRegular) {
      refused.message = shown_ + " exists and is not a regular file; not replaced";
    } else if (options.protect && standing_identity == *options.protect) {
      refused = {OutputError::Kind::IsArchive, 0,
                 shown_ + " is the archive being read; not overwritten"};
    } else if (options.keep_existing) {
      discard();
      return WriteResult::Kept;
    }
    if (!refused.message.empty()) {
      discard();
      return std::unexpected(std::move(refused));
    }
  }
  // Without --force / with -k, a file that appeared since the check above is still not replaced.
  if (const int code = rename_at(dir_fd_, temp_name_, name_, options.keep_existing); code != 0) {
    discard();
    if (code == EEXIST && options.keep_existing) return WriteResult::Kept;
    return std::unexpected(system_error(code, "cannot rename into " + shown_));
  }
  pending_ = false;
  if (std::exchange(tracked_, false)) untrack_pending();
  return WriteResult::Written;
}

static std::expected<UniqueFd, OutputError> open_existing_dir(const std::filesystem::path& dir) {
  int fd = -1;
  if (const int code = open_dir(dir, fd); code != 0)
    return std::unexpected(system_error(code, "cannot open " + path_to_utf8(dir)));
  return UniqueFd(fd);
}

std::expected<UniqueFd, OutputError> open_output_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(OutputError{OutputError::Kind::System, ec.value(),
                                       "cannot create " + path_to_utf8(dir) + ": " + ec.message()});
  return open_existing_dir(dir);
}

namespace {

#ifdef O_TMPFILE
// Set once the system has shown that it cannot make unnamed files or link them (no O_TMPFILE in
// the file system, no /proc): every further file takes the named temporary file.
std::atomic<bool> g_no_unnamed_files{false};

bool unsupported(int code) {
  return code == EOPNOTSUPP || code == EISDIR || code == EINVAL || code == ENOENT || code == ENOSYS;
}

// Links the unnamed file `fd` under `name`. Through the descriptor itself where that is allowed
// (it needs the right to search any directory), else through its /proc name.
int link_unnamed(int fd, int dir_fd, const char* name) {
  if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != ENOENT && errno != EINVAL) return -1;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, path, dir_fd, name, AT_SYMLINK_FOLLOW);
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
#endif

}  // namespace

// The cheap way to an atomic file where the system has it: the content goes into an unnamed file
// in the directory (O_TMPFILE), which is then linked under its name. A link never replaces
// anything and never follows a symbolic link at its name, so anything already standing there
// (a file, a link, the archive) fails it with EEXIST, and that case goes the named way with its
// checks, as does every failure: the named path then gives its own result and words. A run
// killed in between leaves nothing behind, since an unnamed file dies with its descriptor. One
// call less than the named file's create, inspect and rename (about a quarter of the system
// time per small file).
PreparedFile PreparedFile::prepare([[maybe_unused]] int dir_fd, [[maybe_unused]] ByteView bytes) {
  PreparedFile prepared;
#ifdef O_TMPFILE
  if (g_no_unnamed_files.load(std::memory_order_relaxed)) return prepared;
  UniqueFd file(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    if (unsupported(errno)) g_no_unnamed_files.store(true, std::memory_order_relaxed);
    return prepared;
  }
  // A failed write leaves the named way to fail with its own words.
  if (write_all(file.get(), bytes)) prepared.file_ = std::move(file);
#endif
  return prepared;
}

std::expected<WriteResult, OutputError> PreparedFile::place(int dir_fd, const std::string& name,
                                                            ByteView bytes,
                                                            const WriteOptions& options,
                                                            const std::string& shown) {
#ifdef O_TMPFILE
  if (file_.get() >= 0 && plain_name(name)) {
    UniqueFd file = std::move(file_);
    if (link_unnamed(file.get(), dir_fd, name.c_str()) == 0) {
      // A late write-back failure: the name must not stay on a file that may be incomplete.
      if (file.close()) return WriteResult::Written;
      ::unlinkat(dir_fd, name.c_str(), 0);
    } else if (errno != EEXIST && unsupported(errno)) {
      g_no_unnamed_files.store(true, std::memory_order_relaxed);
    }
  }
#endif
  file_ = UniqueFd();
  auto file = AtomicFile::create(dir_fd, name, shown);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(bytes); !written)
    return std::unexpected(std::move(written.error()));
  return file->commit(options);
}

std::expected<WriteResult, OutputError> write_file_at(int dir_fd, const std::string& name,
                                                      ByteView bytes, const WriteOptions& options,
                                                      const std::string& shown) {
  return PreparedFile::prepare(dir_fd, bytes).place(dir_fd, name, bytes, options, shown);
}

std::expected<WriteResult, OutputError> write_file(const std::filesystem::path& path,
                                                   ByteView bytes, const WriteOptions& options) {
  const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  auto dir = open_existing_dir(parent);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return write_file_at(dir->get(), path_to_utf8(path.filename()), bytes, options,
                       path_to_utf8(path));
}

void discard_pending_output() noexcept {
  const int dir = g_pending_dir.exchange(-1);
#ifdef _WIN32
  // From the console's control handler, a thread of its own, not a signal handler.
  if (dir >= 0) remove_at(dir, g_pending_name);
#else
  if (dir >= 0) ::unlinkat(dir, g_pending_name, 0);
#endif
}

}  // namespace tarnwick_dat::fe
