// The byte list type that file reads and decompression hand out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick_dat {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace tarnwick_dat
