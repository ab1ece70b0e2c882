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
#include <string>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <tarnwick_dat/lrs.hpp>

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

// A large output is fresh memory whose first touch faults page by page, which costs more than
// decoding on some machines; asking for huge pages first makes that 512 times fewer faults.
inline void advise_huge_pages([[maybe_unused]] std::uint8_t* data,
                              [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  if (size < 4 * kHugePage) return;
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  // Only advice: if it is refused, the pages are faulted in the ordinary way.
  if (start < end) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

std::uint64_t announced_size(ByteView input) {
  return std::uint64_t{input[0]} | std::uint64_t{input[1]} << 8 | std::uint64_t{input[2]} << 16 |
         std::uint64_t{input[3]} << 24;
}

// Decodes the stream after the size word, producing at most `expected` bytes. `input` holds at
// least the 4-byte size word.
Bytes decode(ByteView input, std::uint64_t expected) {
  Bytes out;
  if (expected == 0) return out;
  const std::size_t stream = input.size() - 4;
  if (stream == 0) return out;
  // S is untrusted and may be far larger than the stream can produce.
  const std::uint64_t limit = std::min(expected, std::uint64_t{stream} * kMaxExpansion);
  out.reserve(static_cast<std::size_t>(limit));
  advise_huge_pages(out.data(), out.capacity());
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
      const std::uint8_t* src = op - offset;
      if (offset > static_cast<std::size_t>(op - base)) {
        op = copy_clamped(base, op, offset, length);
      } else if (offset >= 16) {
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
  return out;
}

}  // namespace

Bytes decompress_lrs(ByteView input) {
  // Too short to hold a size: handed back as stored.
  if (input.size() < 4) return Bytes(input.begin(), input.end());
  return decode(input, announced_size(input));
}

std::expected<Bytes, DatError> decompress_lrs_checked(ByteView input) {
  if (input.size() < 4) {
    return std::unexpected(DatError::Corruption{"the " + std::to_string(input.size()) +
                                                " stored bytes hold no 4-byte size word"});
  }
  // One byte more than announced is allowed out, so a stream that goes on past the announced
  // size shows itself; an end marker or unused flag bits after the last item produce nothing.
  const std::uint64_t expected = announced_size(input);
  Bytes out = decode(input, expected + 1);
  if (out.size() < expected) {
    return std::unexpected(DatError::Corruption{"decompressed to " + std::to_string(out.size()) +
                                                " of the " + std::to_string(expected) +
                                                " bytes announced"});
  }
  if (out.size() > expected) {
    return std::unexpected(DatError::Corruption{"the stream holds more than the " +
                                                std::to_string(expected) + " bytes announced"});
  }
  return out;
}

}  // namespace tarnwick_dat::utils
