// LRS decompression: the LZSS-style compressed form of archive files.
#pragma once

#include <cstdint>
#include <tarnwick_dat/bytes.hpp>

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

}  // namespace tarnwick_dat::utils

namespace tarnwick_dat::utils {

// What `decompress_lrs` would make of a stored stream, worked out from the token stream alone,
// without producing any output (for a checker that needs only the size).
struct LrsMeasure {
  bool has_size_word = false;  // at least 4 bytes: there is a size word S
  std::uint32_t announced = 0;  // S
  std::uint64_t produced = 0;   // the length of decompress_lrs's output (no more than S)
  bool trailing = false;        // S was reached with stream bytes left over
};
LrsMeasure measure_lrs(ByteView input);

}  // namespace tarnwick_dat::utils
