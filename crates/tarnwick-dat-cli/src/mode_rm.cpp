// rm ID...: the files removed from the archive, in place, as one edit. An id that is not there
// is reported (status 5) and nothing is changed.
#include <fmt/format.h>

#include <set>

#include "tool.hpp"

namespace tarnwick_dat::cli {

Outcome run_rm(Context& context) {
  const Options& options = context.options;
  std::set<std::uint32_t> ids;  // an id given twice is removed once
  for (const std::string& operand : options.operands) {
    auto id = parse_id(operand);
    if (!id) return fail(kUsage, id.error());
    ids.insert(*id);
  }
  auto editor = open_editor(context);
  if (!editor) return std::unexpected(editor.error());
  bool missing = false;
  for (std::uint32_t id : ids) {
    if (editor->contains(id)) continue;
    context.reporter.error({kNotFound, fmt::format("no file {} in the archive", hex_id(id))});
    missing = true;
  }
  if (missing) return fail(kNotFound, "nothing removed");
  for (std::uint32_t id : ids) editor->remove(id);
  auto summary = editor->commit();
  if (!summary) return std::unexpected(write_failure(summary.error()));
  context.reporter.note(
      fmt::format("{}: {} removed", path_to_utf8(editor->path()), summary->removed));
  return kOk;
}

}  // namespace tarnwick_dat::cli
