// diff OLD NEW: 0 when the content is the same, 1 when it (or the header) differs, 5 when a
// selection matches no file of either side, 6 when a file of either side cannot be read (the
// comparison goes on past it); -q prints nothing, the status tells. The comparison itself is
// diff.cpp.
#include <fmt/format.h>

#include <future>

#include "diff.hpp"
#include "tool.hpp"

namespace tarnwick_dat::cli {

Outcome run_diff(Context& context) {
  const Options& options = context.options;
  auto selection = parse_selection(options);
  if (!selection) return std::unexpected(selection.error());
  auto request = [&](const std::string& path, const char* name) {
    ArchiveRequest request;
    request.path = path;
    request.use_environment = false;
    request.discover = false;
    request.memory_map = !options.no_mmap;
    request.option_name = name;
    return request;
  };
  // Loading a large directory takes a while: the two archives open at once.
  auto old_opening = std::async(
      std::launch::async, [&] { return fe::open_archive(request(options.old_archive, "OLD")); });
  auto new_archive = fe::open_archive(request(options.new_archive, "NEW"));
  auto old_archive = old_opening.get();
  for (auto* opened : {&old_archive, &new_archive})
    if (!*opened) return std::unexpected(opened->error().failure());
  for (auto* opened : {&old_archive, &new_archive})
    warn_if_not_an_archive(**opened, context.reporter);

  const DiffResult result = diff_archives(old_archive->database, new_archive->database,
                                          {.filter = *selection,
                                           .region_fields = !options.stat && !options.quiet,
                                           .compare_header = selection->selects_all()});
  if (old_archive->changed() || new_archive->changed())
    return fail(kArchiveChanged, std::string(kArchiveChangedMessage));
  const DiffCounts totals = result.totals();
  if (!selection->selects_all() && totals.added == 0 && totals.removed == 0 &&
      totals.changed == 0 && totals.unchanged == 0 && totals.problems == 0)
    return fail(kNotFound, "no file matches");
  Outcome printed = kOk;
  if (options.quiet) {
    // Nothing at all, not even the count of unreadable files: the status tells.
    if (totals.problems != 0) return fail(kDamaged, "");
  } else if (options.json) {
    printed = write_json(to_json(result, options.stat));
  } else {
    printed = write_stdout(
        options.stat ? render_stat(result)
                     : render_text(result, {.verbose = options.verbose, .max_field_lines = 20}));
  }
  if (!printed) return printed;
  if (const auto problems = totals.problems; problems != 0)
    return fail(kDamaged,
                fmt::format("{} file{} could not be read", problems, problems == 1 ? "" : "s"));
  return result.same() ? kOk : kCheckFailed;
}

}  // namespace tarnwick_dat::cli
