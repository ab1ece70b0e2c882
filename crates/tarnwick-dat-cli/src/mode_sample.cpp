// sample OUT: the sample archive (the one scripts/survey uses), written atomically.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <tarnwick_dat/builder/sample_archive.hpp>

#include "tool.hpp"

namespace tarnwick_dat::cli {

// The output is built in a temporary file made by AtomicFile in the target directory, filled by
// the builder, and given its final name by commit(). A failure before the commit returns without
// having written to the output name.
Outcome run_sample(Context& context) {
  const std::filesystem::path out = path_from_utf8(context.options.out);
  const std::string shown = path_to_utf8(out);
  // A bare name such as "sample.dat" has an empty parent, and an empty path cannot be opened, so
  // "." stands in for it.
  const std::filesystem::path parent = out.parent_path().empty() ? "." : out.parent_path();
#ifdef _WIN32
  auto opened = open_output_dir(parent);
  if (!opened) return fail(kOutputFailed, opened.error().message);
  const UniqueFd dir = std::move(*opened);
  const std::string name = path_to_utf8(out.filename());
  std::error_code ignored;
  if (!context.options.force &&
      std::filesystem::symlink_status(out, ignored).type() != std::filesystem::file_type::not_found)
    return fail(kOutputFailed, fmt::format("{} already exists; pass --force to replace it", shown));
#else
  // The parent is opened, not created, so a missing directory ends the command here.
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0)
    return fail(kOutputFailed, fmt::format("cannot write {}: {}: {}", shown, parent.string(),
                                           std::system_category().message(errno)));
  const UniqueFd dir(dir_fd);
  const std::string name = out.filename().string();
  struct stat st {};
  // Checked early so that a refusal costs no build. The link itself is examined, so a dangling
  // symbolic link counts as existing too.
  if (!context.options.force && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(kOutputFailed, fmt::format("{} already exists; pass --force to replace it", shown));
#endif

  auto file = AtomicFile::create(dir.get(), name, shown);
  if (!file) return fail(kOutputFailed, file.error().message);
#ifdef _WIN32
  // The builder writes by path: the temporary file's own, beside the output.
  auto written = builder::write_sample_archive(parent / path_from_utf8(file->temp_name()));
#else
  // The builder writes by path; /proc/self/fd names exactly the temporary file opened above.
  auto written = builder::write_sample_archive(fmt::format("/proc/self/fd/{}", file->fd()));
#endif
  if (!written)
    return fail(kOutputFailed, fmt::format("cannot write {}: {}", shown, written.error()));
  // The early check cannot see a file that appears while the sample is being built, so without
  // --force the commit is told to keep an existing one, and Kept becomes the same refusal.
  auto committed =
      file->commit(WriteOptions{.keep_existing = !context.options.force, .protect = std::nullopt});
  if (!committed) return fail(kOutputFailed, committed.error().message);
  if (*committed == WriteResult::Kept)
    return fail(kOutputFailed, fmt::format("{} already exists; pass --force to replace it", shown));
  return kOk;
}

}  // namespace tarnwick_dat::cli
