// LRS compression: hash-chain matching over the 4095-byte window, greedy with a short lazy look.
//
// Every position is entered in a chain of earlier positions whose next eight bytes hashed alike,
// and where a token starts the chain is walked from the nearest candidate back (each step waits
// for the load of the next link, so the walk is kept short; a long prefix keeps the candidates
// few and good). Shorter matches come from three tables of the last token start per hash of the
// next four, three and two bytes. A match shorter than four bytes is weighed against the match at
// the next position, which wins with a literal before it when it is longer.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tarnwick_dat/lrs.hpp>
#include <vector>

namespace tarnwick_dat::utils {
namespace {

constexpr std::size_t kWindow = 4096;  // positions kept; offsets reach 4095 back
constexpr std::size_t kMaxOffset = kWindow - 1;
constexpr std::size_t kMinLength = 2;
constexpr std::size_t kMaxLength = 17;

// The search, tuned on text-like and record-like data (docs/performance.md): candidates tried
// per token at most; a match this long ends the search; after one this long only a few more
// candidates are tried.
constexpr int kChainDepth = 8;
constexpr std::size_t kNiceLength = 13;
constexpr std::size_t kGoodLength = 8;
constexpr int kStepsAfterGood = 2;
// A match shorter than this is weighed against the match at the next position.
constexpr std::size_t kLazyBelow = 4;

// Tables grow with the input up to this many bits, so that small files (most archive files) do
// not pay for clearing large tables.
constexpr int kMinHashBits = 8;
constexpr int kMaxHashBits = 15;

// Multiplicative hashing: the top bits of the product depend on all the bytes hashed.
constexpr std::uint64_t kHashFactor = 0x9E3779B97F4A7C15ull;

// A flag byte and eight two-byte references: what one group of the token stream may take.
constexpr std::size_t kMaxGroupBytes = 1 + 8 * 2;

std::uint64_t load_u64(const std::uint8_t* at) {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Appends the token stream to `out`, whose capacity must hold every byte as a literal (one flag
// byte per eight) and one more group: the list is sized a group ahead, and written through a
// pointer.
class TokenWriter {
 public:
  explicit TokenWriter(Bytes& out) : out_(out), at_(out.data() + out.size()) {}

  void literal(std::uint8_t value) {
    next_item(false);
    *at_++ = value;
  }

  void reference(std::size_t offset, std::size_t length) {
    next_item(true);
    at_[0] = static_cast<std::uint8_t>(offset & 0xFF);
    at_[1] = static_cast<std::uint8_t>((offset >> 8) << 4 | (length - kMinLength));
    at_ += 2;
  }

  void finish() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

 private:
  void next_item(bool is_reference) {
    if (bit_ == 0) {
      // Within the capacity, so the buffer stays where it is.
      const auto used = static_cast<std::size_t>(at_ - out_.data());
      out_.resize(used + kMaxGroupBytes);
      flags_ = at_++;
      *flags_ = 0;
      bit_ = 0x80;
    }
    if (is_reference) *flags_ |= static_cast<std::uint8_t>(bit_);
    bit_ >>= 1;
  }

  Bytes& out_;
  std::uint8_t* at_;
  std::uint8_t* flags_ = nullptr;
  unsigned bit_ = 0;
};

struct Match {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::uint64_t bytes = 0;  // the 8 bytes from the position searched (see next_bytes)
};

// Table entries are positions. An empty entry holds a position after every real one, which reads
// as out of the window.
using Entry = std::uint32_t;
constexpr Entry kEmpty = std::numeric_limits<Entry>::max();

// The tables, kept per thread from one call to the next: a writer compresses file after file,
// and fresh memory costs a page fault per 4 KiB on first touch.
std::vector<Entry>& scratch_tables() {
  thread_local std::vector<Entry> tables;
  return tables;
}

class MatchFinder {
 public:
  explicit MatchFinder(ByteView input)
      : in_(input.data()),
        size_(input.size()),
        hash_shift_(64 - std::clamp(static_cast<int>(std::bit_width(input.size())), kMinHashBits,
                                    kMaxHashBits)),
        ring_mask_(std::min(kWindow, std::bit_ceil(std::max<std::size_t>(input.size(), 1))) - 1) {
    const std::size_t table = std::size_t{1} << (64 - hash_shift_);
    std::vector<Entry>& tables = scratch_tables();
    tables.assign(4 * table + ring_mask_ + 1, kEmpty);
    chain_head_ = tables.data();
    last4_ = chain_head_ + table;
    last3_ = last4_ + table;
    last2_ = last3_ + table;
    chain_next_ = last2_ + table;
    // The last bytes, followed by zeros, for the 8-byte reads that would pass the end.
    tail_start_ = size_ - std::min(size_, sizeof tail_ - 8);
    std::memcpy(tail_, in_ + tail_start_, size_ - tail_start_);
  }

  // Enters the positions from `first` to before `last` in the chain; positions go in increasing
  // order. The members are held in locals: the loop stores to the tables, which the compiler
  // would otherwise assume may change them.
  void insert_range(std::size_t first, std::size_t last) {
    const std::uint8_t* const in = in_;
    Entry* const head = chain_head_;
    Entry* const next = chain_next_;
    const std::size_t mask = ring_mask_;
    const int shift = hash_shift_;
    const std::size_t direct = std::min(last, size_ >= 8 ? size_ - 7 : 0);
    std::size_t pos = first;
    for (; pos < direct; ++pos) {
      const auto h = static_cast<std::size_t>((load_u64(in + pos) * kHashFactor) >> shift);
      next[pos & mask] = head[h];
      head[h] = static_cast<Entry>(pos);
    }
    for (; pos < last; ++pos) {
      const std::size_t h = hash(next_bytes(pos));
      next[pos & mask] = head[h];
      head[h] = static_cast<Entry>(pos);
    }
  }

  // Enters `pos` in the chain and the short-match tables (done where tokens start); `next` is its
  // 8 bytes as the search read them (Match::bytes), so they are not read and hashed again.
  void insert_all(std::size_t pos, std::uint64_t next) {
    const std::size_t h = hash(next);
    chain_next_[pos & ring_mask_] = chain_head_[h];
    chain_head_[h] = static_cast<Entry>(pos);
    last4_[hash(next << 32)] = static_cast<Entry>(pos);
    last3_[hash(next << 40)] = static_cast<Entry>(pos);
    last2_[hash(next << 48)] = static_cast<Entry>(pos);
  }

  // The longest match found for `pos`, which has not been entered yet. Inlined at both calls
  // (the token's search and the lazy look): as a call it loaded the finder's members again at
  // every search; inlined, the compressor runs about 1.1 times as fast (docs/performance.md).
  [[gnu::always_inline]] Match find(std::size_t pos) const {
    const std::size_t max_length = std::min(kMaxLength, size_ - pos);
    const std::uint64_t next = next_bytes(pos);
    if (max_length < kMinLength) return {0, 0, next};
    const std::size_t enough = std::min(kNiceLength, max_length);
    // Without branches on the candidates' bytes, which would mispredict about half the time: the
    // best so far and the remaining depth are updated by selection.
    std::size_t best_length = 0;
    std::size_t best_offset = 0;
    int depth = kChainDepth;
    std::size_t candidate = chain_head_[hash(next)];
    for (int step = 0; step < depth; ++step) {
      // Chains run from near to far; an empty entry lies after `pos`.
      const std::size_t offset = pos - candidate;
      if (offset > kMaxOffset) break;
      const std::size_t length = match_length(candidate, pos, max_length);
      const bool better = length > best_length;
      best_length = better ? length : best_length;
      best_offset = better ? offset : best_offset;
      if (best_length >= enough) break;
      depth = better && length >= kGoodLength ? std::min(depth, step + 1 + kStepsAfterGood) : depth;
      candidate = chain_next_[candidate & ring_mask_];
    }
    Match best{best_offset, best_length, next};
    if (best.length < 4) consider(last4_[hash(next << 32)], pos, max_length, best);
    if (best.length < 3) consider(last3_[hash(next << 40)], pos, max_length, best);
    if (best.length < kMinLength) consider(last2_[hash(next << 48)], pos, max_length, best);
    return best;
  }

 private:
  std::size_t hash(std::uint64_t bytes) const {
    return static_cast<std::size_t>((bytes * kHashFactor) >> hash_shift_);
  }

  // The 8 bytes from `pos` on, zeros past the end.
  std::uint64_t next_bytes(std::size_t pos) const {
    return pos + 8 <= size_ ? load_u64(in_ + pos) : load_u64(tail_ + (pos - tail_start_));
  }

  // Bytes equal at `a` and `b` (a < b), up to `max_length` (at most 17 and no further than the
  // end): 8 at a time and without branches where 17 bytes from `b` are in the input.
  std::size_t match_length(std::size_t a, std::size_t b, std::size_t max_length) const {
    if (b + kMaxLength > size_) {
      std::size_t length = 0;
      while (length < max_length && in_[a + length] == in_[b + length]) ++length;
      return length;
    }
    const std::uint64_t first = load_u64(in_ + a) ^ load_u64(in_ + b);
    const std::uint64_t second = load_u64(in_ + a + 8) ^ load_u64(in_ + b + 8);
    // 8 for a word of equal bytes.
    const auto in_first = static_cast<std::size_t>(std::countr_zero(first)) / 8;
    const auto in_second = static_cast<std::size_t>(std::countr_zero(second)) / 8;
    const std::size_t last = in_[a + 16] == in_[b + 16] ? 1 : 0;
    const std::size_t length = in_first < 8 ? in_first : 8 + (in_second < 8 ? in_second : 8 + last);
    return std::min(length, max_length);
  }

  void consider(std::size_t candidate, std::size_t pos, std::size_t max_length, Match& best) const {
    const std::size_t offset = pos - candidate;
    if (offset > kMaxOffset) return;
    const std::size_t length = match_length(candidate, pos, max_length);
    if (length > best.length) best = {offset, length, best.bytes};
  }

  const std::uint8_t* in_;
  std::size_t size_;
  int hash_shift_;
  std::size_t ring_mask_;
  Entry* chain_head_;
  Entry* last4_;
  Entry* last3_;
  Entry* last2_;
  Entry* chain_next_;
  std::size_t tail_start_;
  std::uint8_t tail_[32] = {};
};

}  // namespace

Bytes compress_lrs(ByteView input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("compress_lrs: input longer than a u32 size can describe");
  const std::size_t n = input.size();
  Bytes out;
  out.reserve(4 + n + (n + 7) / 8 + kMaxGroupBytes);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  if (n == 0) return out;

  MatchFinder finder(input);
  TokenWriter tokens(out);
  std::size_t pos = 0;
  Match next;  // found for `pos` by the lazy look, when `looked_ahead`
  bool looked_ahead = false;
  while (pos < n) {
    const Match match = looked_ahead ? next : finder.find(pos);
    looked_ahead = false;
    finder.insert_all(pos, match.bytes);
    if (match.length < kMinLength) {
      tokens.literal(input[pos]);
      ++pos;
      continue;
    }
    if (match.length < kLazyBelow && pos + 1 < n) {
      next = finder.find(pos + 1);
      if (next.length > match.length) {
        tokens.literal(input[pos]);
        ++pos;
        looked_ahead = true;
        continue;
      }
    }
    tokens.reference(match.offset, match.length);
    finder.insert_range(pos + 1, pos + match.length);
    pos += match.length;
  }
  tokens.finish();
  return out;
}

}  // namespace tarnwick_dat::utils
