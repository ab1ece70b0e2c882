// tarnwick-dat: look inside a portal archive from the command line.
//
// Each command is one function `run_<name>(Context&)` and one entry in `define_commands`; what
// commands share (opening the archive, checked reads, messages, safe output) sits above them.
//
// The archive is only ever read. It is memory-mapped by default; if another process shrinks it
// while it is being read, the library fails the read that meets a page that is gone
// (ArchiveChanged) and the tool ends with "the archive changed while it was being read" and status
// 10, removing the output file in progress. A SIGBUS the library does not catch reaches the tool's
// own handler, which does the same. With --no-mmap the archive is read with positioned reads
// instead; a read that then comes up short is recognised by the archive's changed size and ends the
// same way.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <system_error>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/sample_archive.hpp>
#include <tarnwick_dat/cli/archive.hpp>
#include <tarnwick_dat/cli/diff.hpp>
#include <tarnwick_dat/cli/json.hpp>
#include <tarnwick_dat/cli/messages.hpp>
#include <tarnwick_dat/cli/output.hpp>
#include <tarnwick_dat/cli/readable.hpp>
#include <tarnwick_dat/cli/select.hpp>
#include <tarnwick_dat/cli/verify.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/mount/command.hpp>
#include <tarnwick_dat/region.hpp>
#include <tarnwick_dat/survey.hpp>

#ifndef TARNWICK_DAT_VERSION
#define TARNWICK_DAT_VERSION "0.0.0"
#endif

namespace tarnwick_dat::cli {
namespace {

// Exit statuses, one per class of failure.
enum Status : int {
  kOk = 0,
  kCheckFailed = 1,      // verify found a problem; survey decoded no Region; diff: they differ
  kUsage = 2,            // bad command line
  kNoArchive = 3,        // no archive, or the one named is not a readable regular file
  kOpenFailed = 4,       // the archive's header or directory cannot be read
  kNotFound = 5,         // a requested id is not in the archive; a selection matches nothing
  kDamaged = 6,          // a file is damaged: its chain cannot be read or fails a check
  kDecodeFailed = 7,     // a Region does not decode
  kOutputFailed = 8,     // standard output or an output file cannot be written
  kInternal = 9,         // an unexpected internal error (out of memory, ...)
  kArchiveChanged = 10,  // the archive changed (shrank) while it was being read
};

constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "   0  success\n"
    "   1  verify found a problem, survey decoded no Region record, or diff found a difference\n"
    "   2  bad command line\n"
    "   3  no archive: the one named is missing, empty or not a readable regular file, or none "
    "was found\n"
    "   4  the archive's header or directory cannot be read\n"
    "   5  a requested id is not in the archive, or no file matches the selection\n"
    "   6  a file is damaged (its block chain or compressed stream fails a check)\n"
    "   7  a Region record does not decode\n"
    "   8  standard output or an output file cannot be written\n"
    "   9  internal error\n"
    "  10  the archive changed while it was being read";

constexpr const char* kArchiveChangedMessage = "the archive changed while it was being read";

struct Failure {
  Failure(int status_, std::string message_, std::string debug_ = {})
      : status(status_), message(std::move(message_)), debug(std::move(debug_)) {}

  int status = kInternal;
  std::string message;
  std::string debug;  // the library's debug form, shown with --debug
};

// A command's outcome: the exit status of a completed run (0, or 1 for a failed check), or the
// failure that stopped it (already reported when `status` is set and `message` is empty).
using Outcome = std::expected<int, Failure>;

std::unexpected<Failure> fail(int status, std::string message, std::string debug = {}) {
  return std::unexpected(Failure{status, std::move(message), std::move(debug)});
}

// ---- options ------------------------------------------------------------------------------------

struct Options {
  // Shared by every command (accepted before or after the command name).
  std::vector<std::string> archive;
  bool no_mmap = false;
  bool json = false;
  bool debug = false;
  bool quiet = false;
  bool verbose = false;
  // Selections.
  std::vector<std::string> types;
  std::vector<std::string> ranges;
  std::vector<std::string> operands;
  // Command-specific.
  std::vector<std::string> directory;
  std::vector<std::string> output;
  std::string out;
  bool raw = false;
  bool keep_old = false;
  bool keep_damaged = false;
  bool force = false;
  bool long_listing = false;
  std::string old_archive;  // diff
  std::string new_archive;
  bool stat = false;
};

// ---- messages -----------------------------------------------------------------------------------

class Reporter {
 public:
  explicit Reporter(const Options& options) : options_(options) {}

