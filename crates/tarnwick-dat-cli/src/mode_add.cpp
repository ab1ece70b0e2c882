// add FILE...: each file (named <id>.bin) added to the archive, or replacing the file of that id,
// in place, as one edit: all of them or none. Inputs are checked before the archive is opened.
#include <fmt/format.h>

#include "tool.hpp"

namespace tarnwick_dat::cli {

Outcome run_add(Context& context) {
  const Options& options = context.options;
  std::vector<std::filesystem::path> paths;
  for (const std::string& operand : options.operands) paths.push_back(path_from_utf8(operand));
  auto inputs = check_inputs(paths);
  if (!inputs) return std::unexpected(inputs.error());
  auto editor = open_editor(context);
  if (!editor) return std::unexpected(editor.error());
  for (const InputFile& input : *inputs) {
    auto content = read_input(input);
    if (!content) return std::unexpected(content.error());
    if (auto put = editor->put(input.id, *content, {.compress = options.compress}); !put)
      return std::unexpected(write_failure(put.error()));
  }
  auto summary = editor->commit();
  if (!summary) return std::unexpected(write_failure(summary.error()));
  context.reporter.note(fmt::format("{}: {} added, {} replaced", path_to_utf8(editor->path()),
                                    summary->added, summary->replaced));
  return kOk;
}

}  // namespace tarnwick_dat::cli
