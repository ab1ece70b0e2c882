// info: the archive used, its size, entry count, header fields and files per type.
#include <fmt/format.h>

#include <map>
#include <tarnwick_dat/fe/json.hpp>

#include "tool.hpp"

namespace tarnwick_dat::cli {

namespace {

// Gives one character per byte, so the text is as long as the input: 0x20 to 0x7E stay, the rest
// become '.', which keeps control bytes off the terminal. The bytes 41 00 42 give "A.B".
std::string printable(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  return text;
}

}  // namespace

// Builds the whole text report in memory and writes it with one call at the end, so a failed open
// prints no partial report and the status of that write is the result.
Outcome run_info(Context& context) {
  auto archive = open_archive(context.options);
  if (!archive) return std::unexpected(archive.error());
  warn_if_not_an_archive(*archive, context.reporter);
  const DatDatabase& database = archive->database;

  // "dats/portal.dat", not ".../crates/tarnwick-dat/../../dats/portal.dat" as discovery joins it.
  const std::string path = path_to_utf8(archive->path.lexically_normal());
  // The per-type count below serves the text form only; the JSON document is made from the
  // database itself.
  if (context.options.json) {
    return write_json(info_document(path, database, to_string(archive->source)));
  }

  // The type is the top byte of the id: 0x13000001 counts under 0x13. The map keeps the types in
  // ascending order, and a type without files has no line.
  std::map<std::uint32_t, std::uint64_t> per_type;
  for (const auto& [id, entry] : database.entries()) ++per_type[id >> 24];

  const DatHeader& h = database.header();
  std::string text;
  auto line = [&](std::string_view key, const std::string& value) {
    text += fmt::format("{}: {}\n", key, value);
  };
  line("archive", fmt::format("{} ({})", path, describe(archive->source)));
  // Taken from the database, while file_size below is the header's own word; with both printed, a
  // difference shows.
  line("archive_size", fmt::format("{}", database.archive_size()));
  line("entries", fmt::format("{}", database.entries().size()));
  text += "header:\n";
  auto field = [&](std::string_view key, const std::string& value) {
    text += fmt::format("  {}: {}\n", key, value);
  };
  // The width of 10 includes the "0x", which leaves eight digits: 0x400 prints as 0x00000400.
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
  // Only the first byte finds hex empty, so the space goes between bytes and never leads or
  // trails.
  for (std::uint8_t b : h.version_string) hex += fmt::format("{}{:02x}", hex.empty() ? "" : " ", b);
  field("version_string", fmt::format("{} \"{}\"", hex, printable(h.version_string)));
  field("version_minor", fmt::format("{}", h.version_minor));
  text += "files_per_type:\n";
  for (const auto& [type, count] : per_type) text += fmt::format("  {:#04x}: {}\n", type, count);
  return write_stdout(text);
}

}  // namespace tarnwick_dat::cli
