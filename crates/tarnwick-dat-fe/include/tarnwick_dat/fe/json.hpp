// JSON forms of archive entries and Region records, as the tool prints them.
//
// Keys are the record fields' own names. Words and counts are unsigned integers; floats are
// numbers, except non-finite ones, which become the strings "NaN", "inf" and "-inf" (JSON has no
// literal for them); an absent optional sub-record is null; strings are the decoded UTF-8 text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/fe/json_fwd.hpp>
#include <tarnwick_dat/region.hpp>

namespace tarnwick_dat::fe {

// A float or double as a JSON number, or "NaN" / "inf" / "-inf".
Json float_json(double value);

Json to_json(const DatFileEntry& entry);
Json to_json(const DatHeader& header);

Json to_json(const file_type::game_time::TimeOfDay& value);
Json to_json(const file_type::game_time::Season& value);
Json to_json(const file_type::game_time::GameTime& value);
Json to_json(const file_type::region::DayGroupEntry& value);
Json to_json(const file_type::region::SkyTimeOfDayEntry& value);
Json to_json(const file_type::region::SkyTimeOfDay& value);
Json to_json(const file_type::region::DayGroup& value);
Json to_json(const file_type::region::SkyDesc& value);
Json to_json(const file_type::region::AmbientSTBEntry& value);
Json to_json(const file_type::region::AmbientSTBDesc& value);
Json to_json(const file_type::region::SoundDesc& value);
Json to_json(const file_type::region::SceneType& value);
Json to_json(const file_type::region::SceneDesc& value);
Json to_json(const file_type::region::TerrainType& value);
Json to_json(const file_type::region::WordPair& value);
Json to_json(const file_type::region::TerrainTex& value);
Json to_json(const file_type::region::TerrainTexEntry& value);
Json to_json(const file_type::region::TerrainTextureSet& value);
Json to_json(const file_type::region::TerrainDesc& value);
Json to_json(const file_type::region::RegionMisc& value);
Json to_json(const file_type::region::RegionParameters& value);
Json to_json(const file_type::region::Region& value);

// The document `region --json` prints: schema_version, the file id and the Region.
Json region_document(std::uint32_t id, const file_type::region::Region& region);

// The document `info --json` prints: schema_version, the archive path as given, its size, the
// entry count, the header and the number of files per type byte ("0x13": 400, in type order).
Json info_document(const std::string& archive, const DatDatabase& database,
                   std::string_view archive_source = {});

// Serialises a document: two-space indentation, invalid UTF-8 replaced rather than thrown on.
std::string dump(const Json& document);

// A document whose last member is a list, serialised one item at a time in exactly the bytes
// dump() gives for the whole document, so that a long list (`ls --json`) is written as it is
// produced instead of held twice in memory, as Json values and as text. Use: open(), item() for
// each element in order, close(); concatenated, they are dump() of `head` with `key` appended.
class JsonListWriter {
 public:
  // `head`: the members before the list (an object); `key`: the list's name, not one of them.
  JsonListWriter(Json head, std::string_view key);

  const std::string& open() const noexcept { return opening_; }
  std::string item(const Json& value);
  std::string close() const;

 private:
  std::string opening_;  // the document up to and including the list's "["
  std::string closing_;  // what follows the "]" of the list
  bool empty_ = true;
};

}  // namespace tarnwick_dat::fe
