// tarnwick-dat: look inside a portal archive from the command line.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/sample_archive.hpp>
#include <tarnwick_dat/cli/json.hpp>
#include <tarnwick_dat/cli/messages.hpp>
#include <tarnwick_dat/cli/output.hpp>
#include <tarnwick_dat/cli/readable.hpp>
#include <tarnwick_dat/cli/select.hpp>
#include <tarnwick_dat/cli/verify.hpp>
#include <tarnwick_dat/mount/command.hpp>
#include <tarnwick_dat/region.hpp>
#include <tarnwick_dat/survey.hpp>

namespace tarnwick_dat::cli {
namespace {

// Exit statuses, one per class of failure.
enum Status : int {
  kOk = 0,
  kCheckFailed = 1,   // verify found a problem; survey decoded no Region
  kUsage = 2,         // bad command line: unknown option, malformed id, range or type
  kNoArchive = 3,     // no --archive, and neither TARNWICK_PORTAL_DAT nor discovery found one
  kOpenFailed = 4,    // the archive cannot be opened, or its header or directory cannot be read
  kNotFound = 5,      // the requested id is not in the archive
  kReadFailed = 6,    // a file's block chain cannot be read
  kDecodeFailed = 7,  // a Region does not decode
  kOutputFailed = 8,  // standard output or an output file cannot be written
  kInternal = 9,      // an unexpected internal error (out of memory, ...)
};

constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  success\n"
    "  1  verify found a problem, or survey decoded no Region record\n"
    "  2  bad command line (unknown option, malformed id, range or type)\n"
    "  3  no archive: none given, TARNWICK_PORTAL_DAT unset or missing, none discovered\n"
    "  4  the archive cannot be opened, or its header or directory cannot be read\n"
    "  5  the requested file id is not in the archive\n"
    "  6  a file's block chain cannot be read\n"
    "  7  a Region record does not decode\n"
    "  8  standard output or an output file cannot be written\n"
    "  9  internal error\n"
    "Errors are reported as one line on standard error.";

struct Failure {
  int status;
  std::string message;
};

// A command's outcome: the exit status of a completed run (0, or 1 for a failed check), or the
// failure that stopped it.
using Outcome = std::expected<int, Failure>;

std::unexpected<Failure> fail(int status, std::string message) {
  return std::unexpected(Failure{status, std::move(message)});
}

void print_error(const std::string& message) {
  std::fflush(stdout);
  fmt::print(stderr, "tarnwick-dat: {}\n", message);
}

struct Options {
  std::string archive;
  std::string type;
  std::string range;
  std::string id;
  std::string dir;
  std::string out;
  bool json = false;
  bool raw = false;
};

Outcome write_stdout(ByteView bytes) {
  if (bytes.empty()) return kOk;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
    return fail(kOutputFailed, "cannot write to standard output");
  return kOk;
}

Outcome write_stdout(std::string_view text) {
  return write_stdout(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::filesystem::path, Failure> archive_path(const Options& options) {
  if (!options.archive.empty()) return std::filesystem::path(options.archive);
  if (auto found = utils::get_portal_dat_path()) return *found;
  return fail(kNoArchive, "no archive: pass --archive PATH or set TARNWICK_PORTAL_DAT");
}

std::expected<DatDatabase, Failure> open_archive(const std::filesystem::path& path) {
  auto database = DatDatabase::open(path);
  if (!database)
    return fail(kOpenFailed,
                fmt::format("cannot open archive {}: {}", path.string(), reason(database.error())));
  return std::move(*database);
}

std::expected<EntryFilter, Failure> parse_filter(const Options& options) {
  EntryFilter filter;
  if (!options.type.empty()) {
    auto type = parse_number(options.type, 0xFF);
    if (!type) return fail(kUsage, "--type: " + type.error());
    filter.type = static_cast<std::uint8_t>(*type);
  }
  if (!options.range.empty()) {
    auto range = parse_range(options.range);
    if (!range) return fail(kUsage, "--range: " + range.error());
    filter.range = *range;
  }
  return filter;
}

std::expected<std::uint32_t, Failure> parse_id_argument(const std::string& text) {
  auto id = parse_id(text);
  if (!id) return fail(kUsage, "ID: " + id.error());
  return *id;
}

// A file's bytes: decompressed unless `raw`.
std::expected<Bytes, Failure> read_file(const DatDatabase& database, std::uint32_t id, bool raw) {
  auto bytes = [&]() -> std::expected<Bytes, DatError> {
    if (!raw) return database.get_file(id);
    const auto it = database.entries().find(id);
    if (it == database.entries().end()) return std::unexpected(DatError::NotFound{id});
    return database.read_file_data(it->second.offset, it->second.size);
  }();
  if (!bytes) {
    const int status = bytes.error().kind() == DatError::Kind::NotFound ? kNotFound : kReadFailed;
    if (status == kNotFound) return fail(status, reason(bytes.error()));
    return fail(status, fmt::format("{}: {}", hex_id(id), reason(bytes.error())));
  }
  return std::move(*bytes);
}

// ---- commands ---------------------------------------------------------------------------------

Outcome run_info(const Options& options) {
  auto path = archive_path(options);
  if (!path) return std::unexpected(path.error());
  auto database = open_archive(*path);
  if (!database) return std::unexpected(database.error());

  Json document = info_document(path->string(), *database);
  if (options.json) return write_stdout(dump(document) + "\n");
  document.erase("schema_version");
  return write_stdout(render_readable(document));
}

Outcome run_ls(const Options& options) {
  auto filter = parse_filter(options);
  if (!filter) return std::unexpected(filter.error());
  auto path = archive_path(options);
  if (!path) return std::unexpected(path.error());
  auto database = open_archive(*path);
  if (!database) return std::unexpected(database.error());

  const auto entries = select_entries(*database, *filter);
  if (options.json) {
    Json list = Json::array();
    for (const auto& entry : entries) list.push_back(to_json(entry));
    return write_stdout(
        dump(Json{{"schema_version", kSchemaVersion}, {"entries", std::move(list)}}) + "\n");
  }
  std::string text;
  for (const auto& entry : entries)
    text += fmt::format("{}  {:>10}  {:<10}  {:#010x}\n", hex_id(entry.id), entry.size,
                        entry.compressed() ? "compressed" : "stored", entry.offset);
  return write_stdout(text);
}

Outcome run_cat(const Options& options) {
  auto id = parse_id_argument(options.id);
  if (!id) return std::unexpected(id.error());
  auto path = archive_path(options);
  if (!path) return std::unexpected(path.error());
  auto database = open_archive(*path);
  if (!database) return std::unexpected(database.error());
  auto bytes = read_file(*database, *id, options.raw);
  if (!bytes) return std::unexpected(bytes.error());
  return write_stdout(*bytes);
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
  void finish() {
    if (enabled_ && drawn_) fmt::print(stderr, "\n");
    drawn_ = false;
  }

 private:
  static constexpr std::size_t kWidth = 40;
  std::size_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::size_t filled_ = 0;
};

Outcome run_extract(const Options& options) {
  auto filter = parse_filter(options);
  if (!filter) return std::unexpected(filter.error());
  auto path = archive_path(options);
  if (!path) return std::unexpected(path.error());
  auto database = open_archive(*path);
  if (!database) return std::unexpected(database.error());
  auto dir = open_output_dir(options.dir);
  if (!dir) return fail(kOutputFailed, dir.error());

  const auto entries = select_entries(*database, *filter);
  ProgressBar progress(entries.size(), ::isatty(STDERR_FILENO) == 1);
  int status = kOk;
  std::size_t written = 0;
  auto report = [&](const Failure& failure) {
    progress.clear();
    print_error(failure.message);
    if (status == kOk) status = failure.status;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    progress.update(i);
    const std::uint32_t id = entries[i].id;
    auto bytes = read_file(*database, id, options.raw);
    if (!bytes) {
      report(bytes.error());
      continue;
    }
    // Ids are eight hex digits: never '/', '.' or '..'.
    const std::string name = fmt::format("{:08x}.bin", id);
    if (auto done = write_file_at(dir->get(), name, *bytes); !done) {
      report({kOutputFailed,
              fmt::format("{}: {}", (std::filesystem::path(options.dir) / name).string(),
                          done.error())});
      continue;
    }
    ++written;
  }
  progress.update(entries.size());
  progress.finish();
  if (auto printed = write_stdout(
          fmt::format("extracted {} of {} files to {}\n", written, entries.size(), options.dir));
      !printed)
    return printed;
  if (status != kOk) return fail(status, "some files were not extracted");
  return kOk;
}

Outcome run_region(const Options& options) {
  auto id = parse_id_argument(options.id);
  if (!id) return std::unexpected(id.error());
  if (!survey::is_region_id(*id))
    return fail(kUsage,
                fmt::format("{} is not a Region id (0x13000000 to 0x13ffffff)", hex_id(*id)));
  auto path = archive_path(options);
  if (!path) return std::unexpected(path.error());
  auto database = open_archive(*path);
  if (!database) return std::unexpected(database.error());
  auto bytes = read_file(*database, *id, false);
  if (!bytes) return std::unexpected(bytes.error());

  RecordCursor cursor(*bytes);
  auto region = file_type::region::Region::unpack(cursor);
  if (!region)
    return fail(kDecodeFailed, fmt::format("{}: Region does not decode: {}", hex_id(*id),
                                           one_line(region.error())));
  if (options.json) return write_stdout(dump(region_document(*id, *region)) + "\n");
  return write_stdout("id: " + hex_id(*id) + "\n" + render_readable(to_json(*region)));
}

Outcome run_survey(const Options& options) {
  auto path = archive_path(options);
  if (!path) return std::unexpected(path.error());
  auto database = open_archive(*path);
  if (!database) return std::unexpected(database.error());
  const survey::SurveyResult result = survey::survey_archive(*database);
  if (auto printed = write_stdout(survey::format_report(result)); !printed) return printed;
  if (result.counters.region_records == 0)
    return fail(kCheckFailed, "expected at least 1 Region (0x13) record in retail portal.dat");
  return kOk;
}

Outcome run_verify(const Options& options) {
  auto path = archive_path(options);
  if (!path) return std::unexpected(path.error());
  auto database = open_archive(*path);
  if (!database) return std::unexpected(database.error());
  auto report = verify_archive(*database, *path);
  if (!report) return fail(kOpenFailed, report.error());

  Outcome printed = kOk;
  if (options.json) {
    printed = write_stdout(dump(to_json(*report)) + "\n");
  } else {
    std::string text;
    for (const Problem& problem : report->problems)
      text +=
          fmt::format("{}: {}: {}\n", hex_id(problem.id), to_string(problem.kind), problem.message);
    text += fmt::format("{} entries ({} compressed), {} Regions decoded, {} problem{}\n",
                        report->entries, report->compressed, report->regions,
                        report->problems.size(), report->problems.size() == 1 ? "" : "s");
    printed = write_stdout(text);
  }
  if (!printed) return printed;
  return report->ok() ? kOk : kCheckFailed;
}

Outcome run_sample(const Options& options) {
  auto written = builder::write_sample_archive(options.out);
  if (!written)
    return fail(kOutputFailed, fmt::format("cannot write {}: {}", options.out, written.error()));
  return kOk;
}

Outcome run_mount(const Options& options, const mount::Command& command) {
  auto path = archive_path(options);
  if (!path) return std::unexpected(path.error());
  auto mounted = command.run(*path);
  if (mounted) return kOk;
  using Kind = mount::Failure::Kind;
  const Kind kind = mounted.error().kind;
  return fail(kind == Kind::Usage        ? kUsage
              : kind == Kind::OpenFailed ? kOpenFailed
                                         : kOutputFailed,
              mounted.error().message);
}

int run(int argc, char** argv) {
  CLI::App app{
      "Look inside a portal archive: list it, pull files out, read its Regions, check it for "
      "damage.\n"
      "The archive is --archive PATH, else $TARNWICK_PORTAL_DAT, else the discovered one.\n"
      "IDs are hex (0x13000000) or decimal (318767104).",
      "tarnwick-dat"};
  app.footer(kExitStatusHelp);
  app.require_subcommand(1);
  app.fallthrough();  // --archive may follow the command name
  Options options;
  app.add_option("-a,--archive", options.archive, "Archive file (portal.dat)");

  auto add_filters = [&](CLI::App* command) {
    command->add_option("--type", options.type, "Only ids whose top byte is TYPE (e.g. 0x13)");
    command->add_option("--range", options.range,
                        "Only ids in FIRST-LAST, inclusive (e.g. 0x13000000-0x13FFFFFF)");
  };

  auto* info = app.add_subcommand(
      "info", "Header fields, entry count, archive size and files per type byte");
  info->add_flag("--json", options.json, "Write JSON");

  auto* ls = app.add_subcommand(
      "ls", "One line per entry, sorted by id: id, size, compressed or stored, offset");
  add_filters(ls);
  ls->add_flag("--json", options.json, "Write JSON");

  auto* cat = app.add_subcommand("cat", "Write a file's bytes to standard output");
  cat->add_option("ID", options.id, "File id")->required();
  cat->add_flag("--raw", options.raw, "The stored bytes, not decompressed");

  auto* extract = app.add_subcommand(
      "extract", "Write every selected file to DIR/<id in hex>.bin (decompressed unless --raw)");
  extract->add_option("DIR", options.dir, "Output directory (created when missing)")->required();
  add_filters(extract);
  extract->add_flag("--raw", options.raw, "The stored bytes, not decompressed");

  auto* region = app.add_subcommand("region", "Decode a Region record");
  region->add_option("ID", options.id, "Region id (0x13000000 to 0x13FFFFFF)")->required();
  region->add_flag("--json", options.json, "Write JSON");

  auto* survey = app.add_subcommand(
      "survey",
      "The vertex-modulation survey report of the archive's Regions, on standard output; exit "
      "status 1 when no Region decodes");

  auto* verify = app.add_subcommand(
      "verify",
      "Read every entry, decompress what is compressed, decode every Region; list each problem "
      "with its id; exit status 1 when there is any");
  verify->add_flag("--json", options.json, "Write JSON");

  auto* sample = app.add_subcommand("sample", "Write the sample archive to OUT");
  sample->add_option("OUT", options.out, "Output file")->required();

  const mount::Command mount_command(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    print_error(std::string(e.what()) + " (see --help)");
    return kUsage;
  }

  Outcome outcome = kOk;
  if (*info) outcome = run_info(options);
  if (*ls) outcome = run_ls(options);
  if (*cat) outcome = run_cat(options);
  if (*extract) outcome = run_extract(options);
  if (*region) outcome = run_region(options);
  if (*survey) outcome = run_survey(options);
  if (*verify) outcome = run_verify(options);
  if (*sample) outcome = run_sample(options);
  if (mount_command.selected()) outcome = run_mount(options, mount_command);

  if (outcome && std::fflush(stdout) != 0)
    outcome = fail(kOutputFailed, "cannot write to standard output");
  if (!outcome) {
    print_error(outcome.error().message);
    return outcome.error().status;
  }
  return *outcome;
}

}  // namespace
}  // namespace tarnwick_dat::cli

int main(int argc, char** argv) {
  try {
    return tarnwick_dat::cli::run(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "tarnwick-dat: internal error: {}\n", e.what());
    return tarnwick_dat::cli::kInternal;
  }
}
