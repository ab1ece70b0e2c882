// cat: the files' bytes one after another, on standard output or (atomically) in -o FILE.
#include <unistd.h>

#include "tool.hpp"

namespace tarnwick_dat::cli {

Outcome run_cat(Context& context) {
  // All IDs are parsed before the archive is opened, so one bad ID is a usage error and no file's
  // bytes go out.
  std::vector<std::uint32_t> ids;
  for (const std::string& text : context.options.operands) {
    auto id = parse_id(text);
    if (!id) return fail(kUsage, "ID: " + id.error());
    ids.push_back(*id);
  }
  auto archive = open_archive(context.options);
  if (!archive) return std::unexpected(archive.error());

  const bool to_file = !context.options.output.empty();
  if (!to_file) {
    // A redirect leaves only a descriptor, no name, so the archive is recognised by file identity.
    // If no identity can be had, the check is passed over.
    if (auto out = identity_of(STDOUT_FILENO); out && *out == archive->identity)
      return fail(kOutputFailed, "standard output is the archive being read; nothing written");
  }
  int status = kOk;
  Bytes collected;
  for (const std::uint32_t id : ids) {
    auto bytes = read_file(*archive, id, context.options.raw);
    if (!bytes) {
      // A changed archive ends the run at once; other failures are reported and the next ID is
      // tried.
      if (bytes.error().status == kArchiveChanged) return std::unexpected(bytes.error());
      context.reporter.error(bytes.error());
      // The first failure's status is kept for the exit. Its message has been reported here, so
      // the final failure carries none.
      if (status == kOk) status = bytes.error().status;
      continue;
    }
    if (to_file) {
      collected.insert(collected.end(), bytes->begin(), bytes->end());
    } else if (auto done = write_stdout(*bytes); !done) {
      return done;
    }
  }
  // With -o, nothing is written unless every file was read.
  if (status != kOk) return fail(status, "");
  if (to_file) {
    auto written = write_file(context.options.output.front(), collected,
                              WriteOptions{.keep_existing = false, .protect = archive->identity});
    if (!written) return fail(kOutputFailed, written.error().message);
  }
  return kOk;
}

}  // namespace tarnwick_dat::cli
