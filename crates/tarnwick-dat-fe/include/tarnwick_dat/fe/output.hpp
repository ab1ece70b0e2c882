// Writing output files safely: every file is written under a temporary name in its directory and
// renamed over the final name only once it is complete, so a failure (no space, a read error, a
// signal) never leaves a partial or empty file under a final name. Nothing planted in the output
// directory is followed: a symbolic link, FIFO, device or directory under the final name is
// refused, and the file being read (the archive) is never replaced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/writer.hpp>
#include <utility>

namespace tarnwick_dat::fe {

// An owned file descriptor, closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  // Closes now, reporting the error that close() saw (a late write-back failure).
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

// Why an output could not be written. `message` names the file.
struct OutputError {
  enum class Kind {
    System,       // an operating-system error; `code` holds errno
    NotReplaced,  // something other than a regular file stands under the name
    IsArchive,    // the name is the archive being read
  };
  Kind kind = Kind::System;
  int code = 0;
  std::string message;

  // True when every further file written to the same place would fail the same way (no space,
  // a quota, a read-only file system, no permission): a batch stops at the first such error.
  bool repeats() const noexcept;
};

// A file's identity: device and inode (on Windows the volume's serial number and the file index).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of an open descriptor; nullopt when fstat fails.
std::optional<FileIdentity> identity_of(int fd);
// The identity of the file `path` names now (symbolic links followed); nullopt when it cannot be
// examined.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);
// The system's handle under a descriptor (the descriptor itself on POSIX), for the library's
// calls that take one (FileTarget, ArchiveLock).
NativeHandle native_handle(int fd) noexcept;

struct WriteOptions {
  // Leave a file that already stands under the name alone (tar's -k, `sample` without --force).
  bool keep_existing = false;
  // Never replace this file: the archive being read.
  std::optional<FileIdentity> protect;
};

enum class WriteResult {
  Written,  // the file now stands under its name
  Kept,     // `keep_existing` and something already stood there; nothing was written
};

// A file being written under a temporary name (".NAME.XXXXXX", mode 0644 less the umask) in a
// directory. Removed when destroyed unless committed.
class AtomicFile {
 public:
  // `shown` is how messages name the file (e.g. "out/13000000.bin"); NAME when empty.
  static std::expected<AtomicFile, OutputError> create(int dir_fd, const std::string& name,
                                                       const std::string& shown = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const noexcept { return file_.get(); }
  const std::string& temp_name() const noexcept { return temp_name_; }
  std::expected<void, OutputError> write(ByteView bytes);
  // Closes the file and renames it over NAME, after checking what stands there (see above).
  std::expected<WriteResult, OutputError> commit(const WriteOptions& options = {});
  // Removes the temporary file now.
  void discard() noexcept;

 private:
  AtomicFile(int dir_fd, std::string name, std::string shown, std::string temp_name, UniqueFd file);

  int dir_fd_ = -1;
  std::string name_;
  std::string shown_;
  std::string temp_name_;
  UniqueFd file_;
  bool pending_ = false;
  bool tracked_ = false;  // the file discard_pending_output() removes
};

// Writes all of `bytes` to `fd`, continuing short writes and retrying interrupted ones.
std::expected<void, std::string> write_all(int fd, ByteView bytes);

// Opens the output directory `dir`, creating it (and its parents) when missing.
std::expected<UniqueFd, OutputError> open_output_dir(const std::filesystem::path& dir);

// Whether anything stands under `name` (a single path component) in the directory `dir_fd`, a
// symbolic link included (not followed).
bool exists_at(int dir_fd, const std::string& name);

// A file's content written ahead into an unnamed file of a directory (O_TMPFILE), not yet
// visible under any name: `place` links it under its name, or, where that cannot be done (no
// unnamed files here, something already stands under the name, any failure), writes `bytes`
// the named way through an AtomicFile, with its checks, result and words. Preparing has no
// effect anyone can see and cannot fail, so it may run ahead of the placing, on another thread;
// a PreparedFile dropped unplaced (or a killed run) leaves nothing behind.
class PreparedFile {
 public:
  static PreparedFile prepare(int dir_fd, ByteView bytes);
  // `bytes` are the same bytes as prepared; `dir_fd` the same directory.
  std::expected<WriteResult, OutputError> place(int dir_fd, const std::string& name, ByteView bytes,
                                                const WriteOptions& options = {},
                                                const std::string& shown = {});

 private:
  UniqueFd file_;  // the unnamed file holding the bytes; none when they go the named way
};

// Writes `bytes` as the file `name` (a single path component) inside the directory `dir_fd`:
// a PreparedFile placed at once.
std::expected<WriteResult, OutputError> write_file_at(int dir_fd, const std::string& name,
                                                      ByteView bytes,
                                                      const WriteOptions& options = {},
                                                      const std::string& shown = {});
// The same for a path: its directory must exist; its last component is never followed.
std::expected<WriteResult, OutputError> write_file(const std::filesystem::path& path,
                                                   ByteView bytes,
                                                   const WriteOptions& options = {});

// Removes the temporary file of the AtomicFile created most recently and not yet committed or
// discarded, if any. Async-signal-safe: a fatal-signal handler calls it so that a killed run
// leaves no temporary file behind. (One file is tracked at a time; a program writing from
// several threads at once gets this clean-up for one of them.)
void discard_pending_output() noexcept;

}  // namespace tarnwick_dat::fe
