// extract: the selected files (all without a selection) to DIR/<id>.bin, each written atomically;
// a damaged file is left out (or, with --keep-damaged, written as the reader gathers it) and the
// run goes on.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "progress.hpp"
#include "tool.hpp"

namespace tarnwick_dat::cli {

namespace {

// What the reader gathers without the checks (for --keep-damaged).
std::expected<Bytes, DatError> unchecked_read(const DatDatabase& database,
                                              const DatFileEntry& entry, bool raw) {
  if (raw) return database.read_file_data(entry.offset, entry.size);
  return database.get_file(entry.id);
}

// One file read ahead of the writing: what the checked read said, the content to write (checked,
// or with --keep-damaged as gathered), and that content already in an unnamed file of the output
// directory, waiting for its name.
struct AheadFile {
  std::optional<DatError> read_error;    // the checked read failed
  std::optional<DatError> gather_error;  // --keep-damaged, and nothing could be gathered either
  Bytes content;
  PreparedFile prepared;
};

// Reads, decompresses and prepares the files on a second thread while the caller names them in
// order, so that the two halves of the work (the reading and a file's create and write; its link
// and close) run on two cores. Nothing the reading side does can be seen from outside: the
// messages, the names and the stop at a repeating error all stay with the caller, in the files'
// order, and prepared files the caller never reaches vanish with their descriptors.
//
// A small ring of slots, each reused (a list allocates only for a file larger than any before it
// in that slot). Each side sleeps only when it must, and is woken only when the other has got
// well ahead (half the ring free, a batch ready), not for every file.
class ReadAhead {
 public:
  ReadAhead(const OpenArchive& archive, const std::vector<DatFileEntry>& entries,
            const Options& options, int dir_fd)
      : archive_(archive),
        entries_(entries),
        raw_(options.raw),
        keep_damaged_(options.keep_damaged),
        dir_fd_(dir_fd),
        slots_(std::min(kSlots, entries.size())) {
    if (entries.size() < 2) return;
    try {
      reader_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No second thread to be had: each file is read when its turn comes.
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    if (!reader_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    reader_wake_.notify_one();
    reader_.join();
  }

  // The file `index` (files are taken in order, each once); the files before it are done with.
  AheadFile& take(std::size_t index) {
    AheadFile& slot = slots_[index % slots_.size()];
    if (!reader_.joinable()) {
      fill(slot, entries_[index]);
      return slot;
    }
    std::unique_lock lock(mutex_);
    taken_ = index;
    if (reader_waiting_ && produced_ - taken_ <= slots_.size() / 2) reader_wake_.notify_one();
    while (produced_ <= index && !failure_) {
      taker_waiting_ = true;
      taker_wake_.wait(lock);
    }
    taker_waiting_ = false;
    if (produced_ <= index) std::rethrow_exception(failure_);
    lock.unlock();
    // Read ahead, the file may have been read before the archive changed. Read at its turn, as
    // it would have been without the read-ahead, it fails as that read would (and the run stops
    // there), or is read whole again.
    if (archive_.changed()) fill(slot, entries_[index]);
    return slot;
  }

 private:
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kBatch = 2;

  void fill(AheadFile& slot, const DatFileEntry& entry) {
    slot.read_error.reset();
    slot.gather_error.reset();
    slot.prepared = PreparedFile();
    auto read = read_checked(archive_.database, entry, raw_, slot.content);
    if (!read) {
      slot.read_error = std::move(read.error());
      // A shrunken archive ends the run; the caller says so.
      if (!keep_damaged_ || slot.read_error->archive_changed()) return;
      auto gathered = unchecked_read(archive_.database, entry, raw_);
      if (!gathered) {
        slot.gather_error = std::move(gathered.error());
        return;
      }
      slot.content = std::move(*gathered);
    }
    slot.prepared = PreparedFile::prepare(dir_fd_, slot.content);
  }

  void run() {
    try {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        {
          std::unique_lock lock(mutex_);
          while (i - taken_ >= slots_.size() && !stop_) {
            reader_waiting_ = true;
            reader_wake_.wait(lock);
          }
          reader_waiting_ = false;
          if (stop_) return;
        }
        fill(slots_[i % slots_.size()], entries_[i]);
        std::lock_guard lock(mutex_);
        produced_ = i + 1;
        const std::size_t ready = produced_ - taken_;
        if (taker_waiting_ &&
            (ready >= kBatch || ready >= slots_.size() || produced_ == entries_.size()))
          taker_wake_.notify_one();
      }
    } catch (...) {
      // An exception (no memory) ends the run on the caller's side, as if thrown there.
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      taker_wake_.notify_one();
    }
  }

  const OpenArchive& archive_;
  const std::vector<DatFileEntry>& entries_;
  const bool raw_;
  const bool keep_damaged_;
  const int dir_fd_;
  std::vector<AheadFile> slots_;
  std::thread reader_;

  std::mutex mutex_;
  std::condition_variable reader_wake_;
  std::condition_variable taker_wake_;
  std::size_t produced_ = 0;  // files filled
  std::size_t taken_ = 0;     // the file the caller has last taken; the ones before are free
  bool reader_waiting_ = false;
  bool taker_waiting_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
};

}  // namespace

Outcome run_extract(Context& context) {
  const Options& options = context.options;
  // An empty -C (an unset shell variable) is a mistake, not the current directory.
  if (!options.directory.empty() && options.directory.front().empty())
    return fail(kUsage, "-C/--directory: the path is empty");
  auto selection = parse_selection(options);
  if (!selection) {
    if (options.directory.empty() && options.operands.size() == 1 &&
        !parse_range(options.operands.front()))
      selection.error().message += " (the output directory is given with -C DIR)";
    return std::unexpected(selection.error());
  }
  auto archive = open_archive(options);
  if (!archive) return std::unexpected(archive.error());
  int status = kOk;
  auto entries = select(*archive, *selection, context, status);
  if (!entries) return std::unexpected(entries.error());
  const std::filesystem::path dir_path =
      options.directory.empty() ? "." : path_from_utf8(options.directory[0]);
  auto dir = open_output_dir(dir_path);
  if (!dir) return fail(kOutputFailed, dir.error().message);

  ProgressBar progress(entries->size(),
                       !options.quiet && !options.verbose && !options.json && is_console(stderr));
  std::size_t written = 0;
  std::size_t kept = 0;
  std::size_t damaged = 0;
  std::size_t unwritten = 0;
  auto report = [&](const Failure& failure) {
    progress.clear();
    context.reporter.error(failure);
    if (status == kOk) status = failure.status;
  };
  const WriteOptions write_options{.keep_existing = options.keep_old, .protect = archive->identity};
  ReadAhead ahead(*archive, *entries, options, dir->get());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    progress.update(i);
    const DatFileEntry& entry = (*entries)[i];
    const std::string name = file_name(entry.id);
    const std::string shown = path_to_utf8(dir_path / name);

    AheadFile& file = ahead.take(i);
    if (file.read_error) {
      Failure failure = read_failure(*archive, entry.id, *file.read_error);
      if (failure.status == kArchiveChanged) {
        progress.clear();
        return std::unexpected(std::move(failure));
      }
      ++damaged;
      if (!options.keep_damaged) {
        failure.message += "; not extracted";
        report(failure);
        continue;
      }
      if (file.gather_error) {
        failure.message += "; not extracted (nothing could be read)";
        report(failure);
        continue;
      }
      failure.message += "; extracted as read (--keep-damaged)";
      report(failure);
    }

    auto done = file.prepared.place(dir->get(), name, file.content, write_options, shown);
    if (!done) {
      ++unwritten;
      // No space, no permission, a read-only file system: every further file would fail the
      // same way, so one message ends the run.
      if (done.error().repeats()) {
        progress.clear();
        return fail(kOutputFailed,
                    fmt::format("{}; stopped, {} of {} files not extracted", done.error().message,
                                entries->size() - written - kept, entries->size()));
      }
      report({kOutputFailed, done.error().message});
      continue;
    }
    if (*done == WriteResult::Kept) {
      ++kept;
      if (options.verbose) {
        if (auto printed = write_stdout(shown + " (kept: already there)\n"); !printed)
          return printed;
        std::fflush(stdout);
      }
      continue;
    }
    ++written;
    if (options.verbose) {
      if (auto printed = write_stdout(shown + "\n"); !printed) return printed;
      if (std::fflush(stdout) != 0) return fail(kOutputFailed, "cannot write to standard output");
    }
  }
  progress.update(entries->size());
  progress.clear();

  std::string summary = fmt::format("extracted {} of {} files to {}", written, entries->size(),
                                    path_to_utf8(dir_path));
  if (kept) summary += fmt::format(", {} kept", kept);
  if (damaged) summary += fmt::format(", {} damaged", damaged);
  if (unwritten) summary += fmt::format(", {} not written", unwritten);
  context.reporter.note(summary);
  if (status != kOk) return fail(status, "");
  return kOk;
}

}  // namespace tarnwick_dat::cli
