// LRS compression and decompression: the LZSS-style compressed form of archive files.
#pragma once

#include <cstdint>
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
// token stream can expand to (and a fixed room for copying whole groups), so a huge S on a short
// input allocates little.
//
// Pure and thread-safe.
//
// Having no error result, it returns an empty list when memory for the output cannot be
// allocated; it never throws. Use decompress_lrs_into to tell that apart from a stream that
// produces nothing.
Bytes decompress_lrs(ByteView input);

// The same decompression into `out`, whose contents are replaced and whose capacity is reused.
// The one failure is a failed allocation: DatError::Io of kind OutOfMemory, `out` left empty.
// `input` must not lie inside `out`.
std::expected<void, DatError> decompress_lrs_into(ByteView input, Bytes& out);

// decompress_lrs held to the announced size, for callers that must not take a damaged stream
// for good data. The one damage is a stream that stops before it has produced the S bytes its
// size word announces: Corruption ("decompressed to N of the S bytes announced"). Whatever
// decompress_lrs reads as whole is whole here too, with the same bytes: input after the point
// where S bytes are out (padding, an end marker, more data) is ignored, and a stored form under
// 4 bytes, which holds no size word, is the content as it stands.
std::expected<Bytes, DatError> decompress_lrs_checked(ByteView input);
// The same into `out`, as decompress_lrs_into (left empty on failure).
std::expected<void, DatError> decompress_lrs_checked(ByteView input, Bytes& out);

// Compresses `input` into the LRS form: the size word, then flag-byte groups of literals and
// back-references (offsets 1..4095, lengths 2..17) found by hash-chain matching (see
// lrs_compressor.cpp). decompress_lrs(compress_lrs(x)) == x for every x, and the stream ends
// exactly where the announced size is reached (no end marker, nothing ignored).
//
// `input` must be at most 4294967295 bytes, which the size word can describe; a longer one throws
// std::length_error. Thread-safe: each thread keeps its own match tables between calls.
Bytes compress_lrs(ByteView input);

}  // namespace tarnwick_dat::utils

namespace tarnwick_dat::utils::detail {

// The group loop that decompression runs: the fastest this processor supports (chosen once, the
// default), the one for processors with AVX-512 (with DQ, VBMI and VBMI2), the one for AVX2, the
// one for SSSE3, or the baseline one that every build has. All give the same bytes; the tests and
// the fuzz target pin each in turn to hold every one to the byte-at-a-time model. Returns false,
// changing nothing, when this processor or build lacks the loop. Not to be called while another
// thread decodes.
enum class LrsDecoder { fastest, avx512, avx2, ssse3, baseline };
bool use_lrs_decoder(LrsDecoder decoder);

}  // namespace tarnwick_dat::utils::detail

namespace tarnwick_dat::utils {

// What decompress_lrs and decompress_lrs_checked would make of a stored stream, worked out from
// the token stream alone without producing any output (for a checker that needs only sizes).
// decompress_lrs_checked succeeds exactly when `whole()`.
struct LrsMeasure {
  bool has_size_word = false;   // at least 4 bytes; without, the stored bytes are the content
  std::uint32_t announced = 0;  // S
  std::uint64_t produced = 0;   // the length of decompress_lrs's output (no more than S)
  // Stream bytes that decoding leaves unread once S bytes are out, not counting one end marker
  // right after the last item (the usual close of a stream): padding or data past the
  // announced size. Whole all the same; a checker may mention it.
  std::uint64_t ignored = 0;

  bool whole() const noexcept { return !has_size_word || produced == announced; }
};
LrsMeasure measure_lrs(ByteView input);

}  // namespace tarnwick_dat::utils
