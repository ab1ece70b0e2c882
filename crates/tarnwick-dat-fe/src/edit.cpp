#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include "platform.hpp"
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <system_error>
#include <tarnwick_dat/fe/edit.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/output.hpp>
#include <tarnwick_dat/fe/read_ahead.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <tarnwick_dat/paths.hpp>
#include <thread>

namespace tarnwick_dat::fe {

namespace {

// Error numbers are errno values on every system (the platform calls translate Windows' codes), so
// their words are strerror's: generic_category, which on Windows does not read them as Windows
// codes.
std::string system_text(int code) { return std::generic_category().message(code); }

constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;

// What stands under an input's name, the last component not followed: `kind` is empty for a
// regular file, else what it is ("a directory"); `code` the errno when it cannot be examined.
struct Looked {
  int code = 0;
  std::string kind;
  std::uint64_t size = 0;
};

#ifdef _WIN32

int code_of(const IoError& error) { return error.os_code().value_or(EIO); }

// Windows has no FIFOs, devices or sockets among files; a symbolic link, junction or other
// reparse point is opened itself and refused, and so is anything that is not a file on a disk.
std::string kind_of(platform::Entry::Type type) {
  using Type = platform::Entry::Type;
  if (type == Type::Link) return "a symbolic link or other reparse point (not followed)";
  if (type == Type::Directory) return "a directory";
  return "not a regular file";
}

Looked look_at(const std::filesystem::path& path, int) {
  Looked looked;
  auto entry = platform::inspect(path);
  if (!entry) {
    looked.code = code_of(entry.error());
  } else if (entry->type != platform::Entry::Type::Regular) {
    looked.kind = kind_of(entry->type);
  } else if (auto file = platform::open_read_only(path); !file) {
    looked.code = code_of(file.error());
  } else {
    auto size = platform::size(*file);
    platform::close(*file);
    if (size)
      looked.size = *size;
    else
      looked.code = code_of(size.error());
  }
  return looked;
}

#else

// "a symbolic link", "a FIFO", ... for a mode that is not a regular file's.
std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link (not followed)";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The last component of `path` (its filename()) as the system takes it, without building a
// path: the tail of the native string after its last '/', which the string's end terminates. A
// look and a read of each of 200,000 inputs by name relative to its directory made two paths per
// file otherwise.
const char* name_in_dir(const std::filesystem::path& path) {
  const std::string& native = path.native();
  const std::size_t slash = native.rfind('/');
  return native.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// With `dir`, `path` is looked at by its name relative to that directory (see InputFile).
Looked look_at(const std::filesystem::path& path, int dir) {
  Looked looked;
  struct stat st {};
  const int got = dir >= 0 ? ::fstatat(dir, name_in_dir(path), &st, AT_SYMLINK_NOFOLLOW)
                           : ::lstat(path.c_str(), &st);
  if (got != 0) {
    looked.code = errno;
  } else if (!S_ISREG(st.st_mode)) {
    looked.kind = kind_of(st.st_mode);
  } else {
    looked.size = static_cast<std::uint64_t>(st.st_size);
  }
  return looked;
}

#endif

// From this many inputs on, the second half is looked at on a second thread (a look is a system
// call and a path lookup, about 3-10 us; a thread costs tens of us).
constexpr std::size_t kLookInParallelFrom = 4096;

// look_at for every path (see check_inputs), in two halves on two threads when there are many.
// What is looked at past an input that is refused is not used: looking changes nothing.
std::vector<Looked> look_at_all(const std::vector<std::filesystem::path>& paths, int dir,
                                const std::filesystem::path* listed_in) {
  std::vector<Looked> looks(paths.size());
  auto look_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      // Without `dir`, by the whole path (on Windows always).
      looks[i] = dir < 0 && listed_in != nullptr
                     ? look_at(InputFile::joined(listed_in, paths[i]), dir)
                     : look_at(paths[i], dir);
    }
  };
  if (paths.size() < kLookInParallelFrom) {
    look_range(0, paths.size());
    return looks;
  }
  const std::size_t half = paths.size() / 2;
  std::exception_ptr failed;
  std::thread other([&] {
    try {
      look_range(half, paths.size());
    } catch (...) {
      failed = std::current_exception();
    }
  });
  try {
    look_range(0, half);
  } catch (...) {
    other.join();
    throw;
  }
  other.join();
  if (failed) std::rethrow_exception(failed);
  return looks;
}

// Each input as its id over its index, sorted: the inputs in id order, each id's files in the
// order given.
std::vector<std::uint64_t> id_order(const std::vector<InputFile>& inputs) {
  std::vector<std::uint64_t> order(inputs.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = std::uint64_t{inputs[i].id} << 32 | static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end());
  return order;
}

}  // namespace

