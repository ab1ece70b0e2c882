/*
 * Checks a mount request, then builds the read-only file system over an opened archive and hands
 * it to the serving session. Control runs straight through run: the mount point is made absolute,
 * the -o options are split into those answered here and those passed on, the directory is checked,
 * the log is opened, and only then is the session filled in and served. Each step returns its
 * failure at once, so a refused request never reaches the mount. The log sink is shared with the
 * file system's log callback and lives as long as that callback does.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <tarnwick_dat/mount/filesystem.hpp>
#include <tarnwick_dat/mount/mount.hpp>

#include "fuse_session.hpp"

namespace tarnwick_dat::mount {

namespace {

using fe::Failure;

std::unexpected<Failure> fail(std::string message) {
  return std::unexpected(Failure{fe::kOutputFailed, std::move(message)});
}

// For a request that is itself wrong, such as a bad -o value; fail covers what goes wrong while
// carrying out a valid one.
std::unexpected<Failure> usage(std::string message) {
  return std::unexpected(Failure{fe::kUsage, std::move(message)});
}

// The -o options the mount answers itself, as other FUSE file systems do (libfuse's low-level
// layer knows none of them); the rest go to libfuse, one option each.
struct OwnOptions {
  // Empty means not given, which keeps an explicit uid=0 apart from the default that run fills in.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  mode_t umask = 0;
  bool nonempty = false;  // mount over a directory that holds files (hiding them)
  std::vector<std::string> rest;
};

// Each value may hold several options separated by commas, and a later uid, gid or umask replaces
// an earlier one. The first bad option ends the parse.
std::expected<OwnOptions, Failure> take_own_options(const std::vector<std::string>& values) {
  OwnOptions own;
  auto number = [](std::string_view text, int base,
                   unsigned long max) -> std::optional<unsigned long> {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be digits of the base: "12x" stops before the end, "" has no digits, and
    // "-1" is refused because from_chars takes no minus sign for an unsigned type.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
      return std::nullopt;
    return value;
  };
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view option = rest.substr(0, comma);
      // With "uid=1000,,ro" the passes see "uid=1000", then an empty option that is skipped, then
      // "ro"; without a comma the rest becomes empty and the loop ends.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (option.empty()) continue;
      const std::size_t equals = option.find('=');
      const std::string_view name = option.substr(0, equals);
      const std::string_view argument =
          equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
      if (name == "rw")
        return usage("-o rw: the mount is read-only, always (the archive is never written)");
      if (name == "uid" || name == "gid") {
        // The limit leaves out 4294967295, which is (uid_t)-1 and stands for "no id" in POSIX
        // calls.
        const auto id = number(argument, 10, std::numeric_limits<std::uint32_t>::max() - 1);
        if (!id) return usage(fmt::format("-o {}: '{}' is not a number", name, argument));
        (name == "uid" ? own.uid : own.gid) = static_cast<unsigned>(*id);
      } else if (name == "umask") {
        // Read as octal with or without a leading zero: "27" and "027" both give 027, while "28"
        // is refused.
        const auto mask = number(argument, 8, 0777);
        if (!mask)
          return usage(fmt::format("-o umask: '{}' is not an octal mask of 0 to 777", argument));
        own.umask = static_cast<mode_t>(*mask);
      } else if (option == "nonempty") {
        own.nonempty = true;
      } else {
        own.rest.emplace_back(option);
      }
    }
  }
  return own;
}

std::unexpected<Failure> dead_mount(const std::string& path) {
  return fail(fmt::format(
      "mount point {} is a dead mount: the program that served it is gone (transport endpoint "
      "is not connected); 'fusermount3 -u {}' mends it",
      path, path));
}

// The mount point must be an empty directory that nothing is mounted on: mounting over files
// would hide them, and over a mount would stack one file system on another.
std::expected<void, Failure> check_mount_point(const std::string& path, bool nonempty) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved first, because the calls that build the message may change errno.
    const int code = errno;
    if (code == ENOENT) return fail(fmt::format("mount point {} does not exist", path));
    // What a FUSE mount whose daemon was killed answers to everything.
    if (code == ENOTCONN) return dead_mount(path);
    return fail(fmt::format("cannot use mount point {}: {}", path, std::strerror(code)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("mount point {} is not a directory", path));
  char resolved[PATH_MAX];
  // is_mount_point wants an absolute path without links, hence realpath.
  if (::realpath(path.c_str(), resolved) != nullptr && detail::is_mount_point(resolved)) {
    // The kernel may answer stat from what it cached while the daemon lived; statfs always asks
    // the file system.
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0 && errno == ENOTCONN) return dead_mount(path);
    return fail(fmt::format(
        "mount point {} is already mounted; unmount it first ('fusermount3 -u {}' for a FUSE "
        "mount)",
        path, path));
  }
  // nonempty waives only the emptiness check; a path that is already a mount has been refused
  // above.
  if (nonempty) return {};
  std::error_code error;
  const bool empty = std::filesystem::is_empty(path, error);
  if (error) return fail(fmt::format("cannot read mount point {}: {}", path, error.message()));
  if (!empty)
    return fail(fmt::format(
        "mount point {} is not an empty directory (-o nonempty mounts over its files, hiding them)",
        path));
  return {};
}

// Where the lines about damaged files go: the --log file, else standard error in the
// foreground and the system log in the background (where standard error is /dev/null).
class LogSink {
 public:
  // Opening the log here lets a bad path fail before anything is mounted.
  static std::expected<std::shared_ptr<LogSink>, Failure> make(const std::string& path,
                                                               bool foreground) {
    auto sink = std::make_shared<LogSink>();
    if (!path.empty()) {
      sink->fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (sink->fd_ < 0)
        return fail(fmt::format("cannot open log {}: {}", path, std::strerror(errno)));
      sink->owned_ = true;
    } else if (foreground) {
      sink->fd_ = STDERR_FILENO;
    }
    return sink;
  }
  LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  ~LogSink() {
    // Standard error is borrowed, so only a descriptor opened by make is closed.
    if (owned_) ::close(fd_);
  }

  void write(const std::string& line) const {
    // A negative descriptor selects the system log. The line is passed as an argument, not as the
    // format, so a '%' in a file name is harmless.
    if (fd_ < 0) {
      ::syslog(LOG_ERR, "tarnwick-dat: %s", line.c_str());
      return;
    }
    const std::string text = "tarnwick-dat: " + line + "\n";
    // One write per line, so lines from several threads never interleave.
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A line that cannot be written is dropped: there is nowhere left to report it, and serving
      // goes on.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  // -1 stays when there is neither a log path nor a foreground run.
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace

std::expected<void, Failure> run(fe::OpenArchive archive, const MountOptions& options) {
  std::error_code error;
  const std::filesystem::path mount_point = std::filesystem::absolute(options.mount_point, error);
  if (error) return fail(fmt::format("mount point {}: {}", options.mount_point, error.message()));
  auto own = take_own_options(options.fuse_options);
  if (!own) return std::unexpected(own.error());
  // Checked before the log is opened, so a refused mount point leaves no new log file behind.
  if (auto checked = check_mount_point(mount_point.string(), own->nonempty); !checked)
    return checked;

  auto sink = LogSink::make(options.log, options.foreground);
  if (!sink) return std::unexpected(sink.error());

  detail::SessionOptions session;
  session.mount_point = mount_point.string();
  session.fsname = std::filesystem::absolute(archive.path, error).string();
  session.fuse_options = own->rest;
  session.foreground = options.foreground;
  session.uid = own->uid.value_or(::getuid());
  session.gid = own->gid.value_or(::getgid());
  // A umask of 027 turns 0555 into 0550 for directories and 0444 into 0440 for files.
  session.umask = own->umask;
  struct stat st {};
  // Asks the open descriptor, not the path, so the time belongs to the file being served. If it
  // fails, the time stays at zero, the epoch.
  if (::fstat(archive.file.get(), &st) == 0) session.time = st.st_mtim;

  // Only the database is moved out of the archive; its path and source are still read here. The
  // cache size is given in MiB, so 64 becomes 67108864 bytes.
  FileSystem file_system(std::move(archive.database), archive.path.string(),
                         FileSystem::Options{
                             .cache_bytes = options.cache_mib << 20,
                             .root_name = session.mount_point,
                             .log = [sink = *sink](const std::string& line) { sink->write(line); },
                             .archive_source = std::string(fe::to_string(archive.source)),
                         });
  // serve takes the file system by reference, so this local must live until it returns.
  return detail::serve(file_system, session);
}

}  // namespace tarnwick_dat::mount
