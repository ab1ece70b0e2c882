/*
 * Runs the archive check and presents its report. verify_archive produces the Report; format_text
 * writes it for people and to_json for programs, and neither changes it. Problems and notes are
 * separate lists handled in parallel. The text can limit the findings shown of a kind, while the
 * JSON carries them all.
 */
#include <fmt/format.h>

#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <tarnwick_dat/fe/verify.hpp>

namespace tarnwick_dat::fe {

namespace {

// These names go into the JSON, where the free list is "free_list"; subject_text writes it with a
// blank.
std::string_view subject_name(check::Subject::Kind kind) {
  switch (kind) {
    case check::Subject::Kind::Header:
      return "header";
    case check::Subject::Kind::Node:
      return "node";
    case check::Subject::Kind::File:
      return "file";
    case check::Subject::Kind::FreeList:
      return "free_list";
  }
  // Reached only by a value outside the enumerators, since the cases above all return.
  return "unknown";
}

// "0x06000001", "node 0x00000400", "header".
std::string subject_text(const check::Subject& subject) {
  switch (subject.kind) {
    case check::Subject::Kind::Header:
      return "header";
    case check::Subject::Kind::Node:
      return fmt::format("node {:#010x}", subject.offset);
    case check::Subject::Kind::File:
      return hex_id(subject.id);
    case check::Subject::Kind::FreeList:
      return "free list";
  }
  return "unknown";
}

// The keys depend on the kind: a file has id and offset, a node only offset, and the header and
// free list have neither.
Json subject_json(const check::Subject& subject) {
  Json json = {{"subject", subject_name(subject.kind)}};
  if (subject.kind == check::Subject::Kind::File) json["id"] = subject.id;
  if (subject.kind == check::Subject::Kind::File || subject.kind == check::Subject::Kind::Node) {
    json["offset"] = subject.offset;
  }
  return json;
}

// Zero takes the plural form: "0 entries", "1 entry", "2 entries".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace

Report verify_archive(const DatDatabase& database) { return check::check_archive(database); }

namespace {

// Findings of one kind at a time, at most `per_kind` of each, then a line counting the rest.
// `prefix` goes before each line ("note: " for notes).
template <class Finding>
void append_grouped(std::string& text, const std::vector<Finding>& findings, std::size_t per_kind,
                    std::string_view prefix, std::string_view lists) {
  // Each pass handles one run of neighbouring findings of equal kind. A run of 5 with per_kind 3
  // gives three lines and then "2 more"; with per_kind 0 only the counting line appears. The limit
  // applies to a run, so a kind that turned up in two separate places would be grouped and counted
  // twice.
  for (std::size_t first = 0; first < findings.size();) {
    std::size_t last = first;
    while (last < findings.size() && findings[last].kind == findings[first].kind) ++last;
    for (std::size_t i = first; i < last && i - first < per_kind; ++i) {
      text += fmt::format("{}{}: {}: {}\n", prefix, subject_text(findings[i].subject),
                          to_string(findings[i].kind), findings[i].message);
    }
    if (last - first > per_kind) {
      text += fmt::format("{}{}: {} more (--json lists every {})\n", prefix,
                          to_string(findings[first].kind), last - first - per_kind, lists);
    }
    // A run holds at least the finding it starts with, so this moves forward on each pass and the
    // loop ends.
    first = last;
  }
}

}  // namespace

// With problems_only set, the notes and the closing totals are left out, and a report without
// problems gives an empty string.
std::string format_text(const Report& report, std::size_t per_kind, bool problems_only) {
  std::string text;
  append_grouped(text, report.problems, per_kind, "", "problem");
  if (problems_only) return text;
  // Whole by the format's rules, shown for the curious; they never fail the check.
  append_grouped(text, report.notes, per_kind, "note: ", "note");
  // The base of the percentage is the owned, free and unowned bytes together; tail_bytes is not
  // part of it. With 150 owned, 25 free and 25 unowned bytes, the line below says 25 of 200 bytes
  // (12.5%).
  const std::uint64_t usable = report.owned_bytes + report.free_bytes + report.unowned_bytes;
  if (report.free_blocks > 0) {
    text += fmt::format("{} ({} bytes) on the free list\n",
                        plural(report.free_blocks, "free block", "free blocks"), report.free_bytes);
  }
  // The test for zero avoids dividing 0 by 0, which would print as nan.
  text += fmt::format("{} of {} bytes ({:.1f}%) belong to no chain and are not free: lost space\n",
                      report.unowned_bytes, usable,
                      usable == 0 ? 0.0
                                  : 100.0 * static_cast<double>(report.unowned_bytes) /
                                        static_cast<double>(usable));
  // The count of notes is added only when there are some, while the count of problems is shown
  // even when it is zero.
  text += fmt::format(
      "{} ({} compressed), {}, {} decoded, {}{}\n", plural(report.entries, "entry", "entries"),
      report.compressed, plural(report.nodes, "directory node", "directory nodes"),
      plural(report.regions, "Region", "Regions"),
      plural(report.problems.size(), "problem", "problems"),
      report.notes.empty() ? std::string() : ", " + plural(report.notes.size(), "note", "notes"));
  return text;
}

// Writes out all findings in the order the report holds them, with no limit per kind.
Json to_json(const Report& report) {
  Json problems = Json::array();
  for (const Problem& problem : report.problems) {
    Json json = {{"kind", to_string(problem.kind)}};
    // update() puts the subject's keys on the same level as kind and message, whereas the second
    // subject, if there is one, becomes a nested object under "other".
    json.update(subject_json(problem.subject));
    // An absent block or other leaves its key out altogether; it is not written as null.
    if (problem.block) json["block"] = *problem.block;
    if (problem.other) json["other"] = subject_json(*problem.other);
    json["message"] = problem.message;
    problems.push_back(std::move(json));
  }
  // An explicit array, like the one for problems, so a report without notes gives [] and not null.
  Json notes = Json::array();
  for (const check::Note& note : report.notes) {
    Json json = {{"kind", to_string(note.kind)}};
    json.update(subject_json(note.subject));
    if (note.block) json["block"] = *note.block;
    if (note.other) json["other"] = subject_json(*note.other);
    json["message"] = note.message;
    notes.push_back(std::move(json));
  }
  return {
      {"schema_version", kSchemaVersion},
      {"ok", report.ok()},
      {"entries", report.entries},
      {"compressed", report.compressed},
      {"regions", report.regions},
      {"nodes", report.nodes},
      {"archive_size", report.archive_size},
      {"owned_bytes", report.owned_bytes},
      {"unowned_bytes", report.unowned_bytes},
      {"free_blocks", report.free_blocks},
      {"free_bytes", report.free_bytes},
      {"tail_bytes", report.tail_bytes},
      {"problems", std::move(problems)},
      {"notes", std::move(notes)},
  };
}

}  // namespace tarnwick_dat::fe
