// The readable (non-JSON) form of the tool's documents: an indented "key: value" outline.
#pragma once

#include <string>
#include <tarnwick_dat/fe/json_fwd.hpp>

namespace tarnwick_dat::fe {

// Renders a JSON object as an outline: one "key: value" line per scalar, nested objects indented
// by two, list elements introduced by "- ", lists of scalars inline and wrapped at `width`
// columns, null as "absent". Strings stay in JSON quotes so that control characters show.
std::string render_readable(const Json& object, std::size_t width = 100);

}  // namespace tarnwick_dat::fe
