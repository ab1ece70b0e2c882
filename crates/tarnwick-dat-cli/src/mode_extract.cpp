// extract: the selected files (all without a selection) to DIR/<id>.bin, each written atomically;
// a damaged file is left out (or, with --keep-damaged, written as the reader gathers it) and the
// run goes on.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <tarnwick_dat/fe/read_ahead.hpp>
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

// Reads, decompresses and prepares `entry` into `file`. Nothing it does can be seen from outside
// (a prepared file has no name yet), so it runs ahead of the naming, on the read-ahead's thread.
void prepare(const OpenArchive& archive, const DatFileEntry& entry, const Options& options,
             int dir_fd, AheadFile& file) {
  file.read_error.reset();
  file.gather_error.reset();
  file.prepared = PreparedFile();
  auto read = read_checked(archive.database, entry, options.raw, file.content);
  if (!read) {
    file.read_error = std::move(read.error());
    // A shrunken archive ends the run; the caller says so.
    if (!options.keep_damaged || file.read_error->archive_changed()) return;
    auto gathered = unchecked_read(archive.database, entry, options.raw);
    if (!gathered) {
      file.gather_error = std::move(gathered.error());
      return;
    }
    file.content = std::move(*gathered);
  }
  file.prepared = PreparedFile::prepare(dir_fd, file.content);
}

// The files are read, decompressed and prepared on a second thread while the caller names them in
// order, so that the two halves of the work (the reading and a file's create and write; its link
// and close) run on two cores. The messages, the names and the stop at a repeating error all stay
// with the caller, in the files' order, and prepared files the caller never reaches vanish with
// their descriptors. Eight files at most ahead, handed over by twos.
using ReadAhead = OrderedReadAhead<AheadFile>;
constexpr ReadAhead::Bounds kAhead{.batches = 4, .batch_items = 2};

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
  ReadAhead ahead(entries->size(), kAhead,
                  [&](std::size_t index, AheadFile& file, ReadAhead::Room&) {
                    prepare(*archive, (*entries)[index], options, dir->get(), file);
                    return true;
                  });
  for (std::size_t i = 0; i < entries->size(); ++i) {
    progress.update(i);
    const DatFileEntry& entry = (*entries)[i];
    const std::string name = file_name(entry.id);
    const std::string shown = path_to_utf8(dir_path / name);

    AheadFile& file = *ahead.next();
    // Read ahead, the file may have been read before the archive changed. Read at its turn, as it
    // would have been without the read-ahead, it fails as that read would (and the run stops
    // there), or is read whole again.
    if (ahead.ahead() && archive->changed()) prepare(*archive, entry, options, dir->get(), file);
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
