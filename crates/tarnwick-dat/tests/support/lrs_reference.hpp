// The LRS decoding rules written as plainly as possible, one byte at a time: the model that the
// optimised decoder is held to, by the unit tests and by the `lrs` fuzz target. Keep it simple
// rather than fast; every step follows the format's description of decoding.
#pragma once

#include <cstdint>
#include <tarnwick_dat/bytes.hpp>

namespace tarnwick_dat::test {

inline Bytes reference_decompress_lrs(ByteView in) {
  // Too short to hold the size word: the stored bytes are the content.
  if (in.size() < 4) return Bytes(in.begin(), in.end());
  const std::uint32_t size =
      static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
      static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
  Bytes out;
  if (size == 0) return out;
  std::size_t pos = 4;
  if (pos == in.size()) return out;
  std::uint8_t flags = 0;
  unsigned bit = 0;  // the current flag bit; 0 when the next item needs a new flag byte
  for (;;) {
    if (bit == 0) {
      flags = in[pos++];
      bit = 0x80;
    }
    if ((flags & bit) == 0) {
      // A literal.
      if (pos == in.size()) break;
      out.push_back(in[pos++]);
      if (out.size() == size) break;
    } else {
      // A back-reference; a lone first byte is ignored.
      if (in.size() - pos < 2) break;
      const std::size_t offset = in[pos] | std::size_t{in[pos + 1]} >> 4 << 8;
      const std::size_t length = (in[pos + 1] & 0x0Fu) + 2;
      pos += 2;
      // The end marker; a reference with nothing to copy from yet ends decoding as well.
      if (offset == 0 || out.empty()) break;
      // One byte at a time, the source worked out again for each and clamped to the first byte.
      for (std::size_t i = 0; i < length && out.size() < size; ++i) {
        const std::size_t at = out.size() >= offset ? out.size() - offset : 0;
        out.push_back(out[at]);
      }
      if (out.size() == size) break;
    }
    bit >>= 1;
    if (pos == in.size()) break;
  }
  return out;
}

}  // namespace tarnwick_dat::test
