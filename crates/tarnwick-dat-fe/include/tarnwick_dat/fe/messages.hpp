// Errors as the single lines the tool prints.
//
// Two forms: plain messages for people ("not a portal archive: the file has 100 bytes, its header
// needs 400"), and the library's exact debug form (`DatError::debug()`), which front ends show
// on request (`--debug`). Neither ever holds a line break. Both build on the library's own
// rendering of an error on one line (`DatError::one_line()`) and on the data of its context
// entries (the record and field that failed), never on the words of its messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tarnwick_dat/error.hpp>
#include <tarnwick_dat/fe/status.hpp>

namespace tarnwick_dat::fe {

// "failed to fill whole buffer (While parsing field 'file_size' in DatHeader)": the underlying
// message, then the context entries, on one line (DecodeError::one_line).
std::string one_line(const DecodeError& error);
// DatError::one_line, with "read failed: " before an I/O error: "no file 0x13000000 in the
// archive", "cannot open /x: No such file or directory (os error 2)", "read failed: failed to
// fill whole buffer", ...
std::string one_line(const DatError& error);
// Why a record did not decode, for people: running out of bytes is "the file ends inside the
// record (a field runs past its last byte)" (inside a header field, the field is named); any other
// failure is its one-line form. `--debug` shows the library's own words.
std::string plain_reason(const DecodeError& error);
// Like one_line, but without the path for a PathError (the caller names the file itself).
std::string reason(const DatError& error);

// What went wrong reading one file, for people: "no file 0x13000000 in the archive", "its block
// chain runs past the end of the archive", "damaged: block chain at offset 1024 comes back to
// block 512", "read error: Input/output error", "the archive changed while it was being read".
std::string plain_message(const DatError& error);

// Why an archive did not open, for people. `file_size` is the archive's length when known: a
// header cut short becomes "not a portal archive: the file has 100 bytes, its header needs 400".
std::string plain_open_message(const DatError& error, std::optional<std::uint64_t> file_size);

// The library's debug form, on one line.
std::string debug_message(const DatError& error);

// A Region file that read whole but does not decode: "0x13000002: Region does not decode: the
// file ends inside the record (a field runs past its last byte)", status kDecodeFailed.
Failure decode_failure(std::uint32_t id, const DecodeError& error);

}  // namespace tarnwick_dat::fe
