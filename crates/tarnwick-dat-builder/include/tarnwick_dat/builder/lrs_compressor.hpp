// LRS compression, the inverse of tarnwick_dat::utils::decompress_lrs.
#pragma once

#include <tarnwick_dat/bytes.hpp>

namespace tarnwick_dat::builder {

// Compresses `input` into the LRS form: a u32 size, then flag-byte groups of literals and
// back-references (offsets 1..4095, lengths 2..17) found by hash-chain matching.
// decompress_lrs(compress_lrs(x)) == x for every x.
Bytes compress_lrs(ByteView input);

}  // namespace tarnwick_dat::builder
