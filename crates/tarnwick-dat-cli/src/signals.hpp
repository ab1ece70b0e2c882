// Fatal signals end the tool in its own words, never half-way through an output file.
//
// The archive is memory-mapped by default; if another process shrinks it while it is being read,
// the kernel raises SIGBUS on the next access to a page that is gone. The handler removes the
// output file being written (it is still under its temporary name), prints "the archive changed
// while it was being read" (as JSON with --json) and exits with status 10. With --no-mmap the
// archive is read with positioned reads instead; a read that then comes up short is recognised by
// the archive's changed size and ends the same way, without a signal.
//
// SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the file in progress, then end the tool as the
// signal would. A file-size limit makes a write fail (EFBIG) instead of killing the process.
#pragma once

namespace tarnwick_dat::cli {

void install_signal_handlers(bool json);

}  // namespace tarnwick_dat::cli
