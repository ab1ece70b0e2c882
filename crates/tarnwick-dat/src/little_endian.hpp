// Little-endian loads for the library's readers, by shifts: independent of the host's byte order
// and of alignment.
#pragma once

#include <cstdint>

namespace tarnwick_dat::detail {

inline std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace tarnwick_dat::detail
