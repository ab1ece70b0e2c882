// repack [-o OUT]: the archive rewritten compactly (each chain contiguous, no free blocks) into
// OUT, or over itself by temporary name and rename while the edit lock is held.
// repack --salvage -o OUT: every file of a damaged archive that reads whole (found by the
// checker's directory walk, which goes on past damage the reader stops at) into OUT; the lost
// ids are listed, and the status is 6 when any was lost.
#include <fmt/format.h>

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <tarnwick_dat/check.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/lrs.hpp>

#include "tool.hpp"

namespace tarnwick_dat::cli {

namespace {

// A stored file to copy: the entry's words and its stored bytes.
struct Stored {
  DatFileEntry entry;
  Bytes bytes;
};

// Writes `files` (in id order) as a new archive at `out` with the header words of `header`.
// `replacing` is the archive itself when it is written over; else an existing OUT is refused
// without --force and the archive is never written over through OUT.
Outcome write_new_archive(const Context& context, const std::filesystem::path& out,
                          const DatHeader& header, const std::vector<Stored>& files, bool replacing,
                          const std::optional<FileIdentity>& archive) {
  const Options& options = context.options;
  const std::uint32_t block_size =
      header.block_size >= kMinBlockSize && header.block_size <= kMaxBlockSize ? header.block_size
                                                                               : kDefaultBlockSize;
  std::vector<std::uint64_t> sizes;
  for (const Stored& file : files) sizes.push_back(file.bytes.size());
  if (const std::uint64_t bound = archive_size_bound(block_size, sizes); bound > kMaxArchiveSize)
    return fail(kEditFailed, fmt::format("the repacked archive could take up to {} bytes; 32-bit "
                                         "offsets reach 4 GiB",
                                         bound));

  const std::filesystem::path parent = out.parent_path().empty() ? "." : out.parent_path();
  auto dir = open_output_dir(parent);
  if (!dir) return fail(kOutputFailed, dir.error().message);
  const std::string name = path_to_utf8(out.filename());
  const std::string shown = path_to_utf8(out);
  const bool exists = exists_at(dir->get(), name);
  if (!replacing && !options.force && exists)
    return fail(kOutputFailed, fmt::format("{} already exists; pass --force to replace it", shown));
  auto file = AtomicFile::create(dir->get(), name, shown);
  // Over the archive itself this is an edit that could not be made (as a failure to write the
  // copy below is), not an output of its own.
  if (!file)
    return fail(replacing ? kEditFailed : kOutputFailed,
                file.error().message + (replacing ? " (the archive is left as it was)" : ""));
#ifndef _WIN32
  // The archive replaced keeps its permissions (Windows has no mode bits to keep).
  struct stat st {};
  if (replacing && ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    (void)::fchmod(file->fd(), st.st_mode & 07777);
#endif
  FileTarget target(native_handle(file->fd()));
  CreateOptions create{.block_size = block_size, .header = header, .sync = true};
  auto creator = ArchiveCreator::start(target, create);
  auto failed = [&](const WriteError& error) {
    Failure failure = write_failure(error);
    if (error.kind == WriteError::Kind::Io)
      failure.status = replacing ? kEditFailed : kOutputFailed;
    failure.message = fmt::format("cannot write {}: {}{}", shown, failure.message,
                                  replacing ? " (the archive is left as it was)" : "");
    return std::unexpected(failure);
  };
  if (!creator) return failed(creator.error());
  for (const Stored& stored : files) {
    if (auto added = creator->add(stored.entry, stored.bytes); !added) return failed(added.error());
  }
  auto summary = creator->finish();
  if (!summary) return failed(summary.error());
  auto committed = file->commit(WriteOptions{.keep_existing = !replacing && !options.force,
                                             .protect = replacing ? std::nullopt : archive});
  if (!committed) {
#ifdef _WIN32
    // Where Windows has no rename that replaces an open file (before Windows 10 1709, on FAT,
    // under Wine), the archive cannot be replaced while this edit holds it open for its lock, and
    // letting go of the lock first would let another edit in between.
    if (replacing && committed.error().code == EACCES)
      return fail(kEditFailed,
                  fmt::format("cannot put the repacked archive in place of {}: this system will "
                              "not replace a file that is open, and the edit holds the archive "
                              "open for its lock; the archive is left as it was (repack -o OUT "
                              "writes the repacked copy)",
                              shown));
#endif
    return fail(replacing ? kEditFailed : kOutputFailed, committed.error().message);
  }
  if (*committed == WriteResult::Kept)
    return fail(kOutputFailed, fmt::format("{} already exists; pass --force to replace it", shown));
  context.reporter.note(fmt::format("repacked into {}: {} files, {} bytes", shown, summary->files,
                                    summary->file_size));
  return kOk;
}

Outcome salvage(Context& context) {
  const Options& options = context.options;
  if (options.output.empty())
    return fail(kUsage, "repack --salvage needs -o OUT (a damaged archive is never written over)");
  ArchiveRequest how;
  how.load_directory = false;
  auto archive = open_archive(options, how);
  if (!archive) return std::unexpected(archive.error());
  const DatDatabase& database = archive->database;
  const check::DirectoryWalk walk = check::walk_directory(database);
  const std::vector<DatFileEntry>& entries = walk.entries;
  std::vector<Stored> files;
  std::size_t lost = 0;
  // A node the walk could not read hides an unknown number of files: lost, though uncounted.
  std::size_t hidden = 0;
  for (const check::Problem& problem : walk.problems) {
    if (problem.subject.kind != check::Subject::Kind::Node) continue;
    ++hidden;
    context.reporter.error(
        Failure{kDamaged,
                fmt::format("directory node at {:#010x}: {}; the files below it are lost",
                            problem.subject.offset, problem.message),
                ""});
  }
  for (const DatFileEntry& entry : entries) {
    // Whole: the chain, and a compressed stream to its announced size.
    auto stored = database.read_file_data(entry.offset, entry.size, {.checked = true});
    if (stored && entry.compressed()) {
      if (auto content = utils::decompress_lrs_checked(*stored); !content)
        stored = std::unexpected(std::move(content.error()));
    }
    if (!stored) {
      Failure failure = read_failure(*archive, entry.id, stored.error());
      if (failure.status == kArchiveChanged) return std::unexpected(std::move(failure));
      ++lost;
      failure.message += "; lost";
      context.reporter.error(failure);
      continue;
    }
    files.push_back({entry, std::move(*stored)});
  }
  const std::filesystem::path out = path_from_utf8(options.output.front());
  if (auto written =
          write_new_archive(context, out, database.header(), files, false, archive->identity);
      !written)
    return written;
  context.reporter.note(fmt::format("salvaged {} of {} files the directory walk found; {} lost",
                                    files.size(), entries.size(), lost));
  if (hidden > 0)
    context.reporter.note(
        fmt::format("{} directory node{} could not be read: the files below {} are lost as well",
                    hidden, hidden == 1 ? "" : "s", hidden == 1 ? "it" : "them"));
  if (lost > 0 || hidden > 0) return fail(kDamaged, "");
  return kOk;
}

}  // namespace

Outcome run_repack(Context& context) {
  const Options& options = context.options;
  if (options.salvage) return salvage(context);
  auto editor = open_editor(context);  // the edit lock, held until the new archive is in place
  if (!editor) return std::unexpected(editor.error());
  const DatDatabase& database = editor->database();
  std::vector<Stored> files;
  for (std::uint32_t id : editor->ids()) {
    const DatFileEntry entry = *editor->find(id);
    auto stored = database.read_file_data(entry.offset, entry.size, {.checked = true});
    if (!stored)
      return fail(kDamaged,
                  fmt::format("{}: {}; nothing written (repack --salvage -o OUT keeps the files "
                              "that read whole)",
                              hex_id(id), plain_message(stored.error())),
                  debug_message(stored.error()));
    files.push_back({entry, std::move(*stored)});
  }
  const bool replacing = options.output.empty();
  const std::filesystem::path out =
      replacing ? editor->path() : path_from_utf8(options.output.front());
  return write_new_archive(context, out, editor->header(), files, replacing,
                           identity_of(editor->path()));
}

}  // namespace tarnwick_dat::cli
