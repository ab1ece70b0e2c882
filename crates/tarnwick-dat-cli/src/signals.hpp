// Fatal signals end the tool in its own words, never half-way through an output file.
//
// The archive is memory-mapped by default; if another process shrinks it while it is being read,
// the library fails the read that meets a page that is gone (ArchiveChanged) and the tool ends
// with "the archive changed while it was being read" and status 10, removing the output file in
// progress. A SIGBUS the library does not catch reaches the handler here, which does the same
// from inside the signal (as JSON with --json). With --no-mmap the archive is read with
// positioned reads instead; a read that then comes up short is recognised by the archive's
// changed size and ends the same way.
//
// SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the file in progress, then end the tool as the
// signal would. A file-size limit makes a write fail (EFBIG) instead of killing the process.
#pragma once

namespace tarnwick_dat::cli {

void install_signal_handlers(bool json);

}  // namespace tarnwick_dat::cli
