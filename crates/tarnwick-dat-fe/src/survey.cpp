/*
 * Surveys the Region files of an archive and turns the outcome into a verdict, a note and a JSON
 * document. walk_survey does the reading and fills a SurveyWalk; the other functions only read
 * that. Files that could not be used are kept in lists beside the result, so each output can say
 * what was left out.
 */
#include <fmt/format.h>

#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <tarnwick_dat/fe/survey.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>

namespace tarnwick_dat::fe {

namespace {

// The top byte of a Region file's id.
constexpr std::uint8_t kRegionType = 0x13;

}  // namespace

// Each selected file is added to the result, set aside as damaged or set aside as undecodable, and
// the walk goes on. The exception is an archive that changed: the walk ends there and returns what
// it has gathered with the failure in stopped.
SurveyWalk walk_survey(const OpenArchive& archive) {
  SurveyWalk walk;
  Selection regions;
  regions.types = {kRegionType};
  for (const DatFileEntry& entry : select_entries(archive.database, regions)) {
    auto bytes = read_checked(archive.database, entry);
    if (!bytes) {
      Failure failure = read_failure(archive, entry.id, bytes.error());
      if (failure.status == kArchiveChanged) {
        walk.stopped = std::move(failure);
        return walk;
      }
      walk.damaged.push_back({entry.id, std::move(failure)});
      continue;
    }
    RecordCursor cursor(*bytes);
    // The content was read without error at this point, so a failure here is one of decoding and
    // is kept apart from damage.
    auto region = file_type::region::Region::unpack(cursor);
    if (!region) {
      walk.undecodable.push_back({entry.id, decode_failure(entry.id, region.error())});
      continue;
    }
    survey::add_region(walk.result, *region);
  }
  return walk;
}

// No value means the survey passed. The order decides which failure is reported: a stopped walk
// comes before damage, and damage before the lack of records, so an archive whose only Region file
// is damaged is reported as damaged. Undecodable files are not examined here; undecodable_note
// tells of them.
std::optional<Failure> survey_verdict(const SurveyWalk& walk) {
  if (walk.stopped) return walk.stopped;
  if (!walk.damaged.empty()) {
    const std::size_t count = walk.damaged.size();
    const Failure& first = walk.damaged.front().failure;
    return Failure{kDamaged,
                   fmt::format("{} damaged Region file{} left out of the survey (first: {})", count,
                               count == 1 ? "" : "s", first.message),
                   first.debug};
  }
  if (walk.result.counters.region_records == 0)
    return Failure{kCheckFailed, "expected at least 1 Region (0x13) record in retail portal.dat"};
  return std::nullopt;
}

// For two files the text is "note: 2 Region records did not decode and were left out"; for none
// there is no note.
std::optional<std::string> undecodable_note(const SurveyWalk& walk) {
  const std::size_t count = walk.undecodable.size();
  if (count == 0) return std::nullopt;
  return fmt::format("note: {} Region record{} did not decode and {} left out", count,
                     count == 1 ? "" : "s", count == 1 ? "was" : "were");
}

Json survey_document(const SurveyWalk& walk) {
  const survey::SurveyCounters& c = walk.result.counters;
  // Starting from an explicit array makes a survey without samples give [] and not null.
  Json samples = Json::array();
  for (const survey::ModulationSample& s : walk.result.samples)
    samples.push_back({{"terrain_type", s.terrain_type},
                       {"min_b", s.min_b},
                       {"max_b", s.max_b},
                       {"min_s", s.min_s},
                       {"max_s", s.max_s},
                       {"min_h", s.min_h},
                       {"max_h", s.max_h}});
  return {{"schema_version", kSchemaVersion},
          {"region_records", c.region_records},
          {"terrain_types", c.terrain_types},
          {"nonzero_bright", c.nonzero_bright},
          {"nonzero_saturate", c.nonzero_saturate},
          {"nonzero_hue", c.nonzero_hue},
          {"max_bright", c.max_bright},
          {"max_saturate", c.max_saturate},
          {"max_hue", c.max_hue},
          {"damaged_regions", walk.damaged.size()},
          {"undecodable_regions", walk.undecodable.size()},
          {"samples", std::move(samples)}};
}

}  // namespace tarnwick_dat::fe
