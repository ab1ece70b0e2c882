// The LRS decoder and compressor as they were before (see previous_lrs.cpp): yardsticks for the
// benchmark, not for use.
#pragma once

#include <tarnwick_dat/bytes.hpp>

namespace tarnwick_dat::bench {

// What utils::decompress_lrs_into made of `input` (without its allocation-failure handling).
void previous_decompress_lrs_into(ByteView input, Bytes& out);
// What utils::compress_lrs made of `input`.
Bytes previous_compress_lrs(ByteView input);

}  // namespace tarnwick_dat::bench
