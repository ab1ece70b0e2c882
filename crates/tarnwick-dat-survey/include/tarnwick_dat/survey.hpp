// The vertex-modulation survey: walks every Region record of an archive, gathers how the terrain
// textures' vertex-modulation ranges are distributed, and formats the report.
#pragma once

#include <cstdint>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/format.hpp>
#include <tarnwick_dat/region.hpp>
#include <vector>

namespace tarnwick_dat::survey {

// Region records are the file ids whose top byte is 0x13 (tarnwick_dat/format.hpp).
using tarnwick_dat::is_region_id;

struct ModulationSample {
  std::uint32_t terrain_type = 0;
  std::uint32_t min_b = 0;
  std::uint32_t max_b = 0;
  std::uint32_t min_s = 0;
  std::uint32_t max_s = 0;
  std::uint32_t min_h = 0;
  std::uint32_t max_h = 0;

  bool operator==(const ModulationSample&) const = default;
};

struct SurveyCounters {
  std::uint64_t region_records = 0;    // "Region (0x13) records"
  std::uint64_t terrain_types = 0;     // "terrain types per region" (a total)
  std::uint64_t nonzero_bright = 0;    // "with nonzero bright range"
  std::uint64_t nonzero_saturate = 0;  // "with nonzero saturate rng"
  std::uint64_t nonzero_hue = 0;       // "with nonzero hue range"
  std::uint32_t max_bright = 0;        // "max bright value seen"
  std::uint32_t max_saturate = 0;      // "max saturate value seen"
  std::uint32_t max_hue = 0;           // "max hue value seen"

  bool operator==(const SurveyCounters&) const = default;
};

struct SurveyResult {
  SurveyCounters counters;
  std::vector<ModulationSample> samples;  // one per texture entry, in the order seen
};

// Counts one decoded Region and appends a sample per texture entry.
void add_region(SurveyResult& result, const file_type::region::Region& region);

// Walks the id map in its own order; Region files that cannot be read or decoded are skipped.
SurveyResult survey_archive(const DatDatabase& database);

// The report, byte for byte as the survey writes it to standard error.
std::string format_report(const SurveyResult& result);

}  // namespace tarnwick_dat::survey
