/*
 * Declares the mount command's options and carries it out. The run does what can fail early while
 * the caller's terminal and working directory are still in place: it opens the archive, checks the
 * mount point and opens the log. Only then does it build the file system and hand it to
 * detail::serve, which may move to the background. Lines about damaged files leave through a sink
 * that the file system's log callback shares.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <tarnwick_dat/cli/messages.hpp>
#include <tarnwick_dat/mount/command.hpp>
#include <tarnwick_dat/mount/filesystem.hpp>

#include "fuse_session.hpp"

namespace tarnwick_dat::mount {

namespace {

std::unexpected<Failure> fail(Failure::Kind kind, std::string message) {
  return std::unexpected(Failure{kind, std::move(message)});
}

// The mount point must be an empty directory: mounting over files would hide them.
std::expected<void, Failure> check_mount_point(const std::filesystem::path& path) {
  // The overloads taking an error code report through it instead of throwing, so that a failure
  // can become a Failure with its message.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status))
    return fail(Failure::Kind::Mount, fmt::format("mount point {} does not exist", path.string()));
  // Must come before is_empty, which for a regular file tells whether its size is 0: an empty file
  // would otherwise pass as an empty directory.
  if (!std::filesystem::is_directory(status))
    return fail(Failure::Kind::Mount,
                fmt::format("mount point {} is not a directory", path.string()));
  const bool empty = std::filesystem::is_empty(path, error);
  if (error)
    return fail(Failure::Kind::Mount,
                fmt::format("cannot read mount point {}: {}", path.string(), error.message()));
  if (!empty)
    return fail(Failure::Kind::Mount,
                fmt::format("mount point {} is not an empty directory", path.string()));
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
        return fail(Failure::Kind::Mount,
                    fmt::format("cannot open log {}: {}", path, std::strerror(errno)));
      // Set only once the open has succeeded, so the destructor closes this descriptor but leaves
      // standard error alone, and never closes -1.
      sink->owned_ = true;
    } else if (foreground) {
      sink->fd_ = STDERR_FILENO;
    }
    return sink;
  }
  // Public because make_shared constructs the object from outside the class.
  LogSink() = default;
  // A copy would close the same descriptor a second time.
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  ~LogSink() {
    if (owned_) ::close(fd_);
  }

  void write(const std::string& line) const {
    // No descriptor means the system log. The line goes in as an argument, not as the format,
    // because a path in it may contain a percent sign.
    if (fd_ < 0) {
      ::syslog(LOG_ERR, "tarnwick-dat: %s", line.c_str());
      return;
    }
    const std::string text = "tarnwick-dat: " + line + "\n";
    // One write per line, so lines from several threads never interleave.
    std::size_t done = 0;
    // A write may take only part of the text, so the loop goes on from done and retries when a
    // signal interrupts. Any other failure drops the rest of the line, as there is nowhere left to
    // report it.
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

Command::Command(CLI::App* command) : command_(command) {
  command_->add_option("MOUNTPOINT", mount_point_, "An empty directory")->required();
  command_->add_flag("-f,--foreground", foreground_,
                     "Stay in the foreground until unmounted (Ctrl-C unmounts); report damaged "
                     "files on standard error");
  // One value per -o: otherwise a list option would go on collecting, and in "-o allow_other /mnt"
  // it would swallow the mount point.
  command_
      ->add_option("-o", fuse_options_,
                   "FUSE mount options, comma-separated (e.g. allow_other); may be repeated")
      ->allow_extra_args(false);
  command_
      ->add_option("--cache-mib", cache_mib_,
                   "Keep at most N MiB of decompressed content (least recently used goes first)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 20))
      ->capture_default_str();
  command_->add_option("--log", log_,
                       "Append the lines about damaged files to FILE (default: standard error "
                       "with -f, else the system log)");
}

std::expected<void, Failure> Command::run(const std::filesystem::path& archive,
                                          const std::string& archive_source) const {
  // Positioned reads: a mapping would turn an archive truncated under the mount into SIGBUS.
  auto database = DatDatabase::open(archive, OpenOptions{.memory_map = false});
  if (!database)
    return fail(
        Failure::Kind::OpenFailed,
        fmt::format("cannot open archive {}: {}", archive.string(), cli::reason(database.error())));
  std::error_code error;
  // Made absolute now, because the background process changes its directory to the root.
  const std::filesystem::path mount_point = std::filesystem::absolute(mount_point_, error);
  if (error)
    return fail(Failure::Kind::Mount,
                fmt::format("mount point {}: {}", mount_point_, error.message()));
  if (auto checked = check_mount_point(mount_point); !checked) return checked;

  // Opened before serve forks, so a relative log path is resolved in the caller's directory and a
  // failure to open it still reaches the caller.
  auto sink = LogSink::make(log_, foreground_);
  if (!sink) return std::unexpected(sink.error());

  detail::SessionOptions session;
  session.mount_point = mount_point.string();
  session.fsname = std::filesystem::absolute(archive, error).string();
  session.fuse_options = fuse_options_;
  session.foreground = foreground_;
  session.uid = ::getuid();
  session.gid = ::getgid();
  struct stat st {};
  if (::stat(archive.c_str(), &st) == 0) session.time = st.st_mtim;

  // The callback holds its own share of the sink, which keeps the log open for as long as the file
  // system can write to it. The shift turns MiB into bytes: 64 becomes 67108864, and the largest
  // value allowed, 2^20, becomes 2^40, which needs 64 bits.
  FileSystem file_system(std::move(*database), archive.string(),
                         FileSystem::Options{
                             .cache_bytes = cache_mib_ << 20,
                             .root_name = session.mount_point,
                             .log = [sink = *sink](const std::string& line) { sink->write(line); },
                             .archive_source = archive_source,
                         });
  // In the background this returns in both processes: in the caller once the mount answers or has
  // failed, in the daemon once serving ends.
  return detail::serve(file_system, session);
}

}  // namespace tarnwick_dat::mount
