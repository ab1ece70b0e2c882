// sample OUT: the sample archive (the one scripts/survey uses), written atomically.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <tarnwick_dat/builder/sample_archive.hpp>

#include "tool.hpp"

namespace tarnwick_dat::cli {

Outcome run_sample(Context& context) {
  const std::filesystem::path out = context.options.out;
  const std::filesystem::path parent = out.parent_path().empty() ? "." : out.parent_path();
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0)
    return fail(kOutputFailed, fmt::format("cannot write {}: {}: {}", out.string(), parent.string(),
                                           std::system_category().message(errno)));
  const UniqueFd dir(dir_fd);
  const std::string name = out.filename().string();
  struct stat st {};
  if (!context.options.force && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(kOutputFailed,
                fmt::format("{} already exists; pass --force to replace it", out.string()));

  auto file = AtomicFile::create(dir.get(), name, out.string());
  if (!file) return fail(kOutputFailed, file.error().message);
  // The builder writes by path; /proc/self/fd names exactly the temporary file opened above.
  auto written = builder::write_sample_archive(fmt::format("/proc/self/fd/{}", file->fd()));
  if (!written)
    return fail(kOutputFailed, fmt::format("cannot write {}: {}", out.string(), written.error()));
  auto committed =
      file->commit(WriteOptions{.keep_existing = !context.options.force, .protect = std::nullopt});
  if (!committed) return fail(kOutputFailed, committed.error().message);
  if (*committed == WriteResult::Kept)
    return fail(kOutputFailed,
                fmt::format("{} already exists; pass --force to replace it", out.string()));
  return kOk;
}

}  // namespace tarnwick_dat::cli
