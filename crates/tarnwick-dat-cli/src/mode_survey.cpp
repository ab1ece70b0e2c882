// survey: the vertex-modulation report of the archive's Regions, in id order, on standard output;
// damaged Regions are left out and make the status 6 after the report.
#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/survey.hpp>

#include "tool.hpp"

namespace tarnwick_dat::cli {

Outcome run_survey(Context& context) {
  auto archive = open_archive(context.options);
  if (!archive) return std::unexpected(archive.error());
  const SurveyWalk walk = walk_survey(*archive);
  if (walk.stopped) return std::unexpected(*walk.stopped);

  Outcome printed = context.options.json ? write_json(survey_document(walk))
                                         : write_stdout(survey::format_report(walk.result));
  if (!printed) return printed;
  if (const auto note = undecodable_note(walk)) context.reporter.note(*note);
  if (auto verdict = survey_verdict(walk)) return std::unexpected(std::move(*verdict));
  return kOk;
}

}  // namespace tarnwick_dat::cli
