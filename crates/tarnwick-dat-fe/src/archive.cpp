#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <tarnwick_dat/fe/archive.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/select.hpp>

namespace tarnwick_dat::fe {

namespace {

// A path refused before the library reads it. `error` is what the system said, if anything: the
// library did not fail, so there is no debug form to show.
std::unexpected<ArchiveError> refuse(std::string message,
                                     std::optional<DatError> error = std::nullopt) {
  return std::unexpected(
      ArchiveError{ArchiveError::Kind::NoArchive, std::move(message), {}, std::move(error)});
}

// The library's form of a path that the system would not open or stat.
DatError path_error(const std::filesystem::path& path, int code) {
  return DatError::PathError{path, IoError::from_os(code)};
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
  return ::fstat(file.get(), &st) != 0 ||
         static_cast<std::uint64_t>(st.st_size) != database.archive_size();
}

std::expected<OpenArchive, ArchiveError> open_archive(const ArchiveRequest& request) {
  std::filesystem::path path;
  ArchiveSource source = ArchiveSource::Option;
  const char* env = request.use_environment ? std::getenv("TARNWICK_PORTAL_DAT") : nullptr;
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
    return refuse(fmt::format("no archive: pass {}{}", request.how_to_give,
                              request.use_environment ? " or set TARNWICK_PORTAL_DAT" : ""));
  }

  const std::string shown = path.string();
  if (shown == "-")
    return refuse(
        "the archive cannot be read from standard input: it is read at random offsets, so it "
        "must be a regular file");
  // O_NONBLOCK: a FIFO named as the archive must not block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT)
      return refuse(fmt::format("no archive at {}: no such file", shown), path_error(path, code));
    return refuse(fmt::format("cannot read {}: {}", shown, std::system_category().message(code)),
                  path_error(path, code));
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    return refuse(fmt::format("cannot read {}: {}", shown, std::system_category().message(code)),
                  path_error(path, code));
  }
  if (S_ISDIR(st.st_mode))
    return refuse(fmt::format("{} is a directory, not an archive", shown),
                  path_error(path, EISDIR));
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
        debug_message(database.error()), database.error()});
  return OpenArchive{std::move(path), source, std::move(file), FileIdentity{st.st_dev, st.st_ino},
                     std::move(*database)};
}

std::expected<Bytes, DatError> read_checked(const DatDatabase& database, const DatFileEntry& entry,
                                            bool raw) {
  if (raw) return database.read_file_data(entry.offset, entry.size, {.checked = true});
  return database.get_file(entry.id, {.checked = true});
}

bool is_damage(const DatError& error) {
  if (error.kind() == DatError::Kind::Corruption) return true;
  // A chain that runs past the end of the file is refused as the end of the data; an
  // operating-system error carries its errno.
  const auto* io = error.get_if<DatError::Io>();
  return io != nullptr && !io->error.os_code() && io->error.kind() == IoErrorKind::UnexpectedEof;
}

Failure read_failure(const OpenArchive& archive, std::uint32_t id, const DatError& error) {
  // Under the mapping the library reports the shrinking itself; a positioned read comes up short.
  if (error.archive_changed())
    return {kArchiveChanged,
            fmt::format("{} (it shrank under the memory mapping)", kArchiveChangedMessage),
            debug_message(error)};
  if (archive.changed())
    return {kArchiveChanged, std::string(kArchiveChangedMessage), debug_message(error)};
  if (error.kind() == DatError::Kind::NotFound)
    return {kNotFound, plain_message(error), debug_message(error)};
  return {kDamaged, fmt::format("{}: {}", hex_id(id), plain_message(error)), debug_message(error)};
}

}  // namespace tarnwick_dat::fe
