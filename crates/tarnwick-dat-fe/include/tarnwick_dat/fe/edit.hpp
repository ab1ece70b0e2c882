// What every front end that writes archives shares: which files go in (names as `extract` writes
// them, regular files only, each under 4 GiB), and a failed write in words with its status.
//
// Inputs are refused before anything is written: a name that is not an id (usage), two files for
// one id (usage), a symbolic link, FIFO, device or directory (usage: not followed, not read), a
// file over 4 GiB (kEditFailed). The writer's own refusals map onto the status table: another
// holder of the lock is kArchiveBusy, an archive it will not change is kOpenFailed, a system
// error (no space, no permission, a read-only file system) or a result past 4 GiB is
// kEditFailed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/fe/status.hpp>
#include <tarnwick_dat/writer.hpp>
#include <vector>

namespace tarnwick_dat::fe {

// The id a file name stands for: exactly 8 hex digits (any case) and ".bin", as `extract` names
// files. The error names the file.
std::expected<std::uint32_t, Failure> id_of_file_name(const std::filesystem::path& path);

// An input file, checked (a regular file, not a link, at most 4 GiB) but not read yet.
struct InputFile {
  std::filesystem::path path;
  std::uint32_t id = 0;
  std::uint64_t size = 0;
};

// Checks each path as an input (see above) and that no two stand for one id; in the order given.
std::expected<std::vector<InputFile>, Failure> check_inputs(
    const std::vector<std::filesystem::path>& paths);

// Reads an input whole, refusing it if it is no longer the regular file it was.
std::expected<Bytes, Failure> read_input(const InputFile& input);

// A writer's failure with its status and words; `what` says what was being written ("the
// archive", "repacked.dat").
Failure write_failure(const WriteError& error);

// Lock options for an edit: wait or not; `on_wait` gets the line to show once before waiting
// ("waiting for pid 4711 (tarnwick-dat mount /mnt) to release portal.dat").
LockOptions edit_lock_options(bool wait, const std::filesystem::path& archive,
                              std::function<void(const std::string&)> on_wait);

}  // namespace tarnwick_dat::fe

namespace tarnwick_dat::fe {

// A block size for a new archive: a decimal number of bytes, kMinBlockSize to kMaxBlockSize.
std::expected<std::uint32_t, Failure> parse_block_size(std::string_view text);

}  // namespace tarnwick_dat::fe