  void error(const Failure& failure) const {
    std::fflush(stdout);
    if (options_.json) {
      Json document = {{"schema_version", kSchemaVersion},
                       {"error", {{"status", failure.status}, {"message", failure.message}}}};
      if (options_.debug && !failure.debug.empty()) document["error"]["debug"] = failure.debug;
      fmt::print(stderr, "{}\n", document.dump(-1, ' ', false, Json::error_handler_t::replace));
    } else {
      fmt::print(stderr, "tarnwick-dat: {}\n", failure.message);
      if (options_.debug && !failure.debug.empty())
        fmt::print(stderr, "tarnwick-dat: debug: {}\n", failure.debug);
    }
    std::fflush(stderr);
  }
  // A line of information on standard error (summaries, notes); silent with -q or --json.
  void note(const std::string& text) const {
    if (options_.quiet || options_.json) return;
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", text);
  }

 private:
  const Options& options_;
};

// ---- fatal signals ------------------------------------------------------------------------------

// The text the SIGBUS handler writes, prepared before anything is read.
char g_changed_text[512];
std::size_t g_changed_length = 0;

extern "C" void on_bus_error(int) {
  discard_pending_output();
  if (g_changed_length > 0) {
    const ssize_t ignored = ::write(STDERR_FILENO, g_changed_text, g_changed_length);
    (void)ignored;
  }
  ::_exit(kArchiveChanged);
}

extern "C" void on_termination(int signal_number) {
  discard_pending_output();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_signal_handlers(const Options& options) {
  std::string text;
  if (options.json) {
    text = Json{{"schema_version", kSchemaVersion},
                {"error", {{"status", kArchiveChanged}, {"message", kArchiveChangedMessage}}}}
               .dump() +
           "\n";
  } else {
    text = fmt::format(
        "tarnwick-dat: {} (it shrank under the memory mapping; output files "
        "in progress were removed)\n",
        kArchiveChangedMessage);
  }
  g_changed_length = std::min(text.size(), sizeof g_changed_text);
  std::memcpy(g_changed_text, text.data(), g_changed_length);

  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_bus_error;
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGBUS, &action, nullptr);
  action.sa_handler = on_termination;
  // SIGPIPE (`extract -v | head`) still ends the tool quietly, as it does other tools.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    ::sigaction(signal_number, &action, nullptr);
  // A file-size limit makes the write fail (EFBIG) instead of killing the process.
  ::signal(SIGXFSZ, SIG_IGN);
}

// ---- the archive --------------------------------------------------------------------------------

using Archive = OpenArchive;

std::expected<Archive, Failure> open_archive(const Options& options, bool load_directory = true) {
  ArchiveRequest request;
  if (!options.archive.empty()) request.path = options.archive.front();
  request.memory_map = !options.no_mmap;
  request.load_directory = load_directory;
  auto archive = cli::open_archive(request);
  if (!archive) {
    const int status =
        archive.error().kind == ArchiveError::Kind::NoArchive ? kNoArchive : kOpenFailed;
    return fail(status, std::move(archive.error().message), std::move(archive.error().debug));
  }
  return std::move(*archive);
}

// What the reader gathers without the checks (for --keep-damaged).
std::expected<Bytes, DatError> unchecked_read(const DatDatabase& database,
                                              const DatFileEntry& entry, bool raw) {
  if (raw) return database.read_file_data(entry.offset, entry.size);
  return database.get_file(entry.id);
}

// The failure for a read of `id` that did not succeed.
Failure read_failure(const Archive& archive, std::uint32_t id, const DatError& error) {
  // Under the mapping the library reports the shrinking itself; a positioned read comes up short.
  if (error.archive_changed())
    return {kArchiveChanged,
            fmt::format("{} (it shrank under the memory mapping)", kArchiveChangedMessage),
            debug_message(error)};
  if (archive.changed()) return {kArchiveChanged, kArchiveChangedMessage, debug_message(error)};
  if (error.kind() == DatError::Kind::NotFound)
    return {kNotFound, plain_message(error), debug_message(error)};
  return {kDamaged, fmt::format("{}: {}", hex_id(id), plain_message(error)), debug_message(error)};
}

std::expected<Bytes, Failure> read_file(const Archive& archive, std::uint32_t id, bool raw) {
  const auto it = archive.database.entries().find(id);
  if (it == archive.database.entries().end())
    return std::unexpected(read_failure(archive, id, DatError::NotFound{id}));
  auto bytes = read_checked(archive.database, it->second, raw);
  if (!bytes) return std::unexpected(read_failure(archive, id, bytes.error()));
  return std::move(*bytes);
}

// ---- output -------------------------------------------------------------------------------------

Outcome write_stdout(ByteView bytes) {
  if (bytes.empty()) return kOk;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
    return fail(kOutputFailed, "cannot write to standard output");
  return kOk;
}

Outcome write_stdout(std::string_view text) {
  return write_stdout(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Outcome write_json(const Json& document) { return write_stdout(dump(document) + "\n"); }

// ---- the context every command gets -------------------------------------------------------------

struct Context {
  Options& options;
  Reporter& reporter;
};

std::expected<Selection, Failure> parse_selection(const Options& options) {
  auto selection = Selection::parse(options.types, options.ranges, options.operands);
  if (!selection) return fail(kUsage, selection.error());
  return std::move(*selection);
}

// The selected entries; an explicit selection that picks nothing, or an operand that names no
// file, is reported. `status` receives kNotFound for each such operand.
std::expected<std::vector<DatFileEntry>, Failure> select(const Archive& archive,
                                                         const Selection& selection,
                                                         const Context& context, int& status) {
  auto entries = select_entries(archive.database, selection);
  if (!context.options.operands.empty()) {
    for (const IdRange& range : unmatched_ranges(archive.database.entries(), selection)) {
      context.reporter.error(
          {kNotFound, range.first == range.last
                          ? fmt::format("no file {} in the archive", hex_id(range.first))
                          : fmt::format("no file in {} in the archive", range_text(range))});
      if (status == kOk) status = kNotFound;
    }
  }
  if (entries.empty() && !selection.selects_all()) {
    if (status != kOk) return fail(status, "no file matches");
    return fail(kNotFound, "no file matches");
  }
  return entries;
}

// ---- commands -----------------------------------------------------------------------------------

std::string printable(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  return text;
}

Outcome run_info(Context& context) {
  auto archive = open_archive(context.options);
  if (!archive) return std::unexpected(archive.error());
  const DatDatabase& database = archive->database;

  if (context.options.json) {
    return write_json(info_document(archive->path.string(), database, to_string(archive->source)));
  }

  std::map<std::uint32_t, std::uint64_t> per_type;
  for (const auto& [id, entry] : database.entries()) ++per_type[id >> 24];

  const DatHeader& h = database.header();
  std::string text;
  auto line = [&](std::string_view key, const std::string& value) {
    text += fmt::format("{}: {}\n", key, value);
  };
  line("archive", fmt::format("{} ({})", archive->path.string(), describe(archive->source)));
  line("archive_size", fmt::format("{}", database.archive_size()));
  line("entries", fmt::format("{}", database.entries().size()));
  text += "header:\n";
  auto field = [&](std::string_view key, const std::string& value) {
    text += fmt::format("  {}: {}\n", key, value);
  };
  field("magic", fmt::format("{:#010x}", h.magic));
  field("block_size", fmt::format("{}", h.block_size));
  field("file_size", fmt::format("{}", h.file_size));
  field("dataset", fmt::format("{}", h.dataset));
  field("subset", fmt::format("{}", h.subset));
  field("free_head", fmt::format("{:#010x}", h.free_head));
  field("free_tail", fmt::format("{:#010x}", h.free_tail));
  field("free_count", fmt::format("{}", h.free_count));
  field("root_offset", fmt::format("{:#010x}", h.root_offset));
  field("new_lru", fmt::format("{}", h.new_lru));
  field("old_lru", fmt::format("{}", h.old_lru));
  field("use_lru", fmt::format("{}", h.use_lru));
  field("master_map_id", fmt::format("{:#010x}", h.master_map_id));
  field("engine_version", fmt::format("{}", h.engine_version));
  field("game_version", fmt::format("{}", h.game_version));
  std::string hex;
  for (std::uint8_t b : h.version_string) hex += fmt::format("{}{:02x}", hex.empty() ? "" : " ", b);
  field("version_string", fmt::format("{} \"{}\"", hex, printable(h.version_string)));
  field("version_minor", fmt::format("{}", h.version_minor));
  text += "files_per_type:\n";
  for (const auto& [type, count] : per_type) text += fmt::format("  {:#04x}: {}\n", type, count);
  return write_stdout(text);
}

Outcome run_ls(Context& context) {
  auto selection = parse_selection(context.options);
  if (!selection) return std::unexpected(selection.error());
  auto archive = open_archive(context.options);
  if (!archive) return std::unexpected(archive.error());
  int status = kOk;
  auto entries = select(*archive, *selection, context, status);
  if (!entries) return std::unexpected(entries.error());
  const bool long_listing = context.options.long_listing;

  // The content size of each entry (-l): from the stream's size word, without decompressing.
  std::vector<std::optional<std::uint32_t>> content(entries->size());
  std::uint64_t unreadable = 0;
  if (long_listing) {
    for (std::size_t i = 0; i < entries->size(); ++i) {
      auto size = archive->database.content_size((*entries)[i]);
      if (size) {
        content[i] = *size;
        continue;
      }
      Failure failure = read_failure(*archive, (*entries)[i].id, size.error());
      if (failure.status == kArchiveChanged) return std::unexpected(std::move(failure));
      context.reporter.error(failure);
      ++unreadable;
      if (status == kOk) status = failure.status;
    }
  }

  if (context.options.json) {
    Json list = Json::array();
    for (std::size_t i = 0; i < entries->size(); ++i) {
      Json item = to_json((*entries)[i]);
      if (long_listing) item["content_size"] = content[i] ? Json(*content[i]) : Json(nullptr);
      list.push_back(std::move(item));
    }
    if (auto done = write_json({{"schema_version", kSchemaVersion}, {"entries", std::move(list)}});
        !done)
      return done;
    return status;
  }
  std::string text;
  std::uint64_t stored_total = 0;
  std::uint64_t content_total = 0;
  std::uint64_t compressed = 0;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const DatFileEntry& entry = (*entries)[i];
    stored_total += entry.size;
    if (entry.compressed()) ++compressed;
    if (!long_listing) {
      text += fmt::format("{}  {:>10}  {:<10}  {:#010x}\n", hex_id(entry.id), entry.size,
                          entry.compressed() ? "compressed" : "stored", entry.offset);
      continue;
    }
    if (content[i]) content_total += *content[i];
    text += fmt::format("{}  {:>10}  {:>10}  {:<10}  {:>10}  {:>5}  {:#010x}\n", hex_id(entry.id),
                        entry.size, content[i] ? fmt::format("{}", *content[i]) : "?",
                        entry.compressed() ? "compressed" : "stored", entry.timestamp,
                        entry.version, entry.offset);
  }
  if (long_listing)
    text +=
        fmt::format("total: {} file{}, {} compressed, {} bytes stored, {} bytes of content{}\n",
                    entries->size(), entries->size() == 1 ? "" : "s", compressed, stored_total,
                    content_total, unreadable ? fmt::format(" ({} unreadable)", unreadable) : "");
  if (auto done = write_stdout(text); !done) return done;
  return status;
}

Outcome run_cat(Context& context) {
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
    if (auto out = identity_of(STDOUT_FILENO); out && *out == archive->identity)
      return fail(kOutputFailed, "standard output is the archive being read; nothing written");
  }
  int status = kOk;
  Bytes collected;
  for (const std::uint32_t id : ids) {
    auto bytes = read_file(*archive, id, context.options.raw);
    if (!bytes) {
      if (bytes.error().status == kArchiveChanged) return std::unexpected(bytes.error());
      context.reporter.error(bytes.error());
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

// "[#######.............]  120/400" on one terminal line, redrawn as it advances.
class ProgressBar {
 public:
  ProgressBar(std::size_t total, bool enabled) : total_(total), enabled_(enabled && total > 0) {}

  void update(std::size_t done) {
    if (!enabled_) return;
    const std::size_t filled = done * kWidth / total_;
    if (drawn_ && filled == filled_ && done != total_) return;
    filled_ = filled;
    drawn_ = true;
    fmt::print(stderr, "\r[{}{}] {}/{}", std::string(filled, '#'),
               std::string(kWidth - filled, '.'), done, total_);
    std::fflush(stderr);
  }
  // Clears the bar's line so that a message can take it.
  void clear() {
    if (enabled_ && drawn_) fmt::print(stderr, "\r\x1b[K");
    drawn_ = false;
  }

 private:
  static constexpr std::size_t kWidth = 40;
  std::size_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::size_t filled_ = 0;
};

Outcome run_extract(Context& context) {
  const Options& options = context.options;
  auto selection = parse_selection(options);
  if (!selection) {
    if (options.directory.empty() && options.operands.size() == 1 &&
        !parse_range(options.operands.front()))
      selection.error().message += " (the output directory is given with -C DIR)";
    return std::unexpected(selection.error());
  }
  auto archive = open_archive(options);
  if (!archive) return std::unexpected(archive.error());
  int status = kOk;
  auto entries = select(*archive, *selection, context, status);
  if (!entries) return std::unexpected(entries.error());
  const std::filesystem::path dir_path = options.directory.empty() ? "." : options.directory[0];
  auto dir = open_output_dir(dir_path);
  if (!dir) return fail(kOutputFailed, dir.error().message);

  ProgressBar progress(entries->size(), !options.quiet && !options.verbose && !options.json &&
                                            ::isatty(STDERR_FILENO) == 1);
  std::size_t written = 0;
  std::size_t kept = 0;
  std::size_t damaged = 0;
  std::size_t unwritten = 0;
  auto report = [&](const Failure& failure) {
    progress.clear();
    context.reporter.error(failure);
    if (status == kOk) status = failure.status;
  };
  const WriteOptions write_options{.keep_existing = options.keep_old, .protect = archive->identity};
  for (std::size_t i = 0; i < entries->size(); ++i) {
    progress.update(i);
    const DatFileEntry& entry = (*entries)[i];
    const std::string name = file_name(entry.id);
    const std::string shown = (dir_path / name).string();

    auto bytes = read_checked(archive->database, entry, options.raw);
    if (!bytes) {
      Failure failure = read_failure(*archive, entry.id, bytes.error());
      if (failure.status == kArchiveChanged) {
        progress.clear();
        return std::unexpected(std::move(failure));
      }
      ++damaged;
      if (!options.keep_damaged) {
        failure.message += "; not extracted";
        report(failure);
        continue;
      }
      auto gathered = unchecked_read(archive->database, entry, options.raw);
      if (!gathered) {
        failure.message += "; not extracted (nothing could be read)";
        report(failure);
        continue;
      }
      failure.message += "; extracted as read (--keep-damaged)";
      report(failure);
      bytes = std::move(gathered);
    }

    auto done = write_file_at(dir->get(), name, *bytes, write_options, shown);
    if (!done) {
      ++unwritten;
      // No space, no permission, a read-only file system: every further file would fail the
      // same way, so one message ends the run.
      if (done.error().repeats()) {
        progress.clear();
        return fail(kOutputFailed,
                    fmt::format("{}; stopped, {} of {} files not extracted", done.error().message,
                                entries->size() - written - kept, entries->size()));
      }
      report({kOutputFailed, done.error().message});
      continue;
    }
    if (*done == WriteResult::Kept) {
      ++kept;
      if (options.verbose) {
        if (auto printed = write_stdout(shown + " (kept: already there)\n"); !printed)
          return printed;
        std::fflush(stdout);
      }
      continue;
    }
    ++written;
    if (options.verbose) {
      if (auto printed = write_stdout(shown + "\n"); !printed) return printed;
      if (std::fflush(stdout) != 0) return fail(kOutputFailed, "cannot write to standard output");
    }
  }
  progress.update(entries->size());
  progress.clear();

  std::string summary =
      fmt::format("extracted {} of {} files to {}", written, entries->size(), dir_path.string());
  if (kept) summary += fmt::format(", {} kept", kept);
  if (damaged) summary += fmt::format(", {} damaged", damaged);
  if (unwritten) summary += fmt::format(", {} not written", unwritten);
  context.reporter.note(summary);
  if (status != kOk) return fail(status, "");
  return kOk;
}

Outcome run_region(Context& context) {
  if (context.options.operands.size() != 1) return fail(kUsage, "region takes one ID");
  auto id = parse_id(context.options.operands.front());
  if (!id) return fail(kUsage, "ID: " + id.error());
  if (!survey::is_region_id(*id))
    return fail(kUsage,
                fmt::format("{} is not a Region id (0x13000000 to 0x13ffffff)", hex_id(*id)));
  auto archive = open_archive(context.options);
  if (!archive) return std::unexpected(archive.error());
  auto bytes = read_file(*archive, *id, false);
  if (!bytes) return std::unexpected(bytes.error());

  RecordCursor cursor(*bytes);
  auto region = file_type::region::Region::unpack(cursor);
  if (!region)
    return fail(
        kDecodeFailed,
        fmt::format("{}: Region does not decode: {}", hex_id(*id), one_line(region.error())),
        region.error().text());
  if (context.options.json) return write_json(region_document(*id, *region));
  return write_stdout("id: " + hex_id(*id) + "\n" + render_readable(to_json(*region)));
}

Outcome run_survey(Context& context) {
  auto archive = open_archive(context.options);
  if (!archive) return std::unexpected(archive.error());
  // Region ids in id order, so that two runs print the same samples in the same order.
  survey::SurveyResult result;
  std::uint64_t damaged = 0;
  std::uint64_t undecodable = 0;
  std::optional<Failure> first_damage;
  Selection regions;
  regions.types = {0x13};
  for (const DatFileEntry& entry : select_entries(archive->database, regions)) {
    auto bytes = read_checked(archive->database, entry, false);
    if (!bytes) {
      Failure failure = read_failure(*archive, entry.id, bytes.error());
      if (failure.status == kArchiveChanged) return std::unexpected(std::move(failure));
      ++damaged;
      if (!first_damage) first_damage = std::move(failure);
      continue;
    }
    RecordCursor cursor(*bytes);
    auto region = file_type::region::Region::unpack(cursor);
    if (!region) {
      ++undecodable;
      continue;
    }
    survey::add_region(result, *region);
  }

  Outcome printed = kOk;
  if (context.options.json) {
    const auto& c = result.counters;
    Json samples = Json::array();
    for (const auto& s : result.samples)
      samples.push_back({{"terrain_type", s.terrain_type},
                         {"min_b", s.min_b},
                         {"max_b", s.max_b},
                         {"min_s", s.min_s},
                         {"max_s", s.max_s},
                         {"min_h", s.min_h},
                         {"max_h", s.max_h}});
    printed = write_json({{"schema_version", kSchemaVersion},
                          {"region_records", c.region_records},
                          {"terrain_types", c.terrain_types},
                          {"nonzero_bright", c.nonzero_bright},
                          {"nonzero_saturate", c.nonzero_saturate},
                          {"nonzero_hue", c.nonzero_hue},
                          {"max_bright", c.max_bright},
                          {"max_saturate", c.max_saturate},
                          {"max_hue", c.max_hue},
                          {"damaged_regions", damaged},
                          {"undecodable_regions", undecodable},
                          {"samples", std::move(samples)}});
  } else {
    printed = write_stdout(survey::format_report(result));
  }
  if (!printed) return printed;
  if (undecodable)
    context.reporter.note(fmt::format("note: {} Region record{} did not decode and {} left out",
                                      undecodable, undecodable == 1 ? "" : "s",
                                      undecodable == 1 ? "was" : "were"));
  if (damaged) {
    first_damage->message =
        fmt::format("{} damaged Region file{} left out of the survey (first: {})", damaged,
                    damaged == 1 ? "" : "s", first_damage->message);
    return std::unexpected(std::move(*first_damage));
  }
  if (result.counters.region_records == 0)
    return fail(kCheckFailed, "expected at least 1 Region (0x13) record in retail portal.dat");
  return kOk;
}

Outcome run_verify(Context& context) {
  // The checker reads the directory itself, so that it reports damage the reader stops at.
  auto archive = open_archive(context.options, /*load_directory=*/false);
  if (!archive) return std::unexpected(archive.error());
  const Report report = verify_archive(archive->database);
  if (archive->changed()) return fail(kArchiveChanged, kArchiveChangedMessage);
  if (auto printed =
          context.options.json ? write_json(to_json(report)) : write_stdout(format_text(report));
      !printed)
    return printed;
  return report.ok() ? kOk : kCheckFailed;
}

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

// ---- the command line ---------------------------------------------------------------------------

struct Command {
  std::string name;
  CLI::App* app = nullptr;
  std::function<Outcome(Context&)> run;
};

// The options every command accepts, before or after its name.
// mount MOUNTPOINT: the archive as a read-only file system, until unmounted.
Outcome run_mount(Context& context, const mount::Command& command) {
  // The archive is chosen and refused by the same rules as for every command; the mount then
  // opens it for positioned reads of its own.
  std::string path;
  ArchiveSource source;
  {
    auto archive = open_archive(context.options);
    if (!archive) return std::unexpected(archive.error());
    path = archive->path.string();
    source = archive->source;
  }
  // libfuse takes SIGINT, SIGTERM and SIGHUP over only where they have no handler: there they
  // unmount, and the outputs the other commands guard do not exist.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal_number, SIG_DFL);
  auto mounted = command.run(path, std::string(to_string(source)));
  if (mounted) return kOk;
  using Kind = mount::Failure::Kind;
  const Kind kind = mounted.error().kind;
  return fail(kind == Kind::Usage        ? kUsage
              : kind == Kind::OpenFailed ? kOpenFailed
                                         : kOutputFailed,
              mounted.error().message);
}

// diff OLD NEW: 0 when the content is the same, 1 when it differs, 6 when a file of either side
// cannot be read (the comparison goes on past it).
Outcome run_diff(Context& context) {
  const Options& options = context.options;
  auto selection = parse_selection(options);
  if (!selection) return std::unexpected(selection.error());
  auto request = [&](const std::string& path, const char* name) {
    ArchiveRequest request;
    request.path = path;
    request.use_environment = false;
    request.discover = false;
    request.memory_map = !options.no_mmap;
    request.option_name = name;
    return request;
  };
  // Loading a large directory takes a while: the two archives open at once.
  auto old_opening = std::async(
      std::launch::async, [&] { return cli::open_archive(request(options.old_archive, "OLD")); });
  auto new_archive = cli::open_archive(request(options.new_archive, "NEW"));
  auto old_archive = old_opening.get();
  for (auto* opened : {&old_archive, &new_archive}) {
    if (*opened) continue;
    const int status =
        opened->error().kind == ArchiveError::Kind::NoArchive ? kNoArchive : kOpenFailed;
    return fail(status, std::move(opened->error().message), std::move(opened->error().debug));
  }

  const DiffResult result = diff_archives(old_archive->database, new_archive->database,
                                          {.filter = *selection, .region_fields = !options.stat});
  if (old_archive->changed() || new_archive->changed())
    return fail(kArchiveChanged, kArchiveChangedMessage);
  Outcome printed = kOk;
  if (options.json) {
    printed = write_json(to_json(result, options.stat));
  } else if (!options.quiet) {
    printed = write_stdout(
        options.stat ? render_stat(result)
                     : render_text(result, {.verbose = options.verbose, .max_field_lines = 20}));
  }
  if (!printed) return printed;
  if (const auto problems = result.totals().problems; problems != 0)
    return fail(kDamaged,
                fmt::format("{} file{} could not be read", problems, problems == 1 ? "" : "s"));
  return result.same() ? kOk : kCheckFailed;
}

void add_shared_options(CLI::App* app, Options& options) {
  app->add_option("-a,--archive", options.archive, "Archive file (portal.dat)")
      ->type_name("PATH")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group("Shared options");
  app->add_flag("--no-mmap", options.no_mmap,
                "Read the archive with positioned reads instead of mapping it")
      ->group("Shared options");
  app->add_flag("--json", options.json, "Write JSON (errors too, on standard error)")
      ->group("Shared options");
  app->add_flag("--debug", options.debug, "Also show the library's exact form of errors")
      ->group("Shared options");
  app->add_flag("-q,--quiet", options.quiet, "No summaries or notes")->group("Shared options");
}

// --type and --range; with `operand_help`, ids and ranges as operands too.
void add_selection(CLI::App* app, Options& options, const std::string& operand_help) {
  app->add_option("--type", options.types, "Only ids whose top byte is TYPE (e.g. 13); repeatable")
      ->type_name("TYPE")
      ->expected(1)
      ->allow_extra_args(false)
      ->take_all();
  app->add_option("--range", options.ranges,
                  "Only ids in FIRST-LAST, inclusive; FIRST- and -LAST are open-ended; "
                  "repeatable")
      ->type_name("RANGE")
      ->expected(1)
      ->allow_extra_args(false)
      ->take_all();
  if (!operand_help.empty())
    app->add_option("ID", options.operands, operand_help)->type_name("ID|RANGE");
}

std::vector<Command> define_commands(CLI::App& app, Options& options,
                                     std::unique_ptr<mount::Command>& mount_command) {
  std::vector<Command> commands;
  auto add = [&](const std::string& name, const std::string& description,
                 std::function<Outcome(Context&)> run) {
    CLI::App* command = app.add_subcommand(name, description);
    add_shared_options(command, options);
    commands.push_back({name, command, std::move(run)});
    return command;
  };

  add("info", "Header fields, entry count, archive size and files per type", run_info);

  auto* ls =
      add("ls", "One line per entry, sorted by id: id, size, compressed or stored, offset", run_ls);
  add_selection(ls, options, "Ids or ranges to list (hex, as printed)");
  ls->add_flag("-l,--long", options.long_listing,
               "Long listing: stored size, content size, compressed, timestamp, version, offset; "
               "and a totals line");

  auto* cat = add("cat", "Write files' bytes to standard output (or -o FILE)", run_cat);
  cat->add_option("ID", options.operands, "File ids (hex, as printed)")->required();
  cat->add_flag("--raw", options.raw, "The stored bytes, not decompressed");
  cat->add_option("-o,--output", options.output, "Write to FILE (atomically) instead")
      ->type_name("FILE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  auto* extract =
      add("extract", "Write the selected files (all by default) to DIR/<id>.bin, e.g. 13000000.bin",
          run_extract);
  add_selection(extract, options, "Ids or ranges to extract (hex, as printed)");
  extract
      ->add_option("-C,--directory", options.directory,
                   "Output directory, created when missing (default: the current one)")
      ->type_name("DIR")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  extract->add_flag("--raw", options.raw, "The stored bytes, not decompressed");
  extract->add_flag("-k,--keep-old-files", options.keep_old, "Leave existing files alone");
  extract->add_flag("--keep-damaged", options.keep_damaged,
                    "Write damaged files as the reader gathers them (still reported)");
  extract->add_flag("-v,--verbose", options.verbose, "List each file as it is written");

  auto* region = add("region", "Decode a Region record", run_region);
  region->add_option("ID", options.operands, "Region id (13000000 to 13ffffff)")->required();

  add("survey",
      "The vertex-modulation survey of the archive's Regions, in id order, on standard output",
      run_survey);
  add("verify",
      "Check the archive: header, directory, which chain holds each block, compressed sizes, "
      "Regions; list each problem",
      run_verify);

  auto* sample = add("sample", "Write the sample archive to OUT", run_sample);
  sample->add_option("OUT", options.out, "Output file")->required();
  sample->add_flag("-f,--force", options.force, "Replace an existing OUT");

  auto* mount =
      add("mount",
          "Mount the archive read-only at MOUNTPOINT: /info.json, /<type>/<id>.bin and "
          "/regions/<id>.json; unmount with fusermount3 -u MOUNTPOINT",
          [&mount_command](Context& context) { return run_mount(context, *mount_command); });
  mount_command = std::make_unique<mount::Command>(mount);

  auto* diff = add("diff",
                   "Files added, removed and changed from OLD to NEW, and the fields of changed "
                   "Regions; exit status 0 when the content is the same, 1 when it differs",
                   run_diff);
  diff->add_option("OLD", options.old_archive, "The older archive")->required();
  diff->add_option("NEW", options.new_archive, "The newer archive")->required();
  add_selection(diff, options, "");
  diff->add_flag("--stat", options.stat, "Only the counts per type byte");
  diff->add_flag("-v,--verbose", options.verbose,
                 "Also list files whose content is the same but stored differently");

  return commands;
}

// The first argument that is not an option or an option's value: the command name.
std::optional<std::string> command_word(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    if (arg == "-a" || arg == "--archive") {
      ++i;
      continue;
    }
    if (arg.starts_with("-") && arg != "-") continue;
    return std::string(arg);
  }
  return std::nullopt;
}

std::string command_list(const std::vector<Command>& commands) {
  std::string list;
  for (const Command& c : commands) list += (list.empty() ? "" : ", ") + c.name;
  return list + ", help";
}

int run(int argc, char** argv) {
  CLI::App app{
      "Look inside a portal archive: list it, pull files out, read its Regions, check it for "
      "damage. The archive is only ever read.\n"
      "The archive is --archive PATH, else $TARNWICK_PORTAL_DAT, else dats/portal.dat at the top "
      "of the source tree the tool was built from.\n"
      "Ids, types and ranges are hexadecimal, with or without 0x, as the tool prints them.",
      "tarnwick-dat"};
  app.set_version_flag("--version", std::string("tarnwick-dat ") + TARNWICK_DAT_VERSION);
  Options options;
  add_shared_options(&app, options);
  std::unique_ptr<mount::Command> mount_command;
  std::vector<Command> commands = define_commands(app, options, mount_command);
  std::string help_topic;
  auto* help = app.add_subcommand("help", "Show the help of the tool or of one command");
  help->add_option("COMMAND", help_topic, "A command");
  // The exit-status table belongs to the tool's own help, not to every command's.
  for (const Command& c : commands) c.app->footer("");
  app.footer(kExitStatusHelp);
  app.require_subcommand(1);

  Reporter reporter(options);
  // Errors met while parsing are JSON too when --json is anywhere on the line.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--json") options.json = true;
  if (const auto word = command_word(argc, argv)) {
    const bool known =
        *word == "help" || std::any_of(commands.begin(), commands.end(),
                                       [&](const Command& c) { return c.name == *word; });
    if (!known) {
      reporter.error({kUsage, fmt::format("unknown command '{}' (commands: {})", *word,
                                          command_list(commands))});
      return kUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::RequiredError& e) {
    if (app.get_subcommands().empty()) {
      reporter.error({kUsage, fmt::format("no command given (commands: {}; see 'tarnwick-dat "
                                          "help')",
                                          command_list(commands))});
    } else {
      reporter.error({kUsage, fmt::format("{} (see 'tarnwick-dat help {}')", e.what(),
                                          app.get_subcommands().front()->get_name())});
    }
    return kUsage;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::string where = "tarnwick-dat help";
    if (!app.get_subcommands().empty()) where += " " + app.get_subcommands().front()->get_name();
    reporter.error({kUsage, fmt::format("{} (see '{}')", e.what(), where)});
    return kUsage;
  }

  if (*help) {
    if (help_topic.empty()) {
      // app.help() would describe the selected subcommand, `help` itself.
      fmt::print("{}",
                 app.get_formatter()->make_help(&app, "tarnwick-dat", CLI::AppFormatMode::Normal));
      return kOk;
    }
    for (const Command& c : commands)
      if (c.name == help_topic) {
        fmt::print("{}", c.app->help());
        return kOk;
      }
    reporter.error({kUsage, fmt::format("unknown command '{}' (commands: {})", help_topic,
                                        command_list(commands))});
    return kUsage;
  }

  // An option that takes a value may be given once, before or after the command name.
  for (const char* name : {"--archive", "--directory", "--output"}) {
    std::size_t given = 0;
    std::vector<const CLI::App*> places = {&app};
    if (!app.get_subcommands().empty()) places.push_back(app.get_subcommands().front());
    for (const CLI::App* where : places) {
      for (const CLI::Option* option : where->get_options())
        if (option->check_lname(name + 2)) given += option->count();
    }
    if (given > 1) {
      reporter.error({kUsage, fmt::format("{} given more than once", name)});
      return kUsage;
    }
  }

  install_signal_handlers(options);
  Outcome outcome = kOk;
  for (Command& command : commands) {
    if (!*command.app) continue;
    Context context{options, reporter};
    outcome = command.run(context);
  }

  if (outcome && std::fflush(stdout) != 0)
    outcome = fail(kOutputFailed, "cannot write to standard output");
  if (!outcome) {
    if (!outcome.error().message.empty()) reporter.error(outcome.error());
    return outcome.error().status;
  }
  return *outcome;
}

}  // namespace
}  // namespace tarnwick_dat::cli

int main(int argc, char** argv) {
  try {
    return tarnwick_dat::cli::run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("tarnwick-dat: out of memory\n", stderr);
    return tarnwick_dat::cli::kInternal;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "tarnwick-dat: internal error: {}\n", e.what());
    return tarnwick_dat::cli::kInternal;
  }
}