std::expected<std::uint32_t, Failure> id_of_file_name(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::string narrowed = path_to_utf8(path.filename());
  const std::string_view name = narrowed;
#else
  const std::string_view name = name_in_dir(path);  // checked for every entry of a listing
#endif
  auto hex_digit = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  bool ok = name.size() == 12;
  for (std::size_t i = 0; ok && i < 8; ++i) ok = hex_digit(name[i]);
  ok = ok && name[8] == '.' && lower(name[9]) == 'b' && lower(name[10]) == 'i' &&
       lower(name[11]) == 'n';
  if (ok) {
    if (auto id = parse_number(name.substr(0, 8))) return *id;
  }
  return std::unexpected(Failure{
      kUsage, fmt::format("{}: the name is not a file id (8 hex digits and .bin, as extract "
                          "names files, e.g. 06000001.bin)",
                          path_to_utf8(path))});
}

UniqueFd open_input_dir([[maybe_unused]] const std::filesystem::path& dir) {
#ifdef _WIN32
  return UniqueFd();
#else
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
}

std::expected<std::vector<InputFile>, Failure> check_inputs(
    std::vector<std::filesystem::path> paths, int dir, const std::filesystem::path* listed_in) {
  std::vector<InputFile> inputs;
  inputs.reserve(paths.size());
  const std::vector<Looked> looks = look_at_all(paths, dir, listed_in);
  auto whole = [&](const std::filesystem::path& path) {
    return InputFile::joined(listed_in, path);
  };
  // The first input that is refused on its own, if any; the checks stop there.
  std::optional<Failure> refused;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::filesystem::path& path = paths[i];
    auto id = id_of_file_name(path);
    if (!id) {
      refused = listed_in ? id_of_file_name(whole(path)).error() : id.error();  // names it whole
      break;
    }
    const Looked& looked = looks[i];
    if (looked.code != 0) {
      refused = Failure{
          looked.code == ENOENT ? kUsage : kEditFailed,
          fmt::format("cannot read {}: {}", path_to_utf8(whole(path)), system_text(looked.code))};
      break;
    }
    if (!looked.kind.empty()) {
      refused = Failure{kUsage, fmt::format("{} is {}: only regular files go into an archive",
                                            path_to_utf8(whole(path)), looked.kind)};
      break;
    }
    if (looked.size > kMaxFileSize) {
      refused = Failure{kEditFailed, fmt::format("{} has {} bytes; a file in an archive holds at "
                                                 "most 4 GiB (32-bit sizes)",
                                                 path_to_utf8(whole(path)), looked.size)};
      break;
    }
    inputs.push_back({std::move(paths[i]), *id, looked.size, dir, listed_in});
  }
  // Two files for one id, found by sorting (a tree of 200,000 paths costs more than the
  // lookups): among the inputs checked so far, the one that met an earlier file of its id first
  // in the order given, so that the error is the one a check in that order meets first.
  const std::vector<std::uint64_t> order = id_order(inputs);
  auto id_at = [&](std::size_t i) { return static_cast<std::uint32_t>(order[i] >> 32); };
  auto index_at = [&](std::size_t i) { return static_cast<std::uint32_t>(order[i]); };
  std::optional<std::pair<std::uint32_t, std::uint32_t>> twice;  // (earlier, later) indexes
  std::size_t group = 0;  // where the run of the current id starts in `order`
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (id_at(i) != id_at(i - 1)) {
      group = i;
      continue;
    }
    // Within an id the indexes ascend: index_at(group) came first.
    if (!twice || index_at(i) < twice->second) twice = std::pair{index_at(group), index_at(i)};
  }
  if (twice) {
    const InputFile& a = inputs[twice->first];
    const InputFile& b = inputs[twice->second];
    return std::unexpected(
        Failure{kUsage, fmt::format("{} and {} are both file {}", path_to_utf8(a.whole_path()),
                                    path_to_utf8(b.whole_path()), hex_id(b.id))});
  }
  if (refused) return std::unexpected(*refused);
  return inputs;
}

