/*
 * Builds JSON documents from decoded archive records and renders them as text. One to_json
 * overload per record type lists its keys by hand, and a nested record, list or optional is
 * converted by calling the overload for the inner type, so a region unfolds from the top down.
 * region_document and info_document wrap such results together with the schema version, and dump
 * turns a document into a string. The functions share no state and only read the records they are
 * given.
 */
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <tarnwick_dat/fe/json.hpp>

namespace tarnwick_dat::fe {

namespace gt = file_type::game_time;
namespace rg = file_type::region;
using json = Json;

namespace {

// The call to to_json is unqualified inside a template, so an overload for a type from another
// namespace has to be declared above this point to be found.
template <typename T>
json list_json(const std::vector<T>& list) {
  // Starting from an explicit array makes an empty list come out as [], where a
  // default-constructed value would stay null.
  json out = json::array();
  for (const auto& element : list) out.push_back(to_json(element));
  return out;
}

// An absent value becomes null and its key stays in the object, so readers can tell a missing part
// from one that is present but has empty lists.
template <typename T>
json optional_json(const std::optional<T>& value) {
  return value ? to_json(*value) : json(nullptr);
}

// Lists of plain words and strings map straight onto JSON arrays.
json words_json(const std::vector<std::uint32_t>& words) { return json(words); }

}  // namespace

// JSON has no notation for NaN or the infinities, and the library would write them as null. They
// become strings here, so negative infinity gives "-inf" and stays distinct from NaN. A reader of
// such a field must accept a number or a string.
json float_json(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return value;
}

json to_json(const DatFileEntry& entry) {
  // The library makes an object of a braced list only when each element is a pair that begins with
  // a string. One element of another shape would turn the whole result into an array.
  return {
      {"bit_flags", entry.bit_flags},     {"id", entry.id},
      {"offset", entry.offset},           {"size", entry.size},
      {"timestamp", entry.timestamp},     {"version", entry.version},
      {"compressed", entry.compressed()},
  };
}

json to_json(const DatHeader& header) {
  return {
      {"magic", header.magic},
      {"block_size", header.block_size},
      {"file_size", header.file_size},
      {"dataset", header.dataset},
      {"subset", header.subset},
      {"free_head", header.free_head},
      {"free_tail", header.free_tail},
      {"free_count", header.free_count},
      {"root_offset", header.root_offset},
      {"new_lru", header.new_lru},
      {"old_lru", header.old_lru},
      {"use_lru", header.use_lru},
      {"master_map_id", header.master_map_id},
      {"engine_version", header.engine_version},
      {"game_version", header.game_version},
      {"version_string", json(header.version_string)},  // raw bytes, not text
      {"version_minor", header.version_minor},
  };
}

json to_json(const gt::TimeOfDay& value) {
  return {{"value", value.value}, {"flag", value.flag}, {"name", value.name}};
}

json to_json(const gt::Season& value) { return {{"value", value.value}, {"name", value.name}}; }

json to_json(const gt::GameTime& value) {
  // The names go through json(...) with parentheses, because braces around a single value can be
  // read as a one-element array and add a level of nesting.
  return {
      {"time_value", float_json(value.time_value)},
      {"word_1", value.word_1},
      {"word_2", value.word_2},
      {"word_3", value.word_3},
      {"label", value.label},
      {"times_of_day", list_json(value.times_of_day)},
      {"names", json(value.names)},
      {"seasons", list_json(value.seasons)},
  };
}

json to_json(const rg::DayGroupEntry& value) {
  return {
      {"word_1", value.word_1}, {"word_2", value.word_2}, {"word_3", value.word_3},
      {"word_4", value.word_4}, {"word_5", value.word_5}, {"word_6", value.word_6},
      {"word_7", value.word_7}, {"word_8", value.word_8}, {"word_9", value.word_9},
  };
}

json to_json(const rg::SkyTimeOfDayEntry& value) {
  return {
      {"word_1", value.word_1}, {"word_2", value.word_2}, {"word_3", value.word_3},
      {"word_4", value.word_4}, {"word_5", value.word_5}, {"word_6", value.word_6},
  };
}

json to_json(const rg::SkyTimeOfDay& value) {
  return {
      {"word_1", value.word_1},   {"word_2", value.word_2},   {"word_3", value.word_3},
      {"word_4", value.word_4},   {"word_5", value.word_5},   {"word_6", value.word_6},
      {"word_7", value.word_7},   {"word_8", value.word_8},   {"word_9", value.word_9},
      {"word_10", value.word_10}, {"word_11", value.word_11}, {"entries", list_json(value.entries)},
  };
}

json to_json(const rg::DayGroup& value) {
  return {
      {"group_value", value.group_value},
      {"name", value.name},
      {"entries", list_json(value.entries)},
      {"times_of_day", list_json(value.times_of_day)},
  };
}

// The deepest nesting starts here: each day group converts its own entries and times of day, and
// each of those times converts a further list of entries. The depth is fixed by the types.
json to_json(const rg::SkyDesc& value) {
  return {
      {"real_1", float_json(value.real_1)},
      {"real_2", float_json(value.real_2)},
      {"day_groups", list_json(value.day_groups)},
  };
}

json to_json(const rg::AmbientSTBEntry& value) {
  return {
      {"word_1", value.word_1}, {"word_2", value.word_2}, {"word_3", value.word_3},
      {"word_4", value.word_4}, {"word_5", value.word_5},
  };
}

json to_json(const rg::AmbientSTBDesc& value) {
  return {{"stb_value", value.stb_value}, {"entries", list_json(value.entries)}};
}

json to_json(const rg::SoundDesc& value) {
  // The double braces matter: the inner pair is one key with its list, the outer one the object
  // that holds it.
  return {{"ambient_descs", list_json(value.ambient_descs)}};
}

json to_json(const rg::SceneType& value) {
  return {{"type_value", value.type_value}, {"values", words_json(value.values)}};
}

json to_json(const rg::SceneDesc& value) { return {{"scene_types", list_json(value.scene_types)}}; }

json to_json(const rg::TerrainType& value) {
  return {{"name", value.name}, {"value", value.value}, {"values", words_json(value.values)}};
}

json to_json(const rg::WordPair& value) {
  return {{"first", value.first}, {"second", value.second}};
}

json to_json(const rg::TerrainTex& value) {
  return {
      {"texture_id", value.texture_id},
      {"texture_tiling", value.texture_tiling},
      {"max_vertex_bright", value.max_vertex_bright},
      {"min_vertex_bright", value.min_vertex_bright},
      {"max_vertex_saturate", value.max_vertex_saturate},
      {"min_vertex_saturate", value.min_vertex_saturate},
      {"max_vertex_hue", value.max_vertex_hue},
      {"min_vertex_hue", value.min_vertex_hue},
      {"detail_texture_tiling", value.detail_texture_tiling},
      {"detail_texture_id", value.detail_texture_id},
  };
}

json to_json(const rg::TerrainTexEntry& value) {
  return {{"terrain_type", value.terrain_type}, {"terrain_tex", to_json(value.terrain_tex)}};
}

// The three pair lists have the same element form but stay under separate keys, so it remains
// visible which list a pair came from.
json to_json(const rg::TerrainTextureSet& value) {
  return {
      {"set_value", value.set_value},
      {"pair_list_1", list_json(value.pair_list_1)},
      {"pair_list_2", list_json(value.pair_list_2)},
      {"pair_list_3", list_json(value.pair_list_3)},
      {"terrain_textures", list_json(value.terrain_textures)},
  };
}

json to_json(const rg::TerrainDesc& value) {
  return {
      {"terrain_types", list_json(value.terrain_types)},
      {"desc_value", value.desc_value},
      {"texture_set", to_json(value.texture_set)},
  };
}

json to_json(const rg::RegionMisc& value) {
  return {
      {"value_1", value.value_1}, {"value_2", value.value_2}, {"value_3", value.value_3},
      {"value_4", value.value_4}, {"value_5", value.value_5}, {"value_6", value.value_6},
  };
}

// param_3 and param_6 pass through float_json and the other values are handed over directly. A
// floating-point parameter added here needs the same treatment if its non-finite values are to
// survive.
json to_json(const rg::RegionParameters& value) {
  return {
      {"param_1", value.param_1},
      {"param_2", value.param_2},
      {"param_3", float_json(value.param_3)},
      {"param_4", value.param_4},
      {"param_5", value.param_5},
      {"param_6", float_json(value.param_6)},
      {"param_7", value.param_7},
      {"param_8", value.param_8},
      {"param_table", json(value.param_table)},
  };
}

// Four parts are optional and become null when absent; the terrain description is converted
// unconditionally. The optionals alone decide this: parts_mask is written out as a plain value and
// is not consulted.
json to_json(const rg::Region& value) {
  return {
      {"head_value_1", value.head_value_1},
      {"head_value_2", value.head_value_2},
      {"head_value_3", value.head_value_3},
      {"name", value.name},
      {"parameters", to_json(value.parameters)},
      {"game_time", to_json(value.game_time)},
      {"parts_mask", value.parts_mask},
      {"sky_desc", optional_json(value.sky_desc)},
      {"sound_desc", optional_json(value.sound_desc)},
      {"scene_desc", optional_json(value.scene_desc)},
      {"terrain_desc", to_json(value.terrain_desc)},
      {"region_misc", optional_json(value.region_misc)},
  };
}

// The id is passed in by the caller and placed beside the region, because the region's own object
// has no key for it.
json region_document(std::uint32_t id, const rg::Region& region) {
  return {{"schema_version", kSchemaVersion}, {"id", id}, {"region", to_json(region)}};
}

json info_document(const std::string& archive, const DatDatabase& database,
                   std::string_view archive_source) {
  // An ordered map lets the loop below visit the types in ascending order, and operator[] starts a
  // new type's count at zero.
  std::map<std::uint32_t, std::uint64_t> per_type;
  // The top byte of an id is its type: 0x13000004 >> 24 gives 0x13, so that file adds one to the
  // count for 0x13.
  for (const auto& [id, entry] : database.entries()) ++per_type[id >> 24];
  // With no entries at all this stays an empty object instead of null.
  json types = json::object();
  // The width of 4 includes the 0x prefix, so type 1 becomes "0x01" and type 0x13 becomes "0x13".
  // A top byte never needs more than two digits, so the keys have equal length and sort as text in
  // numeric order.
  for (const auto& [type, count] : per_type) types[fmt::format("{:#04x}", type)] = count;
  json document = {{"schema_version", kSchemaVersion}, {"archive", archive}};
  // The key is left out altogether when the source is empty, so readers must treat it as optional.
  if (!archive_source.empty()) document["archive_source"] = archive_source;
  document["archive_size"] = database.archive_size();
  document["entries"] = database.entries().size();
  document["header"] = to_json(database.header());
  document["files_per_type"] = std::move(types);
  return document;
}

std::string dump(const json& document) {
  // Indents by two spaces and leaves non-ASCII characters as UTF-8 instead of escaping them. With
  // the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw, and one bad name would cost the whole document.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace tarnwick_dat::fe
