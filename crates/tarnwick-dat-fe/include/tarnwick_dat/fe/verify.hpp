// `tarnwick-dat verify`: the library's archive checker (tarnwick_dat/check.hpp) and its text and
// JSON forms.
#pragma once

#include <cstddef>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/check.hpp>
#include <tarnwick_dat/fe/json_fwd.hpp>

namespace tarnwick_dat::fe {

using check::Problem;
using check::ProblemKind;
using check::Report;
using check::to_string;

// Checks the archive; open it with `load_directory = false` so that a directory the reader
// refuses is checked rather than refused.
Report verify_archive(const DatDatabase& database);

// Problems with the same kind printed in full, at most this many each; --json lists them all.
inline constexpr std::size_t kProblemsPerKind = 20;

// One line per problem ("0x06000001: revisited_block: block 2 at 0x1400 ...",
// "node 0x00000400: entry_count_overflow: ...", "header: no_directory: ..."), grouped by kind,
// at most `per_kind` of a kind followed by a line counting the rest; then the notes the same way,
// each line starting "note: "; then a line on the space no chain holds and the summary line
// (which counts the notes when there are any). `problems_only` (-q) keeps the problem lines alone:
// a sound archive prints nothing.
std::string format_text(const Report& report, std::size_t per_kind = kProblemsPerKind,
                        bool problems_only = false);

// schema_version, ok, the counts, the space figures, every problem as {kind, subject, id (a
// file's), offset (a node's or a file's), block, other, message}, and every note as {kind,
// subject, id, offset, message}.
Json to_json(const Report& report);

}  // namespace tarnwick_dat::fe
