// The survey as the front ends run it: every Region of the archive in id order, each read with
// the checks `verify` applies. A Region file that is damaged is left out and counted apart, with
// its message; one that reads but does not decode is left out as the survey check leaves it out.
// The survey check (tarnwick_dat/survey.hpp) keeps its own walk, over the exact reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tarnwick_dat/fe/archive.hpp>
#include <tarnwick_dat/fe/json_fwd.hpp>
#include <tarnwick_dat/fe/status.hpp>
#include <tarnwick_dat/survey.hpp>
#include <vector>

namespace tarnwick_dat::fe {

// A Region file left out of the survey, and why ("0x13000001: damaged: ...").
struct LeftOut {
  std::uint32_t id = 0;
  Failure failure;
};

struct SurveyWalk {
  survey::SurveyResult result;       // the Regions that decoded, in id order
  std::vector<LeftOut> damaged;      // reads that failed a check (status kDamaged)
  std::vector<LeftOut> undecodable;  // read whole, but not a Region (status kDecodeFailed)
  // Set when a read failed because the archive shrank: the walk stopped there.
  std::optional<Failure> stopped;
};

SurveyWalk walk_survey(const OpenArchive& archive);

// What the survey ends with, after its report: the archive changed (kArchiveChanged), damaged
// Regions ("2 damaged Region files left out of the survey (first: ...)", kDamaged), or no Region
// at all (kCheckFailed); nothing when the survey passed.
std::optional<Failure> survey_verdict(const SurveyWalk& walk);
// "note: 2 Region records did not decode and were left out"; nothing when all decoded.
std::optional<std::string> undecodable_note(const SurveyWalk& walk);

// The document `survey --json` prints: schema_version, the counters, damaged_regions,
// undecodable_regions and the samples.
Json survey_document(const SurveyWalk& walk);

}  // namespace tarnwick_dat::fe
