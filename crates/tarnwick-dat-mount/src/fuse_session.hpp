// The libfuse side of the mount: the low-level operations over a FileSystem, and the session.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <expected>
#include <string>
#include <tarnwick_dat/fe/status.hpp>
#include <tarnwick_dat/mount/filesystem.hpp>
#include <vector>

namespace tarnwick_dat::mount::detail {

struct SessionOptions {
  std::string mount_point;
  std::string fsname;  // shown by mount(8) and /proc/mounts: the archive path
  std::vector<std::string> fuse_options;
  bool foreground = false;
  timespec time{};  // every inode's times: the archive file's modification time
  uid_t uid = 0;    // every inode's owner and group
  gid_t gid = 0;
  mode_t umask = 0;  // taken from every inode's mode (0555 for directories, 0444 for files)
};

// Mounts `file_system` read-only and serves it with several threads until it is unmounted or a
// SIGINT, SIGTERM or SIGHUP arrives. Without `foreground` the process forks after mounting: the
// child, detached from the terminal, serves; the calling process returns once the file system
// answers through the kernel, or with the daemon's reason (libfuse's words) when it failed first,
// leaving nothing mounted.
std::expected<void, fe::Failure> serve(FileSystem& file_system, const SessionOptions& options);

// Whether something is mounted at `path` (absolute, without links), as /proc/self/mountinfo says.
bool is_mount_point(const std::string& path);

}  // namespace tarnwick_dat::mount::detail
