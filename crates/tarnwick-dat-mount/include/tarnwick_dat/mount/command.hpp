// `tarnwick-dat mount`: registers the subcommand with the tool and runs it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tarnwick_dat::mount {

// Why a mount did not happen; the tool maps each kind to its exit status.
struct Failure {
  enum class Kind {
    Usage,       // a malformed option (a FUSE option libfuse refuses, a bad cache size)
    OpenFailed,  // the archive cannot be opened, or its header or directory cannot be read
    Mount,       // the mount point is not an empty directory, the log cannot be opened, or
                 // the mount itself fails
  };
  Kind kind;
  std::string message;  // one line, without the tool's name
};

class Command {
 public:
  // Adds the operand and options of `mount MOUNTPOINT [-f] [-o OPTIONS]... [--cache-mib N]
  // [--log FILE]` to the tool's `mount` subcommand. The object must outlive the parse. The
  // archive is always read with positioned reads (a mapping would turn an archive truncated
  // under the mount into SIGBUS), so the tool's --no-mmap changes nothing here.
  explicit Command(CLI::App* command);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Opens `archive`, checks the mount point and mounts. In the foreground it returns once the
  // file system is unmounted (`fusermount3 -u`, Ctrl-C, SIGTERM). In the background the calling
  // process exits with status 0 as soon as the mount is in place, and a daemon serves it.
  // `archive_source` is how the tool chose the archive, as `info --json` gives it.
  std::expected<void, Failure> run(const std::filesystem::path& archive,
                                   const std::string& archive_source = {}) const;

 private:
  CLI::App* command_ = nullptr;
  std::string mount_point_;
  bool foreground_ = false;
  std::vector<std::string> fuse_options_;
  std::uint64_t cache_mib_ = 256;
  std::string log_;
};

}  // namespace tarnwick_dat::mount
