#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>
#include <tarnwick_dat/fe/edit.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/output.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <unordered_map>

namespace tarnwick_dat::fe {

namespace {

std::string system_text(int code) { return std::system_category().message(code); }

// "a symbolic link", "a FIFO", ... for a mode that is not a regular file's.
std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link (not followed)";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;

}  // namespace

std::expected<std::uint32_t, Failure> id_of_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto hex_digit = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  bool ok = name.size() == 12;
  for (std::size_t i = 0; ok && i < 8; ++i) ok = hex_digit(name[i]);
  if (ok) {
    std::string suffix = name.substr(8);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ok = suffix == ".bin";
  }
  if (ok) {
    if (auto id = parse_number(std::string_view(name).substr(0, 8))) return *id;
  }
  return std::unexpected(Failure{
      kUsage, fmt::format("{}: the name is not a file id (8 hex digits and .bin, as extract "
                          "names files, e.g. 06000001.bin)",
                          path.string())});
}

std::expected<std::vector<InputFile>, Failure> check_inputs(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<InputFile> inputs;
  inputs.reserve(paths.size());
  std::unordered_map<std::uint32_t, std::size_t> seen;  // id -> its input
  seen.reserve(paths.size());
  for (const std::filesystem::path& path : paths) {
    auto id = id_of_file_name(path);
    if (!id) return std::unexpected(id.error());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      const int code = errno;
      return std::unexpected(
          Failure{code == ENOENT ? kUsage : kEditFailed,
                  fmt::format("cannot read {}: {}", path.string(), system_text(code))});
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(
          Failure{kUsage, fmt::format("{} is {}: only regular files go into an archive",
                                      path.string(), kind_of(st.st_mode))});
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
      return std::unexpected(Failure{
          kEditFailed, fmt::format("{} has {} bytes; a file in an archive holds at most 4 GiB "
                                   "(32-bit sizes)",
                                   path.string(), static_cast<std::uint64_t>(st.st_size))});
    }
    if (auto [at, fresh] = seen.emplace(*id, inputs.size()); !fresh) {
      return std::unexpected(Failure{
          kUsage, fmt::format("{} and {} are both file {}", inputs[at->second].path.string(),
                              path.string(), hex_id(*id))});
    }
    inputs.push_back({path, *id, static_cast<std::uint64_t>(st.st_size)});
  }
  return inputs;
}

std::expected<Bytes, Failure> read_input(const InputFile& input) {
  Bytes bytes;
  if (auto read = read_input(input, bytes); !read) return std::unexpected(read.error());
  return bytes;
}

std::expected<void, Failure> read_input(const InputFile& input, Bytes& bytes) {
  const std::string shown = input.path.string();
  const int fd = ::open(input.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return std::unexpected(
        Failure{code == ELOOP ? kUsage : kEditFailed,
                code == ELOOP ? fmt::format("{} is a symbolic link (not followed)", shown)
                              : fmt::format("cannot read {}: {}", shown, system_text(code))});
  }
  const UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(Failure{kUsage, fmt::format("{} is {}: only regular files go into "
                                                       "an archive",
                                                       shown, kind_of(st.st_mode))});
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    return std::unexpected(Failure{
        kEditFailed, fmt::format("{} has {} bytes; a file in an archive holds at most 4 GiB", shown,
                                 static_cast<std::uint64_t>(st.st_size))});
  }
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got =
        ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return std::unexpected(
          Failure{kEditFailed, fmt::format("cannot read {}: {}", shown, system_text(errno))});
    }
    if (got == 0) {
      return std::unexpected(
          Failure{kEditFailed, fmt::format("cannot read {}: it shrank while it was read", shown)});
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

Failure write_failure(const WriteError& error) {
  std::string debug = error.cause ? debug_message(*error.cause) : std::string();
  switch (error.kind) {
    case WriteError::Kind::Busy:
      return {kArchiveBusy, error.message + " (--wait waits for it)", debug};
    case WriteError::Kind::Unusable:
      return {kOpenFailed,
              error.message + " (repack --salvage -o OUT keeps the files that read whole)", debug};
    case WriteError::Kind::Read:
      return {kOpenFailed, error.message, debug};
    case WriteError::Kind::DuplicateId:
      return {kUsage, error.message, debug};
    case WriteError::Kind::TooLarge:
    case WriteError::Kind::Io:
      break;
  }
  return {kEditFailed, error.message, debug};
}

std::expected<std::uint32_t, Failure> parse_block_size(std::string_view text) {
  std::uint64_t value = 0;
  // from_chars takes no sign, blank or prefix, and ptr at the end means every character was a
  // digit: with the range check below, nothing else gets through.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < kMinBlockSize ||
      value > kMaxBlockSize) {
    return std::unexpected(
        Failure{kUsage, fmt::format("--block-size: '{}' is not a number of bytes from {} to {}",
                                    text, kMinBlockSize, kMaxBlockSize)});
  }
  return static_cast<std::uint32_t>(value);
}

LockOptions edit_lock_options(bool wait, const std::filesystem::path& archive,
                              std::function<void(const std::string&)> on_wait) {
  LockOptions options;
  options.wait = wait;
  options.on_wait = [archive,
                     on_wait = std::move(on_wait)](const std::vector<std::string>& holders) {
    if (!on_wait) return;
    std::string who;
    for (const std::string& holder : holders) who += (who.empty() ? "" : "; ") + holder;
    on_wait(who.empty() ? fmt::format("waiting for another process to release {}", archive.string())
                        : fmt::format("waiting for {} to release {}", who, archive.string()));
  };
  return options;
}

}  // namespace tarnwick_dat::fe
