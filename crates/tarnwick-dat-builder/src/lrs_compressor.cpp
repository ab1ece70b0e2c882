// LRS compression: greedy hash-chain matching over a 4095-byte window.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/builder/lrs_compressor.hpp>
#include <vector>

namespace tarnwick_dat::builder {
namespace {

constexpr std::size_t kMaxOffset = 4095;
constexpr std::size_t kMinLength = 2;
constexpr std::size_t kMaxLength = 17;
// Candidates tried per position: enough for a good ratio, bounded so compression stays fast.
constexpr int kChainDepth = 32;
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

}  // namespace

Bytes compress_lrs(ByteView input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("compress_lrs: input longer than a u32 size can describe");
  const std::size_t n = input.size();
  Bytes out;
  out.reserve(4 + n + n / 8 + 1);
  put_u32(out, static_cast<std::uint32_t>(n));
  TokenWriter tokens(out);

  // Chains keyed by the exact two bytes at a position: head of each chain, and for every position
  // in the window the previous position with the same two bytes.
  std::vector<std::uint32_t> head(1 << 16, kNone);
  std::vector<std::uint32_t> prev(kMaxOffset + 1, kNone);
  auto key = [&](std::size_t pos) { return input[pos] | input[pos + 1] << 8; };
  auto insert = [&](std::size_t pos) {
    if (pos + 1 >= n) return;
    const unsigned k = key(pos);
    prev[pos & kMaxOffset] = head[k];
    head[k] = static_cast<std::uint32_t>(pos);
  };

  std::size_t pos = 0;
  while (pos < n) {
    std::size_t best_length = 0;
    std::size_t best_offset = 0;
    if (n - pos >= kMinLength) {
      const std::size_t max_length = std::min(kMaxLength, n - pos);
      std::uint32_t candidate = head[key(pos)];
      for (int depth = 0; depth < kChainDepth && candidate != kNone; ++depth) {
        if (pos - candidate > kMaxOffset) break;  // chains run from near to far
        std::size_t length = 0;
        while (length < max_length && input[candidate + length] == input[pos + length]) ++length;
        if (length > best_length) {
          best_length = length;
          best_offset = pos - candidate;
          if (length == max_length) break;
        }
        const std::uint32_t older = prev[candidate & kMaxOffset];
        // A slot reused by a newer position ends the chain.
        if (older != kNone && older >= candidate) break;
        candidate = older;
      }
    }
    if (best_length >= kMinLength) {
      tokens.reference(best_offset, best_length);
      for (std::size_t i = 0; i < best_length; ++i) insert(pos + i);
      pos += best_length;
    } else {
      tokens.literal(input[pos]);
      insert(pos);
      ++pos;
    }
  }
  return out;
}

}  // namespace tarnwick_dat::builder
