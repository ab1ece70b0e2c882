// The id map: a flat open-addressing table.
//
// Slots hold the entries themselves; a parallel array holds one metadata byte per slot, 0 for an
// empty slot and 0x80 | 7 bits of the hash for a full one. A lookup walks the metadata from the
// slot the hash names (linear probing) and compares keys only where those 7 bits agree, so a
// probe rarely touches a slot it does not want. The load stays at or below 3/4. The hash is keyed
// per map, so crafted ids cannot pile up in one run of slots.
//
// Nothing is ever removed, so there are no tombstones: an empty slot ends every probe.
#include <cstring>
#include <stdexcept>
#include <string>
#include <tarnwick_dat/archive.hpp>

namespace tarnwick_dat {

namespace {

constexpr std::size_t kMinCapacity = 16;

// The slot's home and its metadata byte, from one hash.
struct Probe {
  std::size_t home;
  std::uint8_t tag;
};

inline Probe probe_for(std::size_t hash, std::size_t capacity) noexcept {
  // The low bits pick the slot, the top bits make the tag, so the two are independent.
  return Probe{hash & (capacity - 1), static_cast<std::uint8_t>(0x80 | (hash >> 57))};
}

// True when `size` entries fit in `capacity` slots at the maximum load.
inline bool fits(std::size_t size, std::size_t capacity) noexcept {
  return size <= capacity - capacity / 4;
}

}  // namespace

IdMap::IdMap(const IdMap& other) : hash_(other.hash_) {
  if (other.capacity_ == 0) return;
  meta_ = std::make_unique_for_overwrite<std::uint8_t[]>(other.capacity_);
  slots_ = std::make_unique_for_overwrite<Slot[]>(other.capacity_);
  std::memcpy(meta_.get(), other.meta_.get(), other.capacity_);
  for (std::size_t i = 0; i < other.capacity_; ++i) {
    if (meta_[i] != 0) std::construct_at(&slots_[i].value, other.slots_[i].value);
  }
  capacity_ = other.capacity_;
  size_ = other.size_;
}

IdMap& IdMap::operator=(const IdMap& other) {
  if (this != &other) *this = IdMap(other);
  return *this;
}

IdMap::IdMap(IdMap&& other) noexcept
    : hash_(other.hash_),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      meta_(std::move(other.meta_)),
      slots_(std::move(other.slots_)) {}

IdMap& IdMap::operator=(IdMap&& other) noexcept {
  if (this != &other) {
    hash_ = other.hash_;
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    meta_ = std::move(other.meta_);
    slots_ = std::move(other.slots_);
  }
  return *this;
}

void IdMap::clear() noexcept {
  if (capacity_ != 0) std::memset(meta_.get(), 0, capacity_);
  size_ = 0;
}

IdMap::const_iterator IdMap::find(std::uint32_t id) const noexcept {
  if (size_ == 0) return end();
  const std::size_t mask = capacity_ - 1;
  const Probe probe = probe_for(hash_(id), capacity_);
  for (std::size_t i = probe.home;; i = (i + 1) & mask) {
    const std::uint8_t meta = meta_[i];
    if (meta == 0) return end();
    if (meta == probe.tag && slots_[i].value.first == id) return {this, i};
  }
}

const DatFileEntry& IdMap::at(std::uint32_t id) const {
  const auto found = find(id);
  if (found == end()) throw std::out_of_range("no entry for file id " + std::to_string(id));
  return found->second;
}

std::pair<IdMap::const_iterator, bool> IdMap::insert_or_assign(std::uint32_t id,
                                                               const DatFileEntry& entry) {
  if (capacity_ == 0 || !fits(size_ + 1, capacity_)) {
    rehash(capacity_ == 0 ? kMinCapacity : capacity_ * 2);
  }
  const std::size_t mask = capacity_ - 1;
  const Probe probe = probe_for(hash_(id), capacity_);
  for (std::size_t i = probe.home;; i = (i + 1) & mask) {
    const std::uint8_t meta = meta_[i];
    if (meta == 0) {
      std::construct_at(&slots_[i].value, id, entry);
      meta_[i] = probe.tag;
      ++size_;
      return {const_iterator(this, i), true};
    }
    if (meta == probe.tag && slots_[i].value.first == id) {
      slots_[i].value.second = entry;
      return {const_iterator(this, i), false};
    }
  }
}

void IdMap::reserve(std::size_t count) {
  std::size_t capacity = capacity_ == 0 ? kMinCapacity : capacity_;
  while (!fits(count, capacity)) capacity *= 2;
  if (capacity != capacity_) rehash(capacity);
}

// Moves every entry into a table of `capacity` slots. The old table is left untouched until the
// new one is allocated, so a failed allocation changes nothing.
void IdMap::rehash(std::size_t capacity) {
  auto meta = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  auto slots = std::make_unique_for_overwrite<Slot[]>(capacity);
  std::memset(meta.get(), 0, capacity);
  const std::size_t mask = capacity - 1;
  for (std::size_t from = 0; from < capacity_; ++from) {
    if (meta_[from] == 0) continue;
    const value_type& value = slots_[from].value;
    const Probe probe = probe_for(hash_(value.first), capacity);
    std::size_t i = probe.home;
    while (meta[i] != 0) i = (i + 1) & mask;
    std::construct_at(&slots[i].value, value);
    meta[i] = probe.tag;
  }
  meta_ = std::move(meta);
  slots_ = std::move(slots);
  capacity_ = capacity;
}

}  // namespace tarnwick_dat
