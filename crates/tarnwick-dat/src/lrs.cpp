// LRS decompression.
//
// The decoder writes into a buffer sized up front through raw pointers. While at least a whole
// group of input is left and the buffer has room for a whole group of output plus copy slack, a
// fast loop decodes group by group with fixed-size copies that may write past the item's end
// into the slack (later items overwrite it). Near the end of input or output an exact loop that
// follows the token rules one byte at a time takes over, so the result is the same as decoding
// byte by byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <utility>

#include "huge_pages.hpp"

namespace tarnwick_dat::utils {
namespace {

// A flag byte and eight two-byte references.
constexpr std::size_t kMaxGroupInput = 1 + 8 * 2;
// Eight references of the longest length.
constexpr std::size_t kMaxGroupOutput = 8 * 17;
// How far a fixed-size copy may write past the item it belongs to.
constexpr std::size_t kCopySlack = 32;
// A reference costs 2 stream bytes for at most 17 output bytes, so a stream of n bytes expands
// to at most 8.5 n bytes.
constexpr std::uint64_t kMaxExpansion = 9;

inline void copy16(std::uint8_t* dst, const std::uint8_t* src) {
  // Through a temporary, so that overlapping source and destination behave like a load then a
  // store.
  std::uint8_t chunk[16];
  std::memcpy(chunk, src, 16);
  std::memcpy(dst, chunk, 16);
}

inline void copy8(std::uint8_t* dst, const std::uint8_t* src) {
  std::uint8_t chunk[8];
  std::memcpy(chunk, src, 8);
  std::memcpy(dst, chunk, 8);
}

// Copies `length` bytes from `offset` bytes back, one at a time, with the source clamped to the
// first output byte while it would reach before it.
inline std::uint8_t* copy_clamped(std::uint8_t* base, std::uint8_t* op, std::size_t offset,
                                  std::size_t length) {
  for (std::size_t i = 0; i < length; ++i, ++op) {
    const auto produced = static_cast<std::size_t>(op - base);
    *op = base[produced >= offset ? produced - offset : 0];
  }
  return op;
}

std::uint64_t announced_size(ByteView input) { return coding::load_u32(input.data()); }

// Decodes the stream after the size word into `out` (contents replaced, capacity reused),
// producing at most `expected` bytes. `input` holds at least the 4-byte size word. Throws
// std::bad_alloc when the output cannot be allocated.
void decode(ByteView input, std::uint64_t expected, Bytes& out) {
  const std::size_t stream = input.size() - 4;
  if (expected == 0 || stream == 0) {
    out.clear();
    return;
  }
  // S is untrusted and may be far larger than the stream can produce.
  const std::uint64_t limit = std::min(expected, std::uint64_t{stream} * kMaxExpansion);
  if (out.capacity() < limit) {
    out.clear();  // nothing to carry over into the larger buffer
    out.reserve(static_cast<std::size_t>(limit));
    detail::advise_huge_pages(out.data(), out.capacity());
  }
  // Only the part beyond the list's current size is zeroed; the decoder overwrites what it uses.
  out.resize(static_cast<std::size_t>(limit));

  std::uint8_t* const base = out.data();
  std::uint8_t* const oend = base + out.size();
  std::uint8_t* op = base;
  const std::uint8_t* ip = input.data() + 4;
  const std::uint8_t* const iend = input.data() + input.size();

  // Fast loop: a whole group fits in the input left and in the output room, so neither the end
  // of input nor S can be met inside it.
  while (static_cast<std::size_t>(iend - ip) >= kMaxGroupInput &&
         static_cast<std::size_t>(oend - op) >= kMaxGroupOutput + kCopySlack) {
    unsigned flags = *ip++;
    if (flags == 0) {
      std::memcpy(op, ip, 8);
      op += 8;
      ip += 8;
      continue;
    }
    for (int item = 0; item < 8; ++item, flags <<= 1) {
      if ((flags & 0x80) == 0) {
        *op++ = *ip++;
        continue;
      }
      const std::size_t offset = ip[0] | std::size_t{ip[1]} >> 4 << 8;
      const std::size_t length = (ip[1] & 0x0F) + 2;
      ip += 2;
      // The end marker, or a reference with nothing to copy from yet (treated alike).
      if (offset == 0 || op == base) goto done;
      // The offset is checked against the output before `op - offset` is formed: a pointer
      // before the buffer is undefined even if it is never read through.
      if (offset > static_cast<std::size_t>(op - base)) {
        op = copy_clamped(base, op, offset, length);
        continue;
      }
      const std::uint8_t* src = op - offset;
      if (offset >= 16) {
        copy16(op, src);
        copy16(op + 16, src + 16);
        op += length;
      } else if (offset >= length) {
        copy16(op, src);
        op += length;
      } else if (offset >= 8) {
        copy8(op, src);
        copy8(op + 8, src + 8);
        copy8(op + 16, src + 16);
        op += length;
      } else {
        for (std::size_t i = 0; i < length; ++i) op[i] = src[i];
        op += length;
      }
    }
  }

  // Exact loop, from a group boundary: every end condition checked item by item.
  {
    unsigned flags = 0;
    unsigned bit = 0;
    while (ip != iend) {
      if (bit == 0) {
        flags = *ip++;
        bit = 0x80;
      }
      if ((flags & bit) == 0) {
        if (ip == iend) break;
        *op++ = *ip++;
        if (op == oend) break;
      } else {
        if (iend - ip < 2) break;  // a lone first byte of a reference is ignored
        const std::size_t offset = ip[0] | std::size_t{ip[1]} >> 4 << 8;
        const std::size_t length = (ip[1] & 0x0F) + 2;
        ip += 2;
        if (offset == 0 || op == base) break;
        op = copy_clamped(base, op, offset, std::min(length, static_cast<std::size_t>(oend - op)));
        if (op == oend) break;
      }
      bit >>= 1;
    }
  }

done:
  out.resize(static_cast<std::size_t>(op - base));
}

}  // namespace

Bytes decompress_lrs(ByteView input) {
  Bytes out;
  // The one failure is an allocation; the list is then empty, as documented.
  if (!decompress_lrs_into(input, out)) return Bytes{};
  return out;
}

std::expected<void, DatError> decompress_lrs_into(ByteView input, Bytes& out) {
  try {
    // Too short to hold a size: handed back as stored.
    if (input.size() < 4) {
      out.assign(input.begin(), input.end());
    } else {
      decode(input, announced_size(input), out);
    }
    return {};
  } catch (const std::bad_alloc&) {
    out.clear();
    return std::unexpected(DatError::Io{IoError::out_of_memory()});
  }
}

std::expected<Bytes, DatError> decompress_lrs_checked(ByteView input) {
  Bytes out;
  if (auto decoded = decompress_lrs_checked(input, out); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return out;
}

std::expected<void, DatError> decompress_lrs_checked(ByteView input, Bytes& out) {
  if (auto decoded = decompress_lrs_into(input, out); !decoded) return decoded;
  // Nothing past S is ever produced, so only a stream that stops short can disagree with its
  // size word. A stored form under 4 bytes has none and is handed back as it stands.
  if (input.size() >= 4 && out.size() < announced_size(input)) {
    const std::size_t produced = out.size();
    out.clear();
    return std::unexpected(DatError::Corruption{"decompressed to " + std::to_string(produced) +
                                                " of the " + std::to_string(announced_size(input)) +
                                                " bytes announced"});
  }
  return {};
}

}  // namespace tarnwick_dat::utils
