// mount MOUNTPOINT: the archive as a read-only file system, until unmounted. The mount crate does
// the work; the command line was parsed into options.mount.
#include <signal.h>

#include "tool.hpp"

namespace tarnwick_dat::cli {

#ifdef _WIN32
Outcome run_mount(Context&) {
  return fail(kOutputFailed,
              "mount is not available on Windows: it needs FUSE; use ls, cat and extract instead");
}
#else
Outcome run_mount(Context& context) {
  // The archive is chosen and refused by the same rules as for every command, and read with
  // positioned reads: a mount lives long, and an archive truncated under it then fails the reads
  // past its new end with the end-of-data error, without a mapping torn for the rest of the mount.
  // (Built in place: a named request copied into the call sets off a false maybe-uninitialized
  // warning in GCC 12 at -O2.)
  auto archive =
      open_archive(context.options, ArchiveRequest{.path = std::nullopt, .memory_map = false});
  if (!archive) return std::unexpected(archive.error());
  // libfuse takes SIGINT, SIGTERM and SIGHUP over only where they have no handler: there they
  // unmount, and the outputs the other commands guard do not exist.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal_number, SIG_DFL);
  auto mounted = mount::run(std::move(*archive), context.options.mount);
  if (!mounted) return std::unexpected(std::move(mounted.error()));
  return kOk;
}
#endif

}  // namespace tarnwick_dat::cli
