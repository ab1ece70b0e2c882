/*
 * Holds what the commands share: opening the archive to read or to edit, choosing and reading its
 * files, and sending results to standard output and messages to standard error. Errors travel up
 * as a Failure carrying a status and a text. The editor's path is settled by the same open_archive
 * that the reading commands use. select reports unmatched operands as it meets them and records a
 * status, which the caller must still check after handling the entries it got.
 */
#include "tool.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <tarnwick_dat/fe/json.hpp>

namespace tarnwick_dat::cli {

namespace {

// Whether this binary is the one in its build tree, which alone discovers the sample (see
// fe::runs_from_build_dir). The build records the binary's directory (TARNWICK_DAT_TOOL_BUILD_DIR);
// where the running binary cannot be found, the answer is no.
bool runs_from_its_build_tree() {
#if defined(TARNWICK_DAT_TOOL_BUILD_DIR) && defined(__linux__)
  // The static keeps the first answer, so the link is read once per process.
  static const bool answer = [] {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return !error && fe::runs_from_build_dir(self, TARNWICK_DAT_TOOL_BUILD_DIR);
  }();
  return answer;
#else
  return false;
#endif
}

}  // namespace

// Returning std::unexpected lets one `return fail(...)` serve functions with different result
// types.
std::unexpected<Failure> fail(int status, std::string message, std::string debug) {
  return std::unexpected(Failure{status, std::move(message), std::move(debug)});
}

void Reporter::error(const Failure& failure) const {
  // Standard output is buffered, so it is flushed first to keep the message after the results
  // already written when both streams go to one place.
  std::fflush(stdout);
  if (options_.json) {
    Json document = {{"schema_version", kSchemaVersion},
                     {"error", {{"status", failure.status}, {"message", failure.message}}}};
    if (options_.debug && !failure.debug.empty()) document["error"]["debug"] = failure.debug;
    // An invalid UTF-8 byte in a message, from a file name for instance, is replaced; by default
    // dump() would throw on it.
    fmt::print(stderr, "{}\n", document.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    fmt::print(stderr, "tarnwick-dat: {}\n", failure.message);
    if (options_.debug && !failure.debug.empty())
      fmt::print(stderr, "tarnwick-dat: debug: {}\n", failure.debug);
  }
  std::fflush(stderr);
}

void Reporter::note(const std::string& text) const {
  // Notes are dropped with JSON output, whereas warnings are still given there as a document of
  // their own.
  if (options_.quiet || options_.json) return;
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", text);
}

void Reporter::warning(const std::string& text) const {
  if (options_.quiet) return;
  std::fflush(stdout);
  if (options_.json) {
    const Json document = {{"schema_version", kSchemaVersion}, {"warning", {{"message", text}}}};
    fmt::print(stderr, "{}\n", document.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    fmt::print(stderr, "tarnwick-dat: warning: {}\n", text);
  }
  std::fflush(stderr);
}

void warn_if_not_an_archive(const OpenArchive& archive, const Reporter& reporter) {
  if (auto why = not_an_archive(archive)) reporter.warning(*why);
}

std::expected<OpenArchive, Failure> open_archive(const Options& options, ArchiveRequest how) {
  if (!options.archive.empty()) how.path = options.archive.front();
  // The options can only switch mapping off: a caller that asked for no mapping keeps that.
  // Discovery is narrowed in the same way.
  how.memory_map = how.memory_map && !options.no_mmap;
  how.discover = how.discover && runs_from_its_build_tree();
  auto archive = fe::open_archive(how);
  if (!archive) return std::unexpected(archive.error().failure());
  return std::move(*archive);
}

std::expected<ArchiveEditor, Failure> open_editor(const Context& context) {
  const Options& options = context.options;
  std::filesystem::path path;
  {
    // The shared rules choose and refuse the archive; the header must read.
    ArchiveRequest how;
    how.memory_map = false;
    how.load_directory = false;
    // This first opening serves only to find the path. It asks for no lock and ends with the
    // block, before the editor opens the archive with the lock options below.
    how.lock = false;
    auto archive = open_archive(options, how);
    if (!archive) return std::unexpected(archive.error());
    path = archive->path;
  }
  EditOptions edit;
  edit.memory_map = !options.no_mmap;
  edit.lock = edit_lock_options(
      options.wait, path, [&context](const std::string& line) { context.reporter.note(line); });
  auto editor = ArchiveEditor::open(path, edit);
  if (!editor) return std::unexpected(write_failure(editor.error()));
  return std::move(*editor);
}

std::expected<Bytes, Failure> read_file(const OpenArchive& archive, std::uint32_t id, bool raw) {
  const auto it = archive.database.entries().find(id);
  // An id missing from the directory is turned into the same kind of failure as a failed read, so
  // callers handle one error path.
  if (it == archive.database.entries().end())
    return std::unexpected(read_failure(archive, id, DatError::NotFound{id}));
  auto bytes = read_checked(archive.database, it->second, raw);
  if (!bytes) return std::unexpected(read_failure(archive, id, bytes.error()));
  return std::move(*bytes);
}

std::expected<Selection, Failure> parse_selection(const Options& options) {
  auto selection = Selection::parse(options.types, options.ranges, options.operands);
  if (!selection) return fail(kUsage, selection.error());
  return std::move(*selection);
}

std::expected<std::vector<DatFileEntry>, Failure> select(const OpenArchive& archive,
                                                         const Selection& selection,
                                                         const Context& context, int& status) {
  auto entries = select_entries(archive.database, selection);
  // An operand the archive holds but --type leaves out is told as such, and that one message
  // says why nothing matches.
  bool filtered_out = false;
  if (!context.options.operands.empty()) {
    const IdMap& all = archive.database.entries();
    for (const IdRange& range : unmatched_ranges(all, selection)) {
      // The range is tried again without types; if it matches now, only --type kept it out. With
      // --type 0x13, an archive holding 0x06000001 answers that operand with "0x06000001 is in the
      // archive, but not of type 0x13".
      const bool present = unmatched_ranges(all, Selection{{}, {range}}).empty();
      std::string message;
      if (present) {
        std::string types;
        for (const std::uint8_t type : selection.types)
          types += fmt::format("{}{:#04x}", types.empty() ? "" : " or ", type);
        message = range.first == range.last
                      ? fmt::format("{} is in the archive, but not of type {}", hex_id(range.first),
                                    types)
                      : fmt::format("the files in {} are not of type {}", range_text(range), types);
        filtered_out = true;
      } else {
        message = range.first == range.last
                      ? fmt::format("no file {} in the archive", hex_id(range.first))
                      : fmt::format("no file in {} in the archive", range_text(range));
      }
      context.reporter.error({kNotFound, message});
      // The first problem sets the status and an earlier one is kept. The loop goes on, so each
      // unmatched operand is reported and the files that did match are still returned.
      if (status == kOk) status = kNotFound;
    }
  }
  // An empty archive with nothing selected is no error and gives an empty list. The empty message
  // below marks a failure whose reason has already been printed.
  if (entries.empty() && !selection.selects_all()) {
    if (filtered_out) return fail(kNotFound, "");
    return fail(kNotFound, "no file matches");
  }
  return entries;
}

Outcome write_stdout(ByteView bytes) {
  if (bytes.empty()) return kOk;
  // Success means that stdio took the bytes; they may still sit in its buffer.
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
    return fail(kOutputFailed, "cannot write to standard output");
  return kOk;
}

Outcome write_stdout(std::string_view text) {
  // The bytes are viewed in place, not copied, so the text has to live only until the call
  // returns.
  return write_stdout(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Outcome write_json(const Json& document) { return write_stdout(dump(document) + "\n"); }

}  // namespace tarnwick_dat::cli
