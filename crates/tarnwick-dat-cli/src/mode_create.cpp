// create OUT: the files named as ids in DIR (<id>.bin, as extract writes them) packed into a new
// archive, written under a temporary name and renamed into place. Every input is checked, and
// the archive's size bounded, before anything is written.
//
// --like ARCHIVE makes the new archive like the one DIR came from (fe::CreateLike: its header
// words, its block size unless --block-size, each id's entry words and compression), so that
// extract, create and diff give 0.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tool.hpp"

namespace tarnwick_dat::cli {

namespace {

// Which types --compress names: all of them, or those listed.
struct CompressTypes {
  bool all = false;
  std::vector<std::uint8_t> types;
  bool has(std::uint32_t id) const {
    return all || std::find(types.begin(), types.end(), id >> 24) != types.end();
  }
};

std::expected<CompressTypes, Failure> parse_compress(const std::vector<std::string>& values) {
  CompressTypes compress;
  for (const std::string& value : values) {
    if (value == "all") {
      compress.all = true;
      continue;
    }
    auto type = parse_type(value);
    if (!type) return fail(kUsage, "--compress: " + type.error() + " (a type, or 'all')");
    compress.types.push_back(*type);
  }
  return compress;
}

}  // namespace

Outcome run_create(Context& context) {
  const Options& options = context.options;
  auto selection = parse_selection(options);
  if (!selection) return std::unexpected(selection.error());
  auto compress = parse_compress(options.compress_types);
  if (!compress) return std::unexpected(compress.error());
  // ARCHIVE opens by the rules of -a (used or refused, never replaced; its shared lock held).
  std::optional<OpenArchive> like;
  if (!options.like.empty()) {
    ArchiveRequest request;
    request.path = options.like.front();
    request.use_environment = false;
    request.discover = false;
    request.memory_map = !options.no_mmap;
    request.option_name = "--like";
    request.how_to_give = "--like ARCHIVE";
    auto opened = fe::open_archive(request);
    if (!opened) return std::unexpected(opened.error().failure());
    like = std::move(*opened);
  }
  const CreateLike model{like ? &like->database : nullptr};
  std::optional<std::uint32_t> given_block_size;
  if (!options.block_size.empty()) {
    auto parsed = parse_block_size(options.block_size.front());
    if (!parsed) return std::unexpected(parsed.error());
    given_block_size = *parsed;
  }
  const CreateOptions create = model.options(given_block_size);
  const std::uint32_t block_size = create.block_size;

  // The inputs: every entry of DIR is a file named as an id (anything else is refused, so that
  // nothing is left out unseen); the selection picks among them.
  const std::filesystem::path dir =
      path_from_utf8(options.directory.empty() ? "." : options.directory.front());
  std::error_code error;
  std::filesystem::directory_iterator listing(dir, error);
  if (error)
    return fail(error == std::errc::no_such_file_or_directory ? kUsage : kEditFailed,
                fmt::format("cannot read {}: {}", path_to_utf8(dir), error.message()));
  std::vector<std::filesystem::path> paths;
  for (const auto& item : listing) {
    auto id = id_of_file_name(item.path());
    if (!id) return std::unexpected(id.error());
    // Each entry by its name in DIR (the listing's path is DIR / name).
    if (selection->matches(*id)) paths.push_back(item.path().filename());
  }
  // The inputs are looked at and opened by name relative to DIR (one lookup each, not one per
  // component of the path); where DIR cannot be opened so, by whole path.
  auto input_dir = open_input_dir(dir);
  auto inputs = check_inputs(std::move(paths), input_dir.get(), &dir);
  if (!inputs) return std::unexpected(inputs.error());
  sort_inputs_by_id(*inputs);
  if (inputs->empty() && !selection->selects_all()) return fail(kNotFound, "no file matches");
  std::vector<std::uint64_t> sizes;
  for (const InputFile& input : *inputs) sizes.push_back(input.size);
  if (const std::uint64_t bound = archive_size_bound(block_size, sizes); bound > kMaxArchiveSize)
    return fail(kEditFailed,
                fmt::format("{} files of {} bytes would make an archive of up to {} bytes; 32-bit "
                            "offsets reach 4 GiB",
                            inputs->size(), bound, bound));

  // The output, as sample writes it.
  const std::filesystem::path out = path_from_utf8(options.out);
  const std::string shown = path_to_utf8(out);
  const std::filesystem::path parent = out.parent_path().empty() ? "." : out.parent_path();
  auto out_dir = open_output_dir(parent);
  if (!out_dir) return fail(kOutputFailed, out_dir.error().message);
  const std::string name = path_to_utf8(out.filename());
  if (!options.force && exists_at(out_dir->get(), name))
    return fail(kOutputFailed, fmt::format("{} already exists; pass --force to replace it", shown));
  auto file = AtomicFile::create(out_dir->get(), name, shown);
  if (!file) return fail(kOutputFailed, file.error().message);
  FileTarget target(native_handle(file->fd()));
  auto creator = ArchiveCreator::start(target, create);
  if (!creator) return std::unexpected(write_failure(creator.error()));
  // Each input's entry words, and whether it is to be compressed, decided here; the reading
  // thread only reads them.
  std::vector<DatFileEntry> words(inputs->size());
  std::vector<char> to_compress(inputs->size());
  bool any_compressed = false;
  for (std::size_t i = 0; i < inputs->size(); ++i) {
    bool compressed = compress->has((*inputs)[i].id);
    words[i] = model.words((*inputs)[i].id, compressed);
    to_compress[i] = compressed;
    any_compressed = any_compressed || compressed;
  }
  // The inputs are read (and compressed) on a second thread while this one writes.
  InputReadAhead::Pack pack;
  if (any_compressed) {
    pack = [&](const InputFile& input, ByteView content) -> std::optional<Bytes> {
      if (!to_compress[static_cast<std::size_t>(&input - inputs->data())]) return std::nullopt;
      return smaller_compressed(content);
    };
  }
  InputReadAhead reader(*inputs, std::move(pack));
  for (;;) {
    auto item = reader.next();
    if (!item) return std::unexpected(item.error());
    if (!*item) break;
    DatFileEntry entry = words[static_cast<std::size_t>((*item)->input - inputs->data())];
    if ((*item)->packed) entry.bit_flags |= kCompressedFlag;
    if (auto added = creator->add(entry, (*item)->bytes); !added) {
      Failure failure = write_failure(added.error());
      if (added.error().kind == WriteError::Kind::Io) failure.status = kOutputFailed;
      failure.message = fmt::format("cannot write {}: {}", shown, failure.message);
      return std::unexpected(failure);
    }
  }
  auto summary = creator->finish();
  if (!summary) {
    Failure failure = write_failure(summary.error());
    if (summary.error().kind == WriteError::Kind::Io) failure.status = kOutputFailed;
    failure.message = fmt::format("cannot write {}: {}", shown, failure.message);
    return std::unexpected(failure);
  }
  auto committed = file->commit(WriteOptions{.keep_existing = !options.force, .protect = {}});
  if (!committed) return fail(kOutputFailed, committed.error().message);
  if (*committed == WriteResult::Kept)
    return fail(kOutputFailed, fmt::format("{} already exists; pass --force to replace it", shown));
  context.reporter.note(fmt::format("created {}: {} files ({} compressed), {} bytes", shown,
                                    summary->files, summary->compressed, summary->file_size));
  return kOk;
}

}  // namespace tarnwick_dat::cli
