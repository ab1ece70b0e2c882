#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <tarnwick_dat/mount/filesystem.hpp>
#include <tarnwick_dat/mount/mount.hpp>

#include "fuse_session.hpp"

namespace tarnwick_dat::mount {

namespace {

using fe::Failure;

std::unexpected<Failure> fail(std::string message) {
  return std::unexpected(Failure{fe::kOutputFailed, std::move(message)});
}

std::unexpected<Failure> dead_mount(const std::string& path) {
  return fail(fmt::format(
      "mount point {} is a dead mount: the program that served it is gone (transport endpoint "
      "is not connected); 'fusermount3 -u {}' mends it",
      path, path));
}

// The mount point must be an empty directory that nothing is mounted on: mounting over files
// would hide them, and over a mount would stack one file system on another.
std::expected<void, Failure> check_mount_point(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT) return fail(fmt::format("mount point {} does not exist", path));
    // What a FUSE mount whose daemon was killed answers to everything.
    if (code == ENOTCONN) return dead_mount(path);
    return fail(fmt::format("cannot use mount point {}: {}", path, std::strerror(code)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("mount point {} is not a directory", path));
  char resolved[PATH_MAX];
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
  std::error_code error;
  const bool empty = std::filesystem::is_empty(path, error);
  if (error) return fail(fmt::format("cannot read mount point {}: {}", path, error.message()));
  if (!empty) return fail(fmt::format("mount point {} is not an empty directory", path));
  return {};
}

// Where the lines about damaged files go: the --log file, else standard error in the
// foreground and the system log in the background (where standard error is /dev/null).
class LogSink {
 public:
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
    if (owned_) ::close(fd_);
  }

  void write(const std::string& line) const {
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
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace

std::expected<void, Failure> run(fe::OpenArchive archive, const MountOptions& options) {
  std::error_code error;
  const std::filesystem::path mount_point = std::filesystem::absolute(options.mount_point, error);
  if (error) return fail(fmt::format("mount point {}: {}", options.mount_point, error.message()));
  if (auto checked = check_mount_point(mount_point.string()); !checked) return checked;

  auto sink = LogSink::make(options.log, options.foreground);
  if (!sink) return std::unexpected(sink.error());

  detail::SessionOptions session;
  session.mount_point = mount_point.string();
  session.fsname = std::filesystem::absolute(archive.path, error).string();
  session.fuse_options = options.fuse_options;
  session.foreground = options.foreground;
  session.uid = ::getuid();
  session.gid = ::getgid();
  struct stat st {};
  if (::fstat(archive.file.get(), &st) == 0) session.time = st.st_mtim;

  FileSystem file_system(std::move(archive.database), archive.path.string(),
                         FileSystem::Options{
                             .cache_bytes = options.cache_mib << 20,
                             .root_name = session.mount_point,
                             .log = [sink = *sink](const std::string& line) { sink->write(line); },
                             .archive_source = std::string(fe::to_string(archive.source)),
                         });
  return detail::serve(file_system, session);
}

}  // namespace tarnwick_dat::mount
