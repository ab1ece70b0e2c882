// The exit statuses every front end shares, with their meanings, and a failure that carries one.
//
// The table is the one place that says what each status means: the tool's help prints it and the
// README's table says the same (a test compares the two).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tarnwick_dat::fe {

// One per class of failure.
enum Status : int {
  kOk = 0,
  kCheckFailed = 1,      // verify found a problem; survey decoded no Region; diff: they differ
  kUsage = 2,            // bad command line
  kNoArchive = 3,        // no archive, or the one named is not a readable regular file
  kOpenFailed = 4,       // the archive's header or directory cannot be read
  kNotFound = 5,         // a requested id is not in the archive; a selection matches nothing
  kDamaged = 6,          // a file is damaged: its chain cannot be read or fails a check
  kDecodeFailed = 7,     // a Region does not decode
  kOutputFailed = 8,     // an output cannot be written, or a mount cannot be made
  kInternal = 9,         // an unexpected internal error (out of memory, ...)
  kArchiveChanged = 10,  // the archive changed (shrank) while it was being read
  kArchiveBusy = 11,     // another process holds the archive's lock (an edit, or readers)
  kEditFailed = 12,      // the archive cannot be changed (it is left as it was), or 4 GiB passed
};

struct StatusMeaning {
  Status status;
  std::string_view meaning;  // plain text, one sentence without a full stop
};

inline constexpr std::array<StatusMeaning, 13> kExitStatuses = {{
    {kOk, "success"},
    {kCheckFailed, "verify found a problem, survey decoded no Region, or diff found a difference"},
    {kUsage,
     "bad command line: unknown command or option, an option given twice, a malformed or empty "
     "id, range or type, not a Region id; an input to write whose name is not an id, two inputs "
     "for one id, an input that is a link, FIFO, device or directory"},
    {kNoArchive,
     "no archive: the one named (by -a or TARNWICK_PORTAL_DAT) is empty, missing, a directory, a "
     "pipe or unreadable; or none given and none discovered"},
    {kOpenFailed,
     "the archive's header or directory cannot be read (not a portal archive, a damaged "
     "directory)"},
    {kNotFound, "a requested id is not in the archive, or a selection matches nothing"},
    {kDamaged,
     "a file is damaged: its block chain or its compressed stream fails a check (for diff: a "
     "file of either archive)"},
    {kDecodeFailed, "a Region record does not decode"},
    {kOutputFailed,
     "standard output or an output file cannot be written (including an output that is the "
     "archive, or that is a link); for mount: the mount point cannot be used or the mount "
     "failed"},
    {kInternal, "internal error (out of memory, ...)"},
    {kArchiveChanged, "the archive changed (shrank) while it was being read"},
    {kArchiveBusy,
     "the archive is in use: another process is editing it, or reading it while an edit was "
     "asked for (the message names it; --wait waits)"},
    {kEditFailed,
     "the archive cannot be changed in place (no permission, no space left, a read-only file "
     "system) and is left as it was; or a file is over 4 GiB or an archive would pass 4 GiB, "
     "refused before anything is written"},
}};

// "Exit status:" and the table, one status a line, meanings wrapped at `width` columns.
std::string exit_status_help(std::size_t width = 100);

// The message every front end gives when a read failed because the archive shrank.
inline constexpr std::string_view kArchiveChangedMessage =
    "the archive changed while it was being read";

// Why something did not work, for people, with the status a front end exits with.
struct Failure {
  Failure(int status_, std::string message_, std::string debug_ = {})
      : status(status_), message(std::move(message_)), debug(std::move(debug_)) {}

  int status = kInternal;
  std::string message;  // one line; empty when it has been reported already
  std::string debug;    // the library's debug form, shown on request (--debug)
};

}  // namespace tarnwick_dat::fe
