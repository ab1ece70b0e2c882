// The JSON document type by name, for headers that only pass documents along. Parsing the JSON
// library costs about two seconds of compile time per file, so a file includes
// tarnwick_dat/fe/json.hpp only where it builds or reads a document.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tarnwick_dat::fe {

// Objects keep their keys in record field order.
using Json = nlohmann::ordered_json;

// The "schema_version" of every JSON document the tool writes. Raised when a key changes meaning
// or disappears; adding keys keeps it.
inline constexpr int kSchemaVersion = 1;

}  // namespace tarnwick_dat::fe