void sort_inputs_by_id(std::vector<InputFile>& inputs) {
  std::vector<InputFile> sorted;
  sorted.reserve(inputs.size());
  for (const std::uint64_t key : id_order(inputs))
    sorted.push_back(std::move(inputs[static_cast<std::uint32_t>(key)]));
  inputs = std::move(sorted);
}

namespace {

// Reads an input whole into `into` at `at`, growing `into` to hold it (never shrinking it);
// returns the input's length. The checks and messages of read_input.
#ifdef _WIN32

std::expected<std::size_t, Failure> read_input_at(const InputFile& input, Bytes& into,
                                                  std::size_t at) {
  const std::filesystem::path whole = input.whole_path();
  const std::string shown = path_to_utf8(whole);
  auto cannot_read = [&](const IoError& error) {
    return std::unexpected(Failure{
        kEditFailed, fmt::format("cannot read {}: {}", shown, system_text(code_of(error)))});
  };
  // Looked at without following, then opened: the file opened must be the one looked at, so
  // that a reparse point put in its place meanwhile is not followed.
  auto entry = platform::inspect(whole);
  if (!entry) return cannot_read(entry.error());
  if (entry->type != platform::Entry::Type::Regular) {
    return std::unexpected(Failure{kUsage, fmt::format("{} is {}: only regular files go into "
                                                       "an archive",
                                                       shown, kind_of(entry->type))});
  }
  auto file = platform::open_read_only(whole);
  if (!file) return cannot_read(file.error());
  struct Closer {
    platform::Handle handle;
    ~Closer() { platform::close(handle); }
  } closer{*file};
  auto identity = platform::identity(*file);
  if (!identity) return cannot_read(identity.error());
  if (*identity != entry->identity) {
    return std::unexpected(Failure{
        kEditFailed, fmt::format("cannot read {}: it was replaced while it was read", shown)});
  }
  auto size = platform::size(*file);
  if (!size) return cannot_read(size.error());
  if (*size > kMaxFileSize) {
    return std::unexpected(Failure{
        kEditFailed,
        fmt::format("{} has {} bytes; a file in an archive holds at most 4 GiB", shown, *size)});
  }
  const auto length = static_cast<std::size_t>(*size);
  if (into.size() < at + length) into.resize(at + length);
  if (auto read = platform::read_at(*file, 0, std::span(into).subspan(at, length)); !read) {
    if (!read.error().os_code() && read.error().kind() == IoErrorKind::UnexpectedEof) {
      return std::unexpected(
          Failure{kEditFailed, fmt::format("cannot read {}: it shrank while it was read", shown)});
    }
    return cannot_read(read.error());
  }
  return length;
}

#else

std::expected<std::size_t, Failure> read_input_at(const InputFile& input, Bytes& into,
                                                  std::size_t at) {
  // What messages show, made only for one (a string per file read otherwise).
  auto shown = [&] { return input.whole_path().string(); };
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = input.dir >= 0 ? ::openat(input.dir, name_in_dir(input.path), kFlags)
                                : ::open(input.whole_path().c_str(), kFlags);
  if (fd < 0) {
    const int code = errno;
    return std::unexpected(
        Failure{code == ELOOP ? kUsage : kEditFailed,
                code == ELOOP ? fmt::format("{} is a symbolic link (not followed)", shown())
                              : fmt::format("cannot read {}: {}", shown(), system_text(code))});
  }
  const UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(Failure{kUsage, fmt::format("{} is {}: only regular files go into "
                                                       "an archive",
                                                       shown(), kind_of(st.st_mode))});
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    return std::unexpected(Failure{
        kEditFailed, fmt::format("{} has {} bytes; a file in an archive holds at most 4 GiB",
                                 shown(), static_cast<std::uint64_t>(st.st_size))});
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  if (into.size() < at + length) into.resize(at + length);
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t got =
        ::pread(fd, into.data() + at + filled, length - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      return std::unexpected(
          Failure{kEditFailed, fmt::format("cannot read {}: {}", shown(), system_text(code))});
    }
    if (got == 0) {
      return std::unexpected(Failure{
          kEditFailed, fmt::format("cannot read {}: it shrank while it was read", shown())});
    }
    filled += static_cast<std::size_t>(got);
  }
  return length;
}

#endif

}  // namespace

