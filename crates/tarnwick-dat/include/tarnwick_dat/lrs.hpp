// LRS decompression: the LZSS-style compressed form of archive files.
#pragma once

#include <expected>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/error.hpp>

namespace tarnwick_dat::utils {

// Decompresses one file's stored bytes: a little-endian u32 expected size S, then groups of a flag
// byte (bits from 0x80 down; clear = literal byte, set = two-byte back-reference with a 12-bit
// offset and a length of 2..17; offset 0 ends the data) and up to eight items.
//
// Never fails: malformed or short input yields a shorter output, never more than S bytes. Input
// shorter than 4 bytes is returned unchanged. Memory reserved up front is bounded by what the
// token stream can expand to, so a huge S on a short input allocates little.
//
// Pure and thread-safe.
Bytes decompress_lrs(ByteView input);

// decompress_lrs held to the announced size, for callers that must not take a damaged stream
// for good data. Fails with Corruption when the input is shorter than the size word ("the N
// stored bytes hold no 4-byte size word"), when the output falls short ("decompressed to N of
// the S bytes announced"), or when the stream goes on producing data once S bytes are out ("the
// stream holds more than the S bytes announced"). An end marker, or unused flag bits, after the
// last item are not data.
std::expected<Bytes, DatError> decompress_lrs_checked(ByteView input);

}  // namespace tarnwick_dat::utils
