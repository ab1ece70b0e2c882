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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/fe/output.hpp>
#include <tarnwick_dat/fe/status.hpp>
#include <tarnwick_dat/writer.hpp>
#include <vector>

namespace tarnwick_dat::fe {

// The id a file name stands for: exactly 8 hex digits (any case) and ".bin", as `extract` names
// files. The error names the file.
std::expected<std::uint32_t, Failure> id_of_file_name(const std::filesystem::path& path);

// An input file, checked (a regular file, not a link, at most 4 GiB) but not read yet. `path` is
// the file as given, or, for an entry of a listed directory (`listed_in`, the caller's, alive
// while the input is), its name there: a name is held in place, where a whole path costs two
// allocations and a few hundred bytes per file, 200,000 times over for a tree. whole_path() is
// what messages show. With `dir` (a descriptor of the directory that holds every input, the
// caller's, open while the inputs are), the file is looked at and opened by its name relative to
// it, one lookup instead of one per component of its path, as a directory's entries are read.
// Windows opens by the whole path and ignores `dir`.
struct InputFile {
  std::filesystem::path path;
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  int dir = -1;
  const std::filesystem::path* listed_in = nullptr;

  std::filesystem::path whole_path() const { return joined(listed_in, path); }

  // `path` within the directory `listed_in`, or as it is when there is none.
  static std::filesystem::path joined(const std::filesystem::path* listed_in,
                                      const std::filesystem::path& path) {
    return listed_in ? *listed_in / path : path;
  }
};

// A descriptor of the directory `dir` for InputFile::dir; none (-1) on Windows or when it cannot
// be opened (the inputs are then opened by whole path, and any error shows there).
UniqueFd open_input_dir(const std::filesystem::path& dir);

// Checks each path as an input (see above) and that no two stand for one id; in the order given.
// With `dir` >= 0, every path is a name in that directory; with `listed_in`, every path is the
// name of an entry of that directory as listed, and messages show it within it (see InputFile).
// The paths move into the inputs (a caller with many moves them in).
std::expected<std::vector<InputFile>, Failure> check_inputs(
    std::vector<std::filesystem::path> paths, int dir = -1,
    const std::filesystem::path* listed_in = nullptr);

// Puts checked inputs (distinct ids) in id order: sorted as keys, each id over its index, then
// each input moved once, where a sort of the inputs themselves moves each path many times.
void sort_inputs_by_id(std::vector<InputFile>& inputs);

// Reads an input whole, refusing it if it is no longer the regular file it was; the second form
// reads into `into` (resized to the file's length), whose memory a caller reading file after file
// reuses.
std::expected<Bytes, Failure> read_input(const InputFile& input);
std::expected<void, Failure> read_input(const InputFile& input, Bytes& into);

// Reads inputs in their order on a second thread, ahead of the caller that writes them, so that
// reading (and packing) one file and writing the one before it share the two cores: an
// OrderedReadAhead (read_ahead.hpp) whose item is one input read into its batch's bytes. Files
// go over in batches of about kBatchBytes (a file larger than that is a batch of its own), at
// most kBatches out at once: the memory is bounded, and a hand-over costs a wake-up per batch,
// not per file. `pack` (optional, called on the reading thread) gives the form to store
// instead of the bytes read (the LRS stream), or nothing to store them as read. The results
// are those of read_input one after another: the inputs before the first that fails, in
// order, then its failure, and nothing read after it. An exception on the reading thread is
// thrown again from next(). The destructor stops the reading and waits for it.
class InputReadAhead {
 public:
  using Pack = std::function<std::optional<Bytes>(const InputFile& input, ByteView content)>;
  struct Item {
    const InputFile* input = nullptr;
    ByteView bytes;  // valid until the next call of next()
    bool packed = false;
  };
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  static constexpr std::size_t kBatches = 4;

  // `inputs` must outlive the reader.
  explicit InputReadAhead(std::span<const InputFile> inputs, Pack pack = {});
  InputReadAhead(const InputReadAhead&) = delete;
  InputReadAhead& operator=(const InputReadAhead&) = delete;
  ~InputReadAhead();

  // The next input in order, nullopt after the last; a failure ends the inputs.
  std::expected<std::optional<Item>, Failure> next();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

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

// A new archive made like an existing one, the model (`create --like`, Python's create(like=)),
// so that extract, create and diff give 0: extract writes file contents only, and the rest comes
// from the model. Without a model, a plain new archive.
struct CreateLike {
  const DatDatabase* model = nullptr;

  // The options: the block size given, else the model's (unless the writer does not make blocks
  // of that size: under kMinBlockSize or over kMaxBlockSize), else kDefaultBlockSize; the
  // model's header words (magic, dataset, versions, version string: diff compares them), but not
  // the LRU words, which point at the model's blocks; flushed before it is renamed into place.
  CreateOptions options(std::optional<std::uint32_t> block_size) const;
  // The entry words of file `id` (its id set): for an id the model holds, its timestamp, version
  // and flag bits other than compression (diff -v lists them as "entry words"), and `compress`
  // becomes true where the model stores the file compressed; 0 words otherwise.
  DatFileEntry words(std::uint32_t id, bool& compress) const;
};

}  // namespace tarnwick_dat::fe
