// LRS decompression.
#include <algorithm>
#include <cstdint>
#include <tarnwick_dat/lrs.hpp>

namespace tarnwick_dat::utils {

Bytes decompress_lrs(ByteView input) {
  // Too short to hold a size: handed back as stored.
  if (input.size() < 4) return Bytes(input.begin(), input.end());

  const std::uint64_t expected = std::uint64_t{input[0]} | std::uint64_t{input[1]} << 8 |
                                 std::uint64_t{input[2]} << 16 | std::uint64_t{input[3]} << 24;
  Bytes out;
  if (expected == 0) return out;
  const std::size_t stream = input.size() - 4;
  if (stream == 0) return out;
  // A back-reference is 2 stream bytes for at most 17 output bytes, so the stream cannot expand to
  // more than 9 bytes per byte; S is untrusted and may be far larger.
  const std::uint64_t limit = std::min<std::uint64_t>(expected, std::uint64_t{stream} * 9);
  out.reserve(static_cast<std::size_t>(limit));

  std::size_t pos = 4;
  std::uint8_t flags = 0;
  unsigned bit = 0;
  for (;;) {
    if (bit == 0) {
      flags = input[pos++];
      bit = 0x80;
    }
    if ((flags & bit) == 0) {
      if (pos == input.size()) break;
      out.push_back(input[pos++]);
      if (out.size() == limit) break;
    } else {
      if (input.size() - pos < 2) break;  // a lone first byte of a reference is ignored
      const unsigned b0 = input[pos++];
      const unsigned b1 = input[pos++];
      const std::size_t offset = b0 | (b1 >> 4) << 8;
      const std::size_t length = (b1 & 0x0F) + 2;
      if (offset == 0) break;  // end marker
      // Nothing to copy from yet: treated like the end marker.
      if (out.empty()) break;
      for (std::size_t i = 0; i < length && out.size() < limit; ++i) {
        const std::size_t at = out.size();
        out.push_back(out[at >= offset ? at - offset : 0]);
      }
      if (out.size() == limit) break;
    }
    bit >>= 1;
    if (pos == input.size()) break;
  }
  return out;
}

}  // namespace tarnwick_dat::utils
