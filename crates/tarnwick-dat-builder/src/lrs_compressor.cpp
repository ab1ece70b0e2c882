// LRS compression: greedy hash-chain matching over a 4095-byte window.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/builder/lrs_compressor.hpp>
#include <vector>

namespace tarnwick_dat::builder {
namespace {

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

}  // namespace

Bytes compress_lrs(ByteView input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("compress_lrs: input longer than a u32 size can describe");
  const std::size_t n = input.size();
  Bytes out;
  out.reserve(4 + n + n / 8 + 1);
  put_u32(out, static_cast<std::uint32_t>(n));
  TokenWriter tokens(out);
  MatchFinder finder(input);

  std::size_t pos = 0;
  while (pos < n) {
    const MatchFinder::Match match = finder.find(pos);
    if (match.length >= kMinLength) {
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

}  // namespace tarnwick_dat::builder
