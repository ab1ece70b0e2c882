// What the tool's commands share: the parsed command line, how a command reports, and the steps
// most commands take (open the archive, read a file, pick the selected entries, write to standard
// output). The rules behind them (which archive, how a read is checked and worded, what a
// selection means) live in the front-end layer, tarnwick_dat_fe; this is the tool's thin use of it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tarnwick_dat/fe/archive.hpp>
#include <tarnwick_dat/fe/edit.hpp>
#include <tarnwick_dat/fe/json_fwd.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <tarnwick_dat/fe/status.hpp>
#include <tarnwick_dat/mount/mount.hpp>
#include <tarnwick_dat/paths.hpp>
#include <vector>

namespace tarnwick_dat::cli {

// The tool speaks the front-end layer's words: statuses, failures, selections, JSON.
using namespace tarnwick_dat::fe;

// A command's outcome: the exit status of a completed run (0, or 1 for a failed check), or the
// failure that stopped it (already reported when its message is empty).
using Outcome = std::expected<int, Failure>;

std::unexpected<Failure> fail(int status, std::string message, std::string debug = {});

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
  std::string id;  // region's one ID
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
  std::vector<std::string> sums;  // verify --sums FILE
  mount::MountOptions mount;
  // Writing archives (create, add, rm, repack).
  bool wait = false;                        // wait for the archive's lock
  std::vector<std::string> block_size;      // create
  std::vector<std::string> compress_types;  // create --compress T
  std::vector<std::string> like;            // create --like ARCHIVE
  bool compress = false;                    // add --compress
  bool salvage = false;                     // repack --salvage
};

// Errors and notes on standard error: one plain line each, or a JSON object with --json.
class Reporter {
 public:
  explicit Reporter(const Options& options) : options_(options) {}

  void error(const Failure& failure) const;
  // A line of information (summaries, notes); silent with -q or --json.
  void note(const std::string& text) const;
  // Something that does not stop the command but may mislead ("tarnwick-dat: warning: ..."); a
  // JSON object {"schema_version", "warning": {"message"}} with --json; silent with -q.
  void warning(const std::string& text) const;

 private:
  const Options& options_;
};

// What every command gets.
struct Context {
  Options& options;
  Reporter& reporter;
};

// The archive chosen by the shared rules (--archive, TARNWICK_PORTAL_DAT, discovery). `how` says
// whether to load the directory (the checker reads it itself) and whether a mapping may be used
// (--no-mmap turns it off too); its path is the one given with --archive.
std::expected<OpenArchive, Failure> open_archive(const Options& options, ArchiveRequest how = {});
// Warns when the archive that opened empty is clearly not an archive (fe::not_an_archive).
void warn_if_not_an_archive(const OpenArchive& archive, const Reporter& reporter);
// A file's bytes, checked; a failure in the shared words.
std::expected<Bytes, Failure> read_file(const OpenArchive& archive, std::uint32_t id, bool raw);

std::expected<Selection, Failure> parse_selection(const Options& options);
// The selected entries; an explicit selection that picks nothing, or an operand that names no
// file, is reported. `status` receives kNotFound for each such operand.
std::expected<std::vector<DatFileEntry>, Failure> select(const OpenArchive& archive,
                                                         const Selection& selection,
                                                         const Context& context, int& status);

Outcome write_stdout(ByteView bytes);
Outcome write_stdout(std::string_view text);
Outcome write_json(const Json& document);

// The commands, one file each (mode_<name>.cpp); commands.cpp lists them with their options.
Outcome run_info(Context& context);
Outcome run_ls(Context& context);
Outcome run_cat(Context& context);
Outcome run_extract(Context& context);
Outcome run_region(Context& context);
Outcome run_survey(Context& context);
Outcome run_verify(Context& context);
Outcome run_sum(Context& context);
Outcome run_sample(Context& context);
Outcome run_diff(Context& context);
Outcome run_mount(Context& context);
Outcome run_create(Context& context);
Outcome run_add(Context& context);
Outcome run_rm(Context& context);
Outcome run_repack(Context& context);

// The archive an edit works on, chosen by the shared rules and opened for editing with its lock
// (waiting with --wait, saying so once).
std::expected<ArchiveEditor, Failure> open_editor(const Context& context);

}  // namespace tarnwick_dat::cli
