// `tarnwick-dat mount`: the archive as a read-only FUSE file system, until it is unmounted.
//
// The tool parses the command line into MountOptions and hands over the archive it opened by the
// shared rules (tarnwick_dat/fe/archive.hpp), read with positioned reads (a mount lives long; an
// archive truncated under it fails the reads past its new end, and only those). The directory is
// loaded once, by that opening.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <tarnwick_dat/fe/archive.hpp>
#include <tarnwick_dat/fe/status.hpp>
#include <vector>

namespace tarnwick_dat::mount {

struct MountOptions {
  std::string mount_point;
  bool foreground = false;                // -f: serve in this process until unmounted
  std::vector<std::string> fuse_options;  // each -o value as given ("allow_other,ro")
  std::uint64_t cache_mib = 256;          // --cache-mib: decompressed content kept, in MiB
  std::string log;  // --log FILE; empty: standard error with -f, else the system log
};

// Checks the mount point, mounts and serves. In the foreground it returns once the file system is
// unmounted (fusermount3 -u, Ctrl-C, SIGTERM). In the background a daemon serves it and this
// returns as soon as the file system is mounted and answering, in the calling process only.
//
// Failures carry their status: kUsage for FUSE options libfuse refuses ("-o: libfuse does not
// know the option uid=1000"), kOutputFailed for a mount point that cannot be used (missing, not a
// directory, not empty, already mounted, a dead mount left by a killed daemon), a log that cannot
// be opened, or a mount that fails, with libfuse's reason, also when it fails after the start
// went to the background.
std::expected<void, fe::Failure> run(fe::OpenArchive archive, const MountOptions& options);

}  // namespace tarnwick_dat::mount