std::expected<void, Failure> read_input(const InputFile& input, Bytes& into) {
  auto length = read_input_at(input, into, 0);
  if (!length) return std::unexpected(length.error());
  into.resize(*length);
  return {};
}

std::expected<Bytes, Failure> read_input(const InputFile& input) {
  Bytes bytes;
  if (auto read = read_input(input, bytes); !read) return std::unexpected(read.error());
  return bytes;
}

// ---- reading ahead ----------------------------------------------------------------------------

// Each input read into its batch's room, one after another, the packed form (where there is one)
// in place of the bytes read; a failure ends the inputs there.
struct InputReadAhead::Shared {
  struct Entry {
    std::size_t index = 0;  // into `inputs`
    std::size_t offset = 0;
    std::size_t length = 0;
    bool packed = false;
    std::optional<Failure> failure;
  };
  using Ahead = OrderedReadAhead<Entry>;

  Shared(std::span<const InputFile> inputs, Pack pack)
      : inputs(inputs),
        pack(std::move(pack)),
        ahead(
            inputs.size(), {.batches = kBatches, .batch_bytes = kBatchBytes},
            [this](std::size_t index, Entry& entry, Ahead::Room& room) {
              return read(index, entry, room);
            },
            [this](std::size_t index) {
              return static_cast<std::size_t>(this->inputs[index].size);
            }) {}

  bool read(std::size_t index, Entry& entry, Ahead::Room& room) {
    const InputFile& input = inputs[index];
    const std::size_t at = room.used;
    auto length = read_input_at(input, room.data, at);
    if (!length) {
      entry.failure = length.error();
      return false;
    }
    entry = Entry{index, at, *length, false, std::nullopt};
    if (pack) {
      if (std::optional<Bytes> packed = pack(input, ByteView(room.data).subspan(at, *length))) {
        if (room.data.size() < at + packed->size()) room.data.resize(at + packed->size());
        std::copy(packed->begin(), packed->end(),
                  room.data.begin() + static_cast<std::ptrdiff_t>(at));
        entry.length = packed->size();
        entry.packed = true;
      }
    }
    room.used = at + entry.length;
    return true;
  }

  std::span<const InputFile> inputs;
  Pack pack;
  std::optional<Failure> failure;  // the caller's: what ended the inputs, the answer from then on
  Ahead ahead;                     // last: its thread reads the members above
};

InputReadAhead::InputReadAhead(std::span<const InputFile> inputs, Pack pack)
    : shared_(std::make_unique<Shared>(inputs, std::move(pack))) {}

InputReadAhead::~InputReadAhead() = default;

std::expected<std::optional<InputReadAhead::Item>, Failure> InputReadAhead::next() {
  Shared& shared = *shared_;
  if (shared.failure) return std::unexpected(*shared.failure);
  const Shared::Entry* entry = shared.ahead.next();
  if (entry == nullptr) return std::nullopt;
  if (entry->failure) {
    shared.failure = entry->failure;
    return std::unexpected(*shared.failure);
  }
  return Item{&shared.inputs[entry->index],
              shared.ahead.room().subspan(entry->offset, entry->length), entry->packed};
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

CreateOptions CreateLike::options(std::optional<std::uint32_t> block_size) const {
  CreateOptions options{.block_size = kDefaultBlockSize, .sync = true};
  if (model != nullptr) {
    options.header = model->header();
    options.header.new_lru = options.header.old_lru = options.header.use_lru = 0;
    if (const std::uint32_t theirs = options.header.block_size;
        theirs >= kMinBlockSize && theirs <= kMaxBlockSize)
      options.block_size = theirs;
  }
  if (block_size) options.block_size = *block_size;
  return options;
}

DatFileEntry CreateLike::words(std::uint32_t id, bool& compress) const {
  DatFileEntry words{.id = id};
  if (model == nullptr) return words;
  const IdMap& theirs = model->entries();
  if (const auto it = theirs.find(id); it != theirs.end()) {
    words.bit_flags = it->second.bit_flags & ~kCompressedFlag;
    words.timestamp = it->second.timestamp;
    words.version = it->second.version;
    compress = compress || it->second.compressed();
  }
  return words;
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
    const std::string shown = path_to_utf8(archive);
    on_wait(who.empty() ? fmt::format("waiting for another process to release {}", shown)
                        : fmt::format("waiting for {} to release {}", who, shown));
  };
  return options;
}

}  // namespace tarnwick_dat::fe
