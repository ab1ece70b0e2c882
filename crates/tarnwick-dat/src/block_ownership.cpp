// The checker's ownership record: which bytes of the archive the chains hold.
#include <algorithm>
#include <bit>
#include <tarnwick_dat/check.hpp>

namespace tarnwick_dat::check {

namespace {

// Block sizes below this are recorded byte by byte: whole-block bits would save little, and a
// block size of 4 or less has blocks of a few bytes or none.
constexpr std::uint64_t kMinUnit = 64;
// A map node costs about this much, against one bit per byte for the byte bitmap.
constexpr std::uint64_t kRangeNodeBytes = 64;

// Bits [begin, end) of `bits`, a word at a time.
std::uint64_t word_mask(std::uint64_t at, std::uint64_t end) {
  const std::uint64_t bit = at % 64;
  const std::uint64_t span = std::min<std::uint64_t>(64 - bit, end - at);
  return (span == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << span) - 1) << bit;
}

void set_bits(std::vector<std::uint64_t>& bits, std::uint64_t begin, std::uint64_t end) {
  for (std::uint64_t at = begin; at < end; at = (at / 64 + 1) * 64) {
    bits[at / 64] |= word_mask(at, end);
  }
}

std::optional<std::uint64_t> first_set_bit(const std::vector<std::uint64_t>& bits,
                                           std::uint64_t begin, std::uint64_t end) {
  for (std::uint64_t at = begin; at < end; at = (at / 64 + 1) * 64) {
    if (const std::uint64_t held = bits[at / 64] & word_mask(at, end); held != 0) {
      return at / 64 * 64 + static_cast<std::uint64_t>(std::countr_zero(held));
    }
  }
  return std::nullopt;
}

}  // namespace

BlockOwnership::BlockOwnership(std::uint64_t archive_size, std::uint32_t block_size,
                               std::uint32_t grid)
    : size_(archive_size),
      unit_(block_size >= kMinUnit ? block_size : 1),
      shift_(std::has_single_bit(unit_) ? std::countr_zero(unit_) : -1),
      grid_(unit_ == 1 ? 0 : grid % block_size),
      // Ranges off the grid may take as much memory as the byte bitmap would, and at least a
      // few hundred, before the record switches to it.
      max_ranges_(std::max<std::uint64_t>(512, archive_size / 8 / kRangeNodeBytes)) {
  const std::uint64_t units = size_ > grid_ ? units_in(size_ - grid_ + unit_ - 1) : 0;
  bits_.assign(static_cast<std::size_t>((units + 63) / 64), 0);
}

std::uint64_t BlockOwnership::memory_bytes() const noexcept {
  return bits_.size() * 8 + ranges_.size() * kRangeNodeBytes;
}

bool BlockOwnership::aligned(std::uint64_t start) const {
  if (unit_ == 1) return true;
  if (start < grid_) return false;
  const std::uint64_t from = start - grid_;
  return shift_ >= 0 ? (from & (unit_ - 1)) == 0 : from % unit_ == 0;
}

BlockOwnership::Footprint BlockOwnership::footprint(std::uint64_t start,
                                                    std::uint64_t length) const {
  const std::uint64_t begin = std::min(start, size_);
  std::uint64_t end = std::min(size_, start + std::min(length, size_));
  if (aligned(begin) && unit_ != 1 && end > begin) {
    // Whole units: round the end up to the grid.
    const std::uint64_t units = units_in(end - grid_ + unit_ - 1);
    end = std::min(size_, grid_ + units * unit_);
  }
  return {begin, end};
}

// First unit of [begin, end) whose bit is set, as the later of its first byte and `begin`.
std::optional<std::uint64_t> BlockOwnership::first_held_unit(std::uint64_t begin,
                                                             std::uint64_t end) const {
  if (end <= grid_ || end <= begin) return std::nullopt;
  const std::uint64_t first = units_in(begin > grid_ ? begin - grid_ : 0);
  const std::uint64_t last = units_in(end - grid_ - 1);
  const auto unit = first_set_bit(bits_, first, last + 1);
  if (!unit) return std::nullopt;
  return std::max(begin, grid_ + *unit * unit_);
}

