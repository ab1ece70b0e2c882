// Errors as the single lines the tool prints.
#pragma once

#include <string>
#include <tarnwick_dat/error.hpp>

namespace tarnwick_dat::cli {

// "failed to fill whole buffer (While parsing field 'file_size' in DatHeader)": the underlying
// message, then the context entries, on one line.
std::string one_line(const DecodeError& error);
// "no file 0x13000000 in the archive", "cannot open /x: No such file or directory (os error 2)",
// "read failed: failed to fill whole buffer", ...: never a line break.
std::string one_line(const DatError& error);
// Like one_line, but without the path for a PathError (the caller names the file itself).
std::string reason(const DatError& error);

}  // namespace tarnwick_dat::cli
