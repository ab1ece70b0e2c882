/*
 * Settles which archive a front end works on and turns it into an OpenArchive. open_archive picks
 * one path, opens a descriptor on it, checks through that descriptor that it is a regular file,
 * and then lets the library open the same path. Refusals before the library's turn go through
 * refuse; a library failure becomes OpenFailed with its debug text. The descriptor stays in the
 * result, where changed() asks it for the current length.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <tarnwick_dat/cli/archive.hpp>
#include <tarnwick_dat/cli/messages.hpp>

namespace tarnwick_dat::cli {

namespace {

std::unexpected<ArchiveError> refuse(std::string message) {
  return std::unexpected(ArchiveError{ArchiveError::Kind::NoArchive, std::move(message), {}});
}

}  // namespace

std::string_view to_string(ArchiveSource source) noexcept {
  switch (source) {
    case ArchiveSource::Option:
      return "option";
    case ArchiveSource::Environment:
      return "environment";
    case ArchiveSource::Discovered:
      return "discovered";
  }
  return "option";
}

std::string describe(ArchiveSource source, std::string_view option_name) {
  switch (source) {
    case ArchiveSource::Option:
      return fmt::format("given with {}", option_name);
    case ArchiveSource::Environment:
      return "from TARNWICK_PORTAL_DAT";
    case ArchiveSource::Discovered:
      return "found at the top of the source tree";
  }
  return {};
}

bool OpenArchive::changed() const {
  struct stat st {};
  // A failing fstat counts as changed too, so an unknown length is not taken for an unchanged one.
  return ::fstat(file.get(), &st) != 0 ||
         static_cast<std::uint64_t>(st.st_size) != database.archive_size();
}

std::expected<OpenArchive, ArchiveError> open_archive(const ArchiveRequest& request) {
  std::filesystem::path path;
  ArchiveSource source = ArchiveSource::Option;
  const char* env = request.use_environment ? std::getenv("TARNWICK_PORTAL_DAT") : nullptr;
  // Presence decides, not content: a given but empty path is refused here and does not fall
  // through to the environment.
  if (request.path) {
    path = *request.path;
    if (path.empty()) return refuse(request.option_name + ": the path is empty");
  } else if (env != nullptr) {
    path = env;
    source = ArchiveSource::Environment;
    if (path.empty()) return refuse("TARNWICK_PORTAL_DAT is set but empty");
  } else if (auto found = request.discover ? utils::find_portal_dat_path(
                                                 std::nullopt, utils::library_source_dir())
                                           : std::nullopt) {
    path = *found;
    source = ArchiveSource::Discovered;
  } else {
    return refuse(fmt::format("no archive: pass {} PATH{}", request.option_name,
                              request.use_environment ? " or set TARNWICK_PORTAL_DAT" : ""));
  }

  const std::string shown = path.string();
  // Tested after the source is chosen, so "-" from the environment is refused too; a file really
  // named - can be given as ./-.
  if (shown == "-")
    return refuse(
        "the archive cannot be read from standard input: it is read at random offsets, so it "
        "must be a regular file");
  // O_NONBLOCK: a FIFO named as the archive must not block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, because the calls that build the message may overwrite errno.
    const int code = errno;
    if (code == ENOENT) return refuse(fmt::format("no archive at {}: no such file", shown));
    return refuse(fmt::format("cannot read {}: {}", shown, std::system_category().message(code)));
  }
  // From here on each early return closes the descriptor.
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return refuse(fmt::format("cannot read {}: {}", shown, std::system_category().message(errno)));
  // open() accepts a directory for reading, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return refuse(fmt::format("{} is a directory, not an archive", shown));
  if (!S_ISREG(st.st_mode))
    return refuse(fmt::format(
        "{} is not a regular file: the archive is read at random offsets, so pipes and devices "
        "cannot be used",
        shown));

  auto database = DatDatabase::open(path, OpenOptions{.memory_map = request.memory_map,
                                                      .load_directory = request.load_directory});
  if (!database)
    return std::unexpected(ArchiveError{
        ArchiveError::Kind::OpenFailed,
        fmt::format("{}: {}", shown,
                    plain_open_message(database.error(), static_cast<std::uint64_t>(st.st_size))),
        debug_message(database.error())});
  return OpenArchive{std::move(path), source, std::move(file), FileIdentity{st.st_dev, st.st_ino},
                     std::move(*database)};
}

std::expected<Bytes, DatError> read_checked(const DatDatabase& database, const DatFileEntry& entry,
                                            bool raw) {
  // A raw read uses the entry's offset and size; otherwise only the id is used and the database
  // looks it up again, so the entry must come from this database.
  if (raw) return database.read_file_data(entry.offset, entry.size, {.checked = true});
  return database.get_file(entry.id, {.checked = true});
}

}  // namespace tarnwick_dat::cli
