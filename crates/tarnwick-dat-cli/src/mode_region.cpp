// region ID: one Region record, decoded, as an indented outline or as JSON.
#include <fmt/format.h>

#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/readable.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>
#include <tarnwick_dat/survey.hpp>

#include "tool.hpp"

namespace tarnwick_dat::cli {

// The id is parsed and its range checked before the archive is opened, so a wrong id is a usage
// error whatever the state of the archive.
Outcome run_region(Context& context) {
  auto id = parse_id(context.options.id);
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
  // Decoding finishes before anything is printed, so a record that fails to decode leaves standard
  // output empty.
  if (!region) return std::unexpected(decode_failure(*id, region.error()));
  if (context.options.json) return write_json(region_document(*id, *region));
  // The outline is rendered from the region's JSON form, which is built without the id, hence the
  // separate first line.
  return write_stdout("id: " + hex_id(*id) + "\n" + render_readable(to_json(*region)));
}

}  // namespace tarnwick_dat::cli
