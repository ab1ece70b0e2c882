// The survey's statistics and report, without an archive.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tarnwick_dat/survey.hpp>
#include <vector>

#include "survey_fixtures.hpp"

namespace {

using namespace tarnwick_dat;
using file_type::region::Region;
using file_type::region::TerrainTexEntry;
using survey::ModulationSample;
using survey::SurveyCounters;
using survey::SurveyResult;

using survey_test::entry;

// Feeds hand-built Region records to `survey::add_region` and compares the accumulated counters
// and samples, then formats hand-filled results and checks the text. Repeated `add_region` calls
// on one `SurveyResult` show that totals carry over from Region to Region. The report tests set
// the counters directly, so they do not depend on the accumulation.
Region region_of(std::vector<TerrainTexEntry> entries) {
  Region region;
  region.terrain_desc.texture_set.terrain_textures = std::move(entries);
  return region;
}

TEST(SurveyAddRegion, CountsRangesStrictlyAndTakesMaximaFromUpperBoundsOnly) {
  SurveyResult result;
  survey::add_region(result, region_of({
                                 entry(1, 10, 20, 30, 40, 50, 60),  // every range non-empty
                                 entry(2, 5, 5, 0, 0, 0, 1),        // equal bounds: no range
                                 entry(3, 200, 100, 250, 3, 9, 8),  // minimum above maximum
                             }));
  survey::add_region(result, region_of({entry(4, 0, 90, 10, 10, 100, 400)}));
  survey::add_region(result, region_of({}));

  // Bright counts 10..20 and 0..90 but not 5..5 or 200..100; saturate counts 30..40 alone; hue
  // counts 50..60, 0..1 and 100..400 but not 9..8. The Region without entries still adds one
  // record.
  const SurveyCounters expected{
      .region_records = 3,
      .terrain_types = 4,
      .nonzero_bright = 2,
      .nonzero_saturate = 1,
      .nonzero_hue = 3,
      .max_bright = 100,  // not the 200 of a minimum
      .max_saturate = 40,
      .max_hue = 400,
  };
  EXPECT_EQ(result.counters, expected);
  // Entries without a single non-empty range would be sampled too: samples follow input order
  // across Regions, and inverted bounds stay as given, not swapped.
  const std::vector<ModulationSample> samples{
      {1, 10, 20, 30, 40, 50, 60},
      {2, 5, 5, 0, 0, 0, 1},
      {3, 200, 100, 250, 3, 9, 8},
      {4, 0, 90, 10, 10, 100, 400},
  };
  EXPECT_EQ(result.samples, samples);
}

TEST(SurveyAddRegion, RegionWithoutTextureEntriesCountsOnlyItself) {
  SurveyResult result;
  survey::add_region(result, region_of({}));
  // Members left out take their defaults, so this also demands that no range count or maximum
  // moved.
  EXPECT_EQ(result.counters, (SurveyCounters{.region_records = 1}));
  EXPECT_TRUE(result.samples.empty());
}

TEST(SurveyAddRegion, SampleListGrowsGeometrically) {
  // One entry per Region, the shape that made the sample list reallocate (and copy every sample
  // so far) once per Region. Geometric growth reallocates a logarithmic number of times.
  constexpr std::uint32_t kRegions = 20000;
  SurveyResult result;
  int reallocations = 0;
  for (std::uint32_t i = 0; i < kRegions; ++i) {
    const std::size_t capacity = result.samples.capacity();
    survey::add_region(result, region_of({entry(i, 0, 1, 0, 1, 0, 1)}));
    reallocations += result.samples.capacity() != capacity;
  }
  ASSERT_EQ(result.samples.size(), kRegions);
  EXPECT_EQ(result.samples.back().terrain_type, kRegions - 1);
  // Doubling from one element passes 20000 after 16 reallocations and growth by half after about
  // 26, so 40 leaves room for either, while one per Region would give 20000.
  EXPECT_LE(reallocations, 40);
}

TEST(SurveyAddRegion, MaximaCompareUnsigned) {
  SurveyResult result;
  // As signed values these bounds would be negative: the second Region's 1 and 2 would win the
  // maxima, and 0..0xFFFFFFFF would not count as a range.
  survey::add_region(result, region_of({entry(1, 0, 0x80000000u, 0, 0xFFFFFFFFu, 0, 7)}));
  survey::add_region(result, region_of({entry(2, 0, 1, 0, 2, 0, 3)}));
  EXPECT_EQ(result.counters.max_bright, 0x80000000u);
  EXPECT_EQ(result.counters.max_saturate, 0xFFFFFFFFu);
  EXPECT_EQ(result.counters.max_hue, 7u);
  EXPECT_EQ(result.counters.nonzero_saturate, 2u);
}

TEST(SurveyReport, ExactBytes) {
  SurveyResult result;
  result.counters = {
      .region_records = 2,
      .terrain_types = 3,
      .nonzero_bright = 1,
      .nonzero_saturate = 0,
      .nonzero_hue = 2,
      .max_bright = 255,
      .max_saturate = 4294967295u,
      .max_hue = 65535,
  };
  result.samples = {
      {7, 1, 2, 3, 4, 5, 6},
      {12345, 100, 255, 0, 0, 65535, 0},
      {1, 1000, 4294967295u, 12, 345, 99999, 123456},
  };
  // Field widths are minimums. Lower bounds are padded on the left and upper ones on the right,
  // hence the trailing spaces, while 12345 or 4294967295 overflows its column uncut.
  EXPECT_EQ(survey::format_report(result),
            "\n"
            "=== TerrainTex vertex-modulation distribution in retail portal.dat ===\n"
            "  Region (0x13) records      = 2\n"
            "  terrain types per region   = 3\n"
            "  with nonzero bright range  = 1\n"
            "  with nonzero saturate rng  = 0\n"
            "  with nonzero hue range     = 2\n"
            "  max bright value seen      = 255\n"
            "  max saturate value seen    = 4294967295\n"
            "  max hue value seen         = 65535\n"
            "\n"
            "  samples (terrain_type, min_b/max_b, min_s/max_s, min_h/max_h):\n"
            "    terrain_type=   7  bright=  1..2    sat=  3..4    hue=    5..6    \n"
            "    terrain_type=12345  bright=100..255  sat=  0..0    hue=65535..0    \n"
            "    terrain_type=   1  bright=1000..4294967295  sat= 12..345  hue=99999..123456\n");
}

TEST(SurveyReport, EqualsSignStandsInColumnThirty) {
  SurveyResult result;
  // The largest 64-bit count shows that a long value does not shift its equals sign.
  result.counters.region_records = 18446744073709551615u;
  std::istringstream report(survey::format_report(result));
  std::string line;
  int counter_lines = 0;
  while (std::getline(report, line)) {
    // The spaces matter: the heading has `===` and sample lines have `terrain_type=`, neither of
    // which matches.
    if (line.find(" = ") == std::string::npos) continue;
    ++counter_lines;
    EXPECT_EQ(line.find('='), 29u) << line;
  }
  // Without this count the loop would pass on a report with no counter lines.
  EXPECT_EQ(counter_lines, 8);
}

}  // namespace