// First byte of [begin, end) inside a range of the map.
std::optional<std::uint64_t> BlockOwnership::first_held_range(std::uint64_t begin,
                                                              std::uint64_t end) const {
  if (ranges_.empty()) return std::nullopt;
  auto after = ranges_.upper_bound(begin);
  if (after != ranges_.begin()) {
    const auto before = std::prev(after);
    if (before->second > begin) return begin;
  }
  if (after != ranges_.end() && after->first < end) return after->first;
  return std::nullopt;
}

std::optional<std::uint64_t> BlockOwnership::first_held(std::uint64_t begin,
                                                        std::uint64_t end) const {
  end = std::min(end, size_);
  if (end <= begin) return std::nullopt;
  if (unit_ == 1) return first_set_bit(bits_, begin, end);
  const auto by_unit = first_held_unit(begin, end);
  const auto by_range = first_held_range(begin, end);
  if (!by_unit && !by_range) return std::nullopt;
  return std::min(by_unit.value_or(UINT64_MAX), by_range.value_or(UINT64_MAX));
}

void BlockOwnership::set_units(std::uint64_t begin, std::uint64_t end) {
  // [begin, end) starts on the grid; every unit it touches is set.
  set_bits(bits_, units_in(begin - grid_), units_in(end - grid_ - 1) + 1);
}

void BlockOwnership::switch_to_bytes() {
  std::vector<std::uint64_t> bytes(static_cast<std::size_t>((size_ + 63) / 64), 0);
  const std::uint64_t units = bits_.size() * 64;
  for (std::uint64_t unit = 0; unit < units; ++unit) {
    if ((bits_[unit / 64] >> (unit % 64) & 1) == 0) continue;
    const std::uint64_t begin = grid_ + unit * unit_;
    set_bits(bytes, begin, std::min(size_, begin + unit_));
  }
  for (const auto& [begin, end] : ranges_) set_bits(bytes, begin, end);
  bits_ = std::move(bytes);
  ranges_.clear();
  unit_ = 1;
  shift_ = 0;
  grid_ = 0;
}

bool BlockOwnership::absorb(const BlockOwnership& other) {
  if (off_grid() || other.off_grid() || size_ != other.size_ || unit_ != other.unit_ ||
      grid_ != other.grid_ || bits_.size() != other.bits_.size())
    return false;
  for (std::size_t i = 0; i < bits_.size(); ++i) {
    if ((bits_[i] & other.bits_[i]) != 0) return false;
  }
  for (std::size_t i = 0; i < bits_.size(); ++i) bits_[i] |= other.bits_[i];
  owned_ += other.owned_;
  return true;
}

BlockOwnership::Claim BlockOwnership::claim_range(std::uint64_t start, std::uint64_t length) {
  const Footprint print = footprint(start, length);
  Claim result{std::nullopt, print.begin, print.end};
  if (print.end <= print.begin) return result;

  if (unit_ == 1) {
    result.conflict = first_set_bit(bits_, print.begin, print.end);
    if (result.conflict) return result;
    set_bits(bits_, print.begin, print.end);
    owned_ += print.end - print.begin;
    return result;
  }

  const auto by_unit = first_held_unit(print.begin, print.end);
  const auto by_range = first_held_range(print.begin, print.end);
  if (by_unit || by_range) {
    result.conflict = std::min(by_unit.value_or(UINT64_MAX), by_range.value_or(UINT64_MAX));
    return result;
  }
  if (aligned(print.begin)) {
    set_units(print.begin, print.end);
  } else {
    ranges_.emplace(print.begin, print.end);
    if (ranges_.size() > max_ranges_) switch_to_bytes();
  }
  owned_ += print.end - print.begin;
  return result;
}

}  // namespace tarnwick_dat::check
