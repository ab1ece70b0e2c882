// verify: the whole archive checked, one line per problem; status 1 when there is one.
#include <tarnwick_dat/fe/verify.hpp>

#include "tool.hpp"

namespace tarnwick_dat::cli {

Outcome run_verify(Context& context) {
  // The checker reads the directory itself, so that it reports damage the reader stops at.
  ArchiveRequest how;
  how.load_directory = false;
  auto archive = open_archive(context.options, how);
  if (!archive) return std::unexpected(archive.error());
  const Report report = verify_archive(archive->database);
  if (archive->changed()) return fail(kArchiveChanged, std::string(kArchiveChangedMessage));
  if (auto printed =
          context.options.json ? write_json(to_json(report)) : write_stdout(format_text(report));
      !printed)
    return printed;
  return report.ok() ? kOk : kCheckFailed;
}

}  // namespace tarnwick_dat::cli
