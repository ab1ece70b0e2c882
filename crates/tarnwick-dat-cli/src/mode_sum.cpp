// sum: one line per selected file in the form sha256sum reads ("<64 hex digits>  13000000.bin",
// the names extract writes), so that `sha256sum -c` checks an extracted tree and `verify --sums`
// the archive. A damaged file is left out, as extract leaves it out, and makes the status 6.
#include <tarnwick_dat/fe/sums.hpp>

#include "tool.hpp"

namespace tarnwick_dat::cli {

Outcome run_sum(Context& context) {
  auto selection = parse_selection(context.options);
  if (!selection) return std::unexpected(selection.error());
  auto archive = open_archive(context.options);
  if (!archive) return std::unexpected(archive.error());
  int status = kOk;
  auto entries = select(*archive, *selection, context, status);
  if (!entries) return std::unexpected(entries.error());

  std::string text;
  for (const DatFileEntry& entry : *entries) {
    auto content = read_checked(archive->database, entry);
    if (!content) {
      Failure failure = read_failure(*archive, entry.id, content.error());
      if (failure.status == kArchiveChanged) return std::unexpected(std::move(failure));
      failure.message += "; no sum";
      context.reporter.error(failure);
      if (status == kOk) status = failure.status;
      continue;
    }
    text += sum_line(entry.id, sha256(*content));
    // Lines go out as they come, so that a long run shows its progress in a pipe.
    if (text.size() >= 64 * 1024) {
      if (auto done = write_stdout(text); !done) return done;
      text.clear();
    }
  }
  if (auto done = write_stdout(text); !done) return done;
  if (status != kOk) return fail(status, "");
  return kOk;
}

}  // namespace tarnwick_dat::cli
