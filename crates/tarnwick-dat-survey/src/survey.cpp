#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <tarnwick_dat/survey.hpp>

namespace tarnwick_dat::survey {

void add_region(SurveyResult& result, const file_type::region::Region& region) {
  SurveyCounters& counters = result.counters;
  const auto& entries = region.terrain_desc.texture_set.terrain_textures;
  ++counters.region_records;
  // No reserve here: reserving exactly the new total on every Region would reallocate (and copy
  // every sample so far) once per Region, which is quadratic in the number of Regions. push_back
  // grows the list geometrically.
  for (const auto& entry : entries) {
    const auto& tex = entry.terrain_tex;
    ++counters.terrain_types;
    // Strict: an equal pair, or a minimum above its maximum, is no range.
    if (tex.max_vertex_bright > tex.min_vertex_bright) ++counters.nonzero_bright;
    if (tex.max_vertex_saturate > tex.min_vertex_saturate) ++counters.nonzero_saturate;
    if (tex.max_vertex_hue > tex.min_vertex_hue) ++counters.nonzero_hue;
    // Only the upper bounds feed the maxima.
    counters.max_bright = std::max(counters.max_bright, tex.max_vertex_bright);
    counters.max_saturate = std::max(counters.max_saturate, tex.max_vertex_saturate);
    counters.max_hue = std::max(counters.max_hue, tex.max_vertex_hue);
    result.samples.push_back(ModulationSample{
        .terrain_type = entry.terrain_type,
        .min_b = tex.min_vertex_bright,
        .max_b = tex.max_vertex_bright,
        .min_s = tex.min_vertex_saturate,
        .max_s = tex.max_vertex_saturate,
        .min_h = tex.min_vertex_hue,
        .max_h = tex.max_vertex_hue,
    });
  }
}

SurveyResult survey_archive(const DatDatabase& database) {
  SurveyResult result;
  for (const auto& [id, entry] : database.entries()) {
    if (!is_region_id(id)) continue;
    // A Region that cannot be read or decoded is skipped without a trace: the survey counts
    // what it can decode.
    auto bytes = database.get_file(id);
    if (!bytes) continue;
    RecordCursor cursor(*bytes);
    auto region = file_type::region::Region::unpack(cursor);
    if (!region) continue;
    add_region(result, *region);
  }
  return result;
}

std::string format_report(const SurveyResult& result) {
  const SurveyCounters& c = result.counters;
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "\n=== TerrainTex vertex-modulation distribution in retail portal.dat ===\n");
  fmt::format_to(it, "  Region (0x13) records      = {}\n", c.region_records);
  fmt::format_to(it, "  terrain types per region   = {}\n", c.terrain_types);
  fmt::format_to(it, "  with nonzero bright range  = {}\n", c.nonzero_bright);
  fmt::format_to(it, "  with nonzero saturate rng  = {}\n", c.nonzero_saturate);
  fmt::format_to(it, "  with nonzero hue range     = {}\n", c.nonzero_hue);
  fmt::format_to(it, "  max bright value seen      = {}\n", c.max_bright);
  fmt::format_to(it, "  max saturate value seen    = {}\n", c.max_saturate);
  fmt::format_to(it, "  max hue value seen         = {}\n", c.max_hue);
  fmt::format_to(it, "\n  samples (terrain_type, min_b/max_b, min_s/max_s, min_h/max_h):\n");
  for (const ModulationSample& s : result.samples) {
    // max_h is left-aligned, so most lines end in blanks; they are part of the report.
    fmt::format_to(it,
                   "    terrain_type={:>4}  bright={:>3}..{:<3}  sat={:>3}..{:<3}  "
                   "hue={:>5}..{:<5}\n",
                   s.terrain_type, s.min_b, s.max_b, s.min_s, s.max_s, s.min_h, s.max_h);
  }
  return out;
}

}  // namespace tarnwick_dat::survey
