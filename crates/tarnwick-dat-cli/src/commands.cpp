/*
 * Declares the tool's subcommands to CLI11 and pairs each with the function that runs it. Options
 * are bound by reference, so parsing writes straight into the one Options object, and that object
 * and help_topic must outlive the parse. Several commands bind the same field, which works because
 * one command is selected per run. The returned list is what parse_command_line uses to recognise
 * command names, print help and refuse --archive where it does not apply.
 */
#include "commands.hpp"

namespace tarnwick_dat::cli {

namespace {

// An option that takes one value; given twice, it is a usage error (see the command line).
CLI::Option* add_value(CLI::App* app, const std::string& name, std::vector<std::string>& value,
                       const std::string& help, const std::string& type) {
  // TakeAll keeps a repeated value instead of failing inside CLI11, so that parse_command_line can
  // count the uses and say "given more than once". It does so from its own list of long names: an
  // option added through here must be listed there as well. One word per use, with no extra
  // arguments, stops the vector from swallowing operands: in "cat -o out.bin 13000000" the id
  // stays an operand.
  return app->add_option(name, value, help)
      ->type_name(type)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// --type and --range; with `operand_help`, ids and ranges as operands too.
void add_selection(CLI::App* app, Options& options, const std::string& operand_help) {
  // Each use takes exactly one word and the uses add up: "ls --type 13 --type 06 13000000" gives
  // two types and one operand.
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
  // With an empty help text no ID operand exists, and a surplus word becomes a usage error instead
  // of a selection.
  if (!operand_help.empty())
    app->add_option("ID", options.operands, operand_help)->type_name("ID|RANGE");
}

}  // namespace

// The same fields are bound wherever this is called, so an option may stand before or after the
// command name. A value given in both places is caught by parse_command_line, which adds up the
// counts of the tool and the selected command.
void add_shared_options(CLI::App* app, Options& options) {
  add_value(app, "-a,--archive", options.archive, "Archive file (portal.dat)", "PATH")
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

std::vector<Command> define_commands(CLI::App& app, Options& options, std::string& help_topic) {
  std::vector<Command> commands;
  // Registers a command and returns its CLI::App, which the parent app owns, so that the caller
  // can attach options. The reason in no_archive starts empty, meaning that --archive is accepted;
  // a command that refuses it sets the text on commands.back() before the next add.
  auto add = [&](const std::string& name, const std::string& description,
                 Outcome (*run)(Context&)) {
    CLI::App* command = app.add_subcommand(name, description);
    add_shared_options(command, options);
    commands.push_back({name, command, run, {}});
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
  // Required, so cat without an id is refused while parsing; ls and extract leave their operands
  // optional.
  cat->add_option("ID", options.operands, "File ids (hex, as printed)")
      ->type_name("HEX")
      ->required();
  cat->add_flag("--raw", options.raw, "The stored bytes, not decompressed");
  add_value(cat, "-o,--output", options.output, "Write to FILE (atomically) instead", "FILE");

  auto* extract =
      add("extract", "Write the selected files (all by default) to DIR/<id>.bin, e.g. 13000000.bin",
          run_extract);
  add_selection(extract, options, "Ids or ranges to extract (hex, as printed)");
  add_value(extract, "-C,--directory", options.directory,
            "Output directory, created when missing (default: the current one)", "DIR");
  extract->add_flag("--raw", options.raw, "The stored bytes, not decompressed");
  extract->add_flag("-k,--keep-old-files", options.keep_old, "Leave existing files alone");
  extract->add_flag("--keep-damaged", options.keep_damaged,
                    "Write damaged files as the reader gathers them (still reported)");
  extract->add_flag("-v,--verbose", options.verbose, "List each file as it is written");

  auto* region = add("region", "Decode a Region record", run_region);
  // A single id with a field of its own, not the operand list: a second id is a usage error.
  region->add_option("ID", options.id, "Region id (13000000 to 13ffffff)")
      ->type_name("HEX")
      ->required();

  add("survey",
      "The vertex-modulation survey of the archive's Regions, in id order, on standard output",
      run_survey);
  auto* verify = add("verify",
                     "Check the archive: header, directory, which chain holds each block, "
                     "compressed sizes, Regions; list each problem",
                     run_verify);
  add_value(verify, "--sums", options.sums,
            "Also check every file's content against FILE, a list `sum` wrote (changed, missing "
            "and extra files are problems)",
            "FILE");

  auto* sum = add("sum",
                  "SHA-256 of each selected file's content, as sha256sum prints it for the files "
                  "extract writes (<digest>  <id>.bin)",
                  run_sum);
  add_selection(sum, options, "Ids or ranges to sum (hex, as printed)");

  auto* sample = add("sample", "Write the sample archive to OUT", run_sample);
  sample->add_option("OUT", options.out, "Output file")->type_name("FILE")->required();
  sample->add_flag("-f,--force", options.force, "Replace an existing OUT");
  // Completes the message "-a/--archive does not apply: ...", so it is worded as a reason without
  // a full stop.
  commands.back().no_archive = "sample reads no archive, it writes one to OUT";

  auto* mount = add("mount",
                    "Mount the archive read-only at MOUNTPOINT: /info.json, /<type>/<id>.bin and "
                    "/regions/<id>.json; unmount with fusermount3 -u MOUNTPOINT",
                    run_mount);
  mount->add_option("MOUNTPOINT", options.mount.mount_point, "An empty directory")
      ->type_name("DIR")
      ->required();
  // Here -f means foreground; on sample, create and repack it means force.
  mount->add_flag("-f,--foreground", options.mount.foreground,
                  "Stay in the foreground until unmounted (Ctrl-C unmounts); report damaged "
                  "files on standard error");
  // This -o has no long name and is unrelated to --output, so the once-only count does not touch
  // it and it can be repeated. Without extra arguments, "mount -o allow_other DIR" leaves DIR as
  // the mount point.
  mount
      ->add_option("-o", options.mount.fuse_options,
                   "FUSE mount options, comma-separated (e.g. allow_other); may be repeated")
      ->type_name("OPTIONS")
      ->allow_extra_args(false);
  // The upper bound 1 << 20 is the 1048576 of the help text, and 0 is refused while parsing. The
  // default shown in the help is the value the field holds at this call, so it must be set before
  // the commands are defined.
  mount
      ->add_option("--cache-mib", options.mount.cache_mib,
                   "Keep at most N MiB of decompressed content, 1 to 1048576 (least recently "
                   "used goes first)")
      ->type_name("N")
      // Without the range's own description, which would read "UINT in [1 - 1048576]".
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 20).description(""))
      ->capture_default_str();
  mount
      ->add_option("--log", options.mount.log,
                   "Append the lines about damaged files to FILE (default: standard error with "
                   "-f, else the system log)")
      ->type_name("FILE");

  auto* diff = add("diff",
                   "Files added, removed and changed from OLD to NEW, and the fields of changed "
                   "Regions; exit status 0 when the content is the same, 1 when it differs",
                   run_diff);
  diff->add_option("OLD", options.old_archive, "The older archive")->type_name("FILE")->required();
  diff->add_option("NEW", options.new_archive, "The newer archive")->type_name("FILE")->required();
  // No ID operands here: OLD and NEW are the positional arguments, and the selection is made with
  // --type and --range alone.
  add_selection(diff, options, "");
  diff->add_flag("--stat", options.stat, "Only the counts per type byte");
  diff->add_flag("-v,--verbose", options.verbose,
                 "Also list files whose content is the same but stored differently");
  commands.back().no_archive = "diff compares the archives given as OLD and NEW";

  auto* create = add("create",
                     "Pack the files named as ids in DIR (<id>.bin, as extract writes them) into a "
                     "new archive OUT",
                     run_create);
  // Declared before the ID operands added below, because positional words are filled in order:
  // "create out.dat 13000000" writes out.dat and selects one id.
  create->add_option("OUT", options.out, "Output file")->type_name("FILE")->required();
  // The field extract uses for its output directory serves here as the input directory.
  add_value(create, "-C,--directory", options.directory,
            "Directory of the files (default: the current one)", "DIR");
  // Kept as text at this point; the range is stated in the help and is not a CLI11 check.
  add_value(create, "--block-size", options.block_size,
            "Block size in bytes, 8 to 16777216 (default 1024)", "N");
  // Takes a type and fills a list, unlike the plain --compress flag of add, which has a separate
  // field.
  create
      ->add_option("--compress", options.compress_types,
                   "Store files of type T (e.g. 06) LRS-compressed where that is smaller; 'all' "
                   "for every type; repeatable")
      ->type_name("T")
      ->expected(1)
      ->allow_extra_args(false)
      ->take_all();
  add_value(create, "--like", options.like,
            "Make OUT like ARCHIVE, e.g. the one DIR was extracted from, so that diff finds no "
            "difference: its header words, its block size (unless --block-size), and for each "
            "id it holds the entry's timestamp, version and flag words, compressed where ARCHIVE "
            "stores it compressed",
            "ARCHIVE");
  create->add_flag("-f,--force", options.force, "Replace an existing OUT");
  add_selection(create, options, "Only these ids or ranges (hex)");
  commands.back().no_archive =
      "create writes a new archive to OUT (to copy another's header "
      "and entry words, pass --like ARCHIVE)";

  auto* add_files = add("add",
                        "Add files (<id>.bin) to the archive, or replace the file of that "
                        "id, in place, as one edit",
                        run_add);
  add_files->add_option("FILE", options.operands, "Files named <id>.bin")
      ->type_name("FILE")
      ->required();
  add_files->add_flag("--compress", options.compress,
                      "Store them LRS-compressed where that is smaller");
  add_files->add_flag("--wait", options.wait, "Wait for another process's lock on the archive");

  auto* rm = add("rm", "Remove files from the archive, in place, as one edit", run_rm);
  // Ids must be named, with no --type or --range, so a bare rm is a usage error and does not
  // select everything.
  rm->add_option("ID", options.operands, "File ids (hex)")->type_name("HEX")->required();
  rm->add_flag("--wait", options.wait, "Wait for another process's lock on the archive");

  auto* repack = add("repack",
                     "Rewrite the archive compactly (no free blocks, each chain contiguous), over "
                     "itself or into OUT",
                     run_repack);
  // Shares its field and its once-only rule with the -o of cat.
  add_value(repack, "-o,--output", options.output, "Write to OUT instead", "OUT");
  repack->add_flag("--salvage", options.salvage,
                   "From a damaged archive: every file that reads whole into OUT (needs -o), the "
                   "lost ids listed; exit status 6 when any was lost");
  repack->add_flag("-f,--force", options.force, "Replace an existing OUT");
  repack->add_flag("--wait", options.wait, "Wait for another process's lock on the archive");

  // Registered directly, not through add, so it gets no shared options. Its run pointer is null:
  // parse_command_line answers help itself and returns a status, so there is no command left to
  // run. It still belongs in the list, or the check for unknown commands would refuse the word
  // "help".
  auto* help = app.add_subcommand("help", "Show the help of the tool or of one command");
  help->add_option("COMMAND", help_topic, "A command");
  commands.push_back({"help", help, nullptr, {}});
  return commands;
}

}  // namespace tarnwick_dat::cli
