// The LRS decoder and compressor as they were before the decoder went a group at a time and the
// compressor chained eight-byte prefixes (commit 173c8bf), kept as yardsticks: the benchmark
// compares today's speed and compressed size with theirs on the same inputs in the same run.
#include "previous_lrs.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <vector>

namespace tarnwick_dat::bench {
namespace {
namespace decoder {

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

}  // namespace decoder

namespace compressor {

constexpr std::size_t kWindow = 4096;  // positions kept; offsets reach 4095 back
constexpr std::size_t kMaxOffset = kWindow - 1;
constexpr std::size_t kMinLength = 2;
constexpr std::size_t kMaxLength = 17;
// Candidates tried per position: enough for a good ratio, bounded so compression stays fast.
constexpr int kChainDepth = 24;
// Hash tables grow with the input up to this many bits, so that small files (most archive
// files) do not pay for clearing large tables.
constexpr int kMinHashBits = 10;
constexpr int kMaxHashBits = 16;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Appends items to the token stream, opening a new flag byte every eight items.
class TokenWriter {
 public:
  explicit TokenWriter(Bytes& out) : out_(out) {}

  void literal(std::uint8_t value) {
    next_item(false);
    out_.push_back(value);
  }

  void reference(std::size_t offset, std::size_t length) {
    next_item(true);
    out_.push_back(static_cast<std::uint8_t>(offset & 0xFF));
    out_.push_back(static_cast<std::uint8_t>((offset >> 8) << 4 | (length - kMinLength)));
  }

 private:
  void next_item(bool is_reference) {
    if (bit_ == 0) {
      flag_at_ = out_.size();
      out_.push_back(0);
      bit_ = 0x80;
    }
    if (is_reference) out_[flag_at_] |= bit_;
    bit_ >>= 1;
  }

  Bytes& out_;
  std::size_t flag_at_ = 0;
  unsigned bit_ = 0;
};

// Finds the longest earlier match within the window. Matches of 3 bytes or more are searched
// along a chain of positions that share a hash of their first 3 bytes; a 2-byte match, only
// worth taking when nothing longer exists, comes from the last position whose 2 bytes hashed
// alike (and are checked to be equal).
class MatchFinder {
 public:
  explicit MatchFinder(ByteView input)
      : in_(input),
        hash_bits_(
            std::clamp(static_cast<int>(std::bit_width(input.size())), kMinHashBits, kMaxHashBits)),
        head3_(std::size_t{1} << hash_bits_, kNone),
        prev3_(kWindow, kNone),
        last2_(std::size_t{1} << hash_bits_, kNone) {}

  // Records `pos` as a match source for later positions; positions go in increasing order.
  void insert(std::size_t pos) {
    if (in_.size() - pos < 2) return;
    last2_[hash2(pos)] = static_cast<std::uint32_t>(pos);
    if (in_.size() - pos < 3) return;
    const std::size_t h = hash3(pos);
    prev3_[pos % kWindow] = head3_[h];
    head3_[h] = static_cast<std::uint32_t>(pos);
  }

  struct Match {
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  // The best match for `pos`, which must not have been inserted yet.
  Match find(std::size_t pos) const {
    Match best;
    const std::size_t max_length = std::min(kMaxLength, in_.size() - pos);
    if (max_length < kMinLength) return best;
    if (max_length >= 3) {
      std::uint32_t candidate = head3_[hash3(pos)];
      for (int depth = 0; depth < kChainDepth && candidate != kNone; ++depth) {
        // Chains run from near to far, and a slot is only reused a full window later.
        if (pos - candidate > kMaxOffset) break;
        // Only a candidate that also matches at the best length so far can beat it.
        if (in_[candidate + best.length] == in_[pos + best.length]) {
          const std::size_t length = match_length(candidate, pos, max_length);
          if (length > best.length) {
            best = {pos - candidate, length};
            if (length == max_length) break;
          }
        }
        candidate = prev3_[candidate % kWindow];
      }
    }
    if (best.length < 2) {
      const std::uint32_t candidate = last2_[hash2(pos)];
      if (candidate != kNone && pos - candidate <= kMaxOffset && in_[candidate] == in_[pos] &&
          in_[candidate + 1] == in_[pos + 1])
        best = {pos - candidate, 2};
    }
    return best;
  }

 private:
  std::size_t hash2(std::size_t pos) const {
    const std::uint32_t v = in_[pos] | in_[pos + 1] << 8;
    return (v * 2246822519u) >> (32 - hash_bits_);
  }

  std::size_t hash3(std::size_t pos) const {
    const std::uint32_t v = in_[pos] | in_[pos + 1] << 8 | in_[pos + 2] << 16;
    return (v * 2654435761u) >> (32 - hash_bits_);
  }

  // Bytes equal at `a` and `b` (a < b), up to `max_length`; 8 at a time while they fit.
  std::size_t match_length(std::size_t a, std::size_t b, std::size_t max_length) const {
    std::size_t length = 0;
    while (max_length - length >= 8) {
      std::uint64_t x, y;
      std::memcpy(&x, in_.data() + a + length, 8);
      std::memcpy(&y, in_.data() + b + length, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little)
          return length + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
        break;
      }
      length += 8;
    }
    while (length < max_length && in_[a + length] == in_[b + length]) ++length;
    return length;
  }

  ByteView in_;
  int hash_bits_;
  std::vector<std::uint32_t> head3_;
  std::vector<std::uint32_t> prev3_;
  std::vector<std::uint32_t> last2_;
};

}  // namespace compressor
}  // namespace

void previous_decompress_lrs_into(ByteView input, Bytes& out) {
  if (input.size() < 4) {
    out.assign(input.begin(), input.end());
    return;
  }
  const std::uint64_t expected = std::uint64_t{input[0]} | std::uint64_t{input[1]} << 8 |
                                 std::uint64_t{input[2]} << 16 | std::uint64_t{input[3]} << 24;
  decoder::decode(input, expected, out);
}

Bytes previous_compress_lrs(ByteView input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("compress_lrs: input longer than a u32 size can describe");
  const std::size_t n = input.size();
  Bytes out;
  out.reserve(4 + n + n / 8 + 1);
  builder::put_u32(out, static_cast<std::uint32_t>(n));
  compressor::TokenWriter tokens(out);
  compressor::MatchFinder finder(input);

  std::size_t pos = 0;
  while (pos < n) {
    const compressor::MatchFinder::Match match = finder.find(pos);
    if (match.length >= compressor::kMinLength) {
      tokens.reference(match.offset, match.length);
      for (std::size_t i = 0; i < match.length; ++i) finder.insert(pos + i);
      pos += match.length;
    } else {
      tokens.literal(input[pos]);
      finder.insert(pos);
      ++pos;
    }
  }
  return out;
}

}  // namespace tarnwick_dat::bench
