/*
 * Settles which portal archive to use, opens it, and explains why when it cannot be opened or
 * read. open_archive picks one path, opens a descriptor of its own to examine the file, takes the
 * shared lock through that descriptor, and only then has the library open the same path. The two
 * platform halves supply the same three helpers, so the code after them does not depend on the
 * system. The descriptor stays in the OpenArchive, where changed() measures the file again.
 * read_failure asks for that before it blames the archive's contents.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "platform.hpp"
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <tarnwick_dat/fe/archive.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <tarnwick_dat/paths.hpp>
#include <thread>

namespace tarnwick_dat::fe {

namespace {

// A path refused before the library reads it. `error` is what the system said, if anything: the
// library did not fail, so there is no debug form to show.
std::unexpected<ArchiveError> refuse(std::string message,
                                     std::optional<DatError> error = std::nullopt) {
  return std::unexpected(
      ArchiveError{ArchiveError::Kind::NoArchive, std::move(message), {}, std::move(error)});
}

// The library's form of a path that the system would not open or stat.
DatError path_error(const std::filesystem::path& path, int code) {
  return DatError::PathError{path, IoError::from_os(code)};
}

// What the archive's descriptor says about the file: open, and if so its kind, length and identity.
struct Opened {
  // May hold an open descriptor even when `code` is set, because examining the file can fail after
  // opening it. Whoever receives the struct must close it in both cases.
  int fd = -1;
  int code = 0;  // the errno when the file did not open or could not be examined
  bool directory = false;
  bool regular = false;
  // This and `identity` mean something only while `code` is 0.
  std::uint64_t size = 0;
  FileIdentity identity;
};

#ifdef _WIN32

// EIO stands in for an error that carries no system code, so that a failure does not end up as 0,
// which open_archive takes as success.
int code_of(const IoError& error) { return error.os_code().value_or(EIO); }

Opened open_for_reading(const std::filesystem::path& path) {
  Opened opened;
  auto handle = platform::open_read_only(path);
  if (!handle) {
    opened.code = code_of(handle.error());
    return opened;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(*handle, &info);
  // `info` is filled in only if the call succeeded, so `known` guards each use. When it failed,
  // both flags stay false and open_archive refuses the file as not regular.
  opened.directory = known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  opened.regular = known && !opened.directory && GetFileType(*handle) == FILE_TYPE_DISK;
  auto size = platform::size(*handle);
  auto identity = platform::identity(*handle);
  // On success the descriptor owns the handle, and closing the descriptor closes both. On failure
  // the handle is still ours, hence the explicit close below.
  opened.fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(*handle), _O_RDONLY);
  if (opened.fd < 0) {
    platform::close(*handle);
    opened.code = EMFILE;
  } else if (!size || !identity) {
    // The descriptor stays open here; the caller closes it. If both queries failed, the size's
    // error is the one reported.
    opened.code = code_of(!size ? size.error() : identity.error());
  } else {
    opened.size = *size;
    opened.identity = {identity->device, identity->inode};
  }
  return opened;
}

std::optional<std::uint64_t> size_of(int fd) {
  // The handle still belongs to the descriptor, so it is only borrowed here and must not be
  // closed.
  const intptr_t handle = ::_get_osfhandle(fd);
  if (handle == -1) return std::nullopt;
  auto size = platform::size(reinterpret_cast<platform::Handle>(handle));
  if (!size) return std::nullopt;
  return *size;
}

std::optional<std::filesystem::path> environment_path() {
  auto value = platform::environment("TARNWICK_PORTAL_DAT");
  if (!value) return std::nullopt;
  return path_from_utf8(*value);
}

#else

Opened open_for_reading(const std::filesystem::path& path) {
  Opened opened;
  // O_NONBLOCK: a FIFO named as the archive must not block the open.
  opened.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (opened.fd < 0) {
    opened.code = errno;
    return opened;
  }
  struct stat st {};
  // Examines the descriptor rather than the path, so the answers describe the very file that was
  // opened, even if the name is given to another one meanwhile.
  if (::fstat(opened.fd, &st) != 0) {
    opened.code = errno;
    return opened;
  }
  // Opening a directory read-only succeeds on POSIX, so only the mode can tell it apart.
  opened.directory = S_ISDIR(st.st_mode);
  opened.regular = S_ISREG(st.st_mode);
  opened.size = static_cast<std::uint64_t>(st.st_size);
  opened.identity = {st.st_dev, st.st_ino};
  return opened;
}

std::optional<std::uint64_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// A variable that is set but empty gives an empty path, not nullopt. open_archive relies on the
// difference to refuse it instead of going on to discovery.
std::optional<std::filesystem::path> environment_path() {
  const char* value = std::getenv("TARNWICK_PORTAL_DAT");
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

#endif

}  // namespace

bool runs_from_build_dir(const std::filesystem::path& binary,
                         const std::filesystem::path& build_dir) {
  if (binary.empty()) return false;
  std::error_code error;
  // Compares what the two paths refer to, not their spelling, so a symbolic link to the build
  // directory matches. A path that does not exist sets `error` and gives false instead of
  // throwing.
  return std::filesystem::equivalent(binary.parent_path(), build_dir, error) && !error;
}

std::string_view to_string(ArchiveSource source) noexcept {
  switch (source) {
    case ArchiveSource::Option:
      return "option";
    case ArchiveSource::Environment:
      return "environment";
    case ArchiveSource::Discovered:
      return "discovered";
  }
  // Reached only by a value that is none of the enumerators.
  return "option";
}

std::string describe(ArchiveSource source, std::string_view option_name) {
  switch (source) {
    case ArchiveSource::Option:
      return fmt::format("given with {}", option_name);
    case ArchiveSource::Environment:
      return "from TARNWICK_PORTAL_DAT";
    case ArchiveSource::Discovered:
      return "found at the top of the source tree";
  }
  return {};
}

bool OpenArchive::changed() const {
  // Measures the descriptor kept since opening, so a new file put under the same name does not
  // count. A length that can no longer be read counts as a change.
  const std::optional<std::uint64_t> size = size_of(file.get());
  return !size || *size != database.archive_size();
}

namespace {

// The shared lock on the archive: waits for a running edit up to `wait_ms`, then refuses naming
// it. nullopt (read without the lock) where the system cannot lock the file.
std::expected<std::optional<ArchiveLock>, std::string> shared_lock(NativeHandle file,
                                                                   const std::string& shown,
                                                                   std::uint32_t wait_ms) {
  using Clock = std::chrono::steady_clock;
  // The deadline is tested after an attempt, so a wait of 0 still tries once. With 50 ms and the
  // 20 ms sleep, attempts fall at about 0, 20, 40 and 60 ms, and the last one gives up.
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto locked = ArchiveLock::acquire(file, LockMode::Shared);
    if (locked) return std::optional<ArchiveLock>(std::move(*locked));
    const WriteError& error = locked.error();
    if (error.kind != WriteError::Kind::Busy) return std::optional<ArchiveLock>();
    // When this process is the only holder, it refuses at once whatever `wait_ms` says, since
    // sleeping here could hold up the very edit it waits for.
    const bool here = error.holders.size() == 1 && error.holders.front() == "this process";
    if (here || Clock::now() >= deadline) {
      std::string who;
      for (const std::string& holder : error.holders) who += (who.empty() ? "" : "; ") + holder;
      return std::unexpected(
          here ? fmt::format("{} is being edited in this process", shown)
               : fmt::format("{} is being edited by {} (waited {} s for the edit to end)", shown,
                             who.empty() ? "another process" : who, wait_ms / 1000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// The error's kind tells how far it got: NoArchive for a path refused before locking, Busy for the
// lock, OpenFailed for the library's own refusal.
std::expected<OpenArchive, ArchiveError> open_archive(const ArchiveRequest& request) {
  std::filesystem::path path;
  ArchiveSource source = ArchiveSource::Option;
  const std::optional<std::filesystem::path> env =
      request.use_environment ? environment_path() : std::nullopt;
  // An explicit path wins over the environment, and the environment over discovery. A source that
  // is present but unusable is refused, with no fall back to the next.
  if (request.path) {
    path = path_from_utf8(*request.path);
    if (path.empty()) return refuse(request.option_name + ": the path is empty");
  } else if (env) {
    path = *env;
    source = ArchiveSource::Environment;
    if (path.empty()) return refuse("TARNWICK_PORTAL_DAT is set but empty");
  } else if (auto found = request.discover ? utils::find_portal_dat_path(
                                                 std::nullopt, utils::library_source_dir())
                                           : std::nullopt) {
    path = *found;
    source = ArchiveSource::Discovered;
  } else {
    return refuse(fmt::format("no archive: pass {}{}", request.how_to_give,
                              request.use_environment ? " or set TARNWICK_PORTAL_DAT" : ""));
  }

  const std::string shown = path_to_utf8(path);
  if (shown == "-")
    return refuse(
        "the archive cannot be read from standard input: it is read at random offsets, so it "
        "must be a regular file");
  const Opened opened = open_for_reading(path);
  // Takes ownership before any check, so that each return below closes the descriptor.
  UniqueFd file(opened.fd);
  if (opened.fd < 0 && opened.code == ENOENT)
    return refuse(fmt::format("no archive at {}: no such file", shown), path_error(path, ENOENT));
  // Covers both a failed open and a file that opened but could not be examined.
  if (opened.code != 0)
    return refuse(
        fmt::format("cannot read {}: {}", shown, std::generic_category().message(opened.code)),
        path_error(path, opened.code));
  // Must come before the test for a regular file, which a directory would also fail, with a less
  // fitting message.
  if (opened.directory)
    return refuse(fmt::format("{} is a directory, not an archive", shown),
                  path_error(path, EISDIR));
  if (!opened.regular)
    return refuse(fmt::format(
        "{} is not a regular file: the archive is read at random offsets, so pipes and devices "
        "cannot be used",
        shown));

  std::optional<ArchiveLock> lock;
  if (request.lock) {
    // Locked before the library opens the file, so that the header and directory are not read in
    // the middle of an edit that honours the lock.
    auto locked = shared_lock(native_handle(opened.fd), shown, request.lock_wait_ms);
    if (!locked)
      return std::unexpected(ArchiveError{
          ArchiveError::Kind::Busy, std::move(locked.error()), {}, path_error(path, EWOULDBLOCK)});
    // May still be empty after this, when the file could not be locked; the archive is then read
    // without one.
    lock = std::move(*locked);
  }
  auto database = DatDatabase::open(path, OpenOptions{.memory_map = request.memory_map,
                                                      .load_directory = request.load_directory});
  if (!database)
    return std::unexpected(ArchiveError{
        ArchiveError::Kind::OpenFailed,
        fmt::format("{}: {}", shown, plain_open_message(database.error(), opened.size)),
        debug_message(database.error()), database.error()});
  return OpenArchive{std::move(path),      source,         std::move(file), opened.identity,
                     std::move(*database), std::move(lock)};
}

std::optional<std::string> not_an_archive(const OpenArchive& archive) {
  // Far more than a header, a root node and a few free blocks.
  constexpr std::uint64_t kEmptyArchiveAtMost = 64 * 1024;
  const DatDatabase& database = archive.database;
  // A single entry is enough to accept the archive; the tests below only judge one that lists
  // nothing.
  if (!database.entries().empty()) return std::nullopt;
  const std::uint64_t size = database.archive_size();
  const std::uint32_t said = database.header().file_size;
  std::string why;
  // With no entries, a header and file that both say 65536 bytes pass as an empty archive. If both
  // say 65537 the size is reported, and if they differ the mismatch is reported first.
  if (said != size)
    why = fmt::format("its header's file_size is {}, the file has {} bytes", said, size);
  else if (size > kEmptyArchiveAtMost)
    why = fmt::format("the file has {} bytes, far more than an empty archive needs", size);
  else
    return std::nullopt;
  return fmt::format("{} holds no files and is probably not a portal archive: {}",
                     path_to_utf8(archive.path), why);
}

std::expected<Bytes, DatError> read_checked(const DatDatabase& database, const DatFileEntry& entry,
                                            bool raw) {
  // Raw reading goes by the entry's own offset and size. Otherwise only the id is used and the
  // library finds the file itself.
  if (raw) return database.read_file_data(entry.offset, entry.size, {.checked = true});
  return database.get_file(entry.id, {.checked = true});
}

std::expected<void, DatError> read_checked(const DatDatabase& database, const DatFileEntry& entry,
                                           bool raw, Bytes& out) {
  // Must choose between the two reads as the overload above does; the difference is that the
  // result goes into the caller's buffer.
  if (raw) return database.read_file_data(entry.offset, entry.size, out, {.checked = true});
  return database.get_file(entry.id, out, {.checked = true});
}

// False for a missing id and for an error that carries an errno: neither shows that the stored
// data is bad.
bool is_damage(const DatError& error) {
  if (error.kind() == DatError::Kind::Corruption) return true;
  // A chain that runs past the end of the file is refused as the end of the data; an
  // operating-system error carries its errno.
  const auto* io = error.get_if<DatError::Io>();
  return io != nullptr && !io->error.os_code() && io->error.kind() == IoErrorKind::UnexpectedEof;
}

Failure read_failure(const OpenArchive& archive, std::uint32_t id, const DatError& error) {
  // Under the mapping the library reports the shrinking itself; a positioned read comes up short.
  if (error.archive_changed())
    return {kArchiveChanged,
            fmt::format("{} (it shrank under the memory mapping)", kArchiveChangedMessage),
            debug_message(error)};
  // Asked before the error's kind is looked at, since a file whose length has changed can cause a
  // missing id or a broken chain that says nothing about the archive as it was opened.
  if (archive.changed())
    return {kArchiveChanged, std::string(kArchiveChangedMessage), debug_message(error)};
  if (error.kind() == DatError::Kind::NotFound)
    return {kNotFound, plain_message(error), debug_message(error)};
  return {kDamaged, fmt::format("{}: {}", hex_id(id), plain_message(error)), debug_message(error)};
}

}  // namespace tarnwick_dat::fe
