// The id map: a flat open-addressing table.
//
// Slots hold the entries themselves; a parallel array holds one metadata byte per slot, 0 for an
// empty slot and 0x80 | 7 bits of the hash for a full one. A lookup walks the metadata from the
// slot the hash names (linear probing) and compares keys only where those 7 bits agree, so a
// probe rarely touches a slot it does not want. The load stays at or below 13/16. The hash is keyed
// per map, so crafted ids cannot pile up in one run of slots.
//
// Nothing is ever removed, so there are no tombstones: an empty slot ends every probe.
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <tarnwick_dat/archive.hpp>

#include "huge_pages.hpp"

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

using detail::kMappedBlock;

// A table's block: `capacity` slots followed by `capacity` metadata bytes, all zero.
struct Block {
  void* base;
  std::uint8_t* meta;
};

std::size_t block_bytes(std::size_t capacity) noexcept {
  return capacity * (sizeof(IdMap::value_type) + 1);
}

// A large table is mapped directly, its length rounded up to whole huge pages, aligned to and
// advised for them: its pages arrive zeroed, and a few 2 MiB faults replace hundreds of 4 KiB
// ones (each of which costs tens of microseconds in some virtual machines, more than filling
// the table). A small one comes from operator new. Throws std::bad_alloc.
Block allocate_block(std::size_t capacity) {
  const std::size_t bytes = block_bytes(capacity);
  if (bytes < kMappedBlock) {
    auto* base = static_cast<std::uint8_t*>(::operator new(bytes));
    std::uint8_t* meta = base + capacity * sizeof(IdMap::value_type);
    std::memset(meta, 0, capacity);
    return Block{base, meta};
  }
  auto* base = static_cast<std::uint8_t*>(detail::map_huge_pages(bytes));
  return Block{base, base + capacity * sizeof(IdMap::value_type)};
}

void release_block(void* base, std::size_t capacity) noexcept {
  if (base == nullptr) return;
  const std::size_t bytes = block_bytes(capacity);
  if (bytes < kMappedBlock) {
    ::operator delete(base);
  } else {
    detail::unmap_huge_pages(base, bytes);
  }
}

// True when `size` entries fit in `capacity` slots at the maximum load, 13/16. Probes only read
// metadata bytes, which lie side by side, so a long probe costs little beside the cache miss
// that every access to a large table pays.
inline bool fits(std::size_t size, std::size_t capacity) noexcept {
  return size <= capacity - capacity / 16 * 3;
}

}  // namespace

std::size_t KeyedIdHash::operator()(std::uint32_t id) const noexcept {
  // The key enters before and between two rounds of a strong 64-bit finaliser, so bucket
  // placement cannot be predicted without it.
  std::uint64_t x = (std::uint64_t{id} | std::uint64_t{id} << 32) ^ key;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  x += (key << 23) | (key >> 41);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}

IdMap::IdMap(const IdMap& other) : hash_(other.hash_) {
  if (other.capacity_ == 0) return;
  const Block block = allocate_block(other.capacity_);
  block_ = block.base;
  slots_ = static_cast<value_type*>(block.base);
  meta_ = block.meta;
  capacity_ = other.capacity_;
  std::memcpy(meta_, other.meta_, capacity_);
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (meta_[i] != 0) std::construct_at(&slots_[i], other.slots_[i]);
  }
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
      block_(std::exchange(other.block_, nullptr)),
      slots_(std::exchange(other.slots_, nullptr)),
      meta_(std::exchange(other.meta_, nullptr)) {}

IdMap& IdMap::operator=(IdMap&& other) noexcept {
  if (this != &other) {
    release_block(block_, capacity_);
    hash_ = other.hash_;
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    block_ = std::exchange(other.block_, nullptr);
    slots_ = std::exchange(other.slots_, nullptr);
    meta_ = std::exchange(other.meta_, nullptr);
  }
  return *this;
}

IdMap::~IdMap() { release_block(block_, capacity_); }

void IdMap::clear() noexcept {
  if (capacity_ != 0) std::memset(meta_, 0, capacity_);
  size_ = 0;
}

IdMap::const_iterator IdMap::find(std::uint32_t id) const noexcept {
  if (size_ == 0) return end();
  const std::size_t mask = capacity_ - 1;
  const Probe probe = probe_for(hash_(id), capacity_);
  for (std::size_t i = probe.home;; i = (i + 1) & mask) {
    const std::uint8_t meta = meta_[i];
    if (meta == 0) return end();
    if (meta == probe.tag && slots_[i].first == id) return {this, i};
  }
}

const DatFileEntry& IdMap::at(std::uint32_t id) const {
  const auto found = find(id);
  if (found == end()) throw std::out_of_range("no entry for file id " + std::to_string(id));
  return found->second;
}

std::pair<IdMap::const_iterator, bool> IdMap::insert_or_assign(std::uint32_t id,
                                                               const DatFileEntry& entry) {
  return insert_entry(id, entry, true);
}

std::pair<IdMap::const_iterator, bool> IdMap::insert_entry(std::uint32_t id,
                                                           const DatFileEntry& entry, bool assign) {
  if (capacity_ == 0 || !fits(size_ + 1, capacity_)) {
    rehash(capacity_ == 0 ? kMinCapacity : capacity_ * 2);
  }
  return place(id, entry, hash_(id), assign);
}

std::pair<IdMap::const_iterator, bool> IdMap::place(std::uint32_t id, const DatFileEntry& entry,
                                                    std::size_t hash, bool assign) {
  const std::size_t mask = capacity_ - 1;
  const Probe probe = probe_for(hash, capacity_);
  for (std::size_t i = probe.home;; i = (i + 1) & mask) {
    const std::uint8_t meta = meta_[i];
    if (meta == 0) {
      std::construct_at(&slots_[i], id, entry);
      meta_[i] = probe.tag;
      ++size_;
      return {const_iterator(this, i), true};
    }
    if (meta == probe.tag && slots_[i].first == id) {
      if (assign) slots_[i].second = entry;
      return {const_iterator(this, i), false};
    }
  }
}

// Each insert into a large table misses the cache: the hashes of the next kAhead entries are
// kept in a ring, and their slots are asked for as each hash is made, so that the misses
// overlap and every id is hashed once.
void IdMap::insert_or_assign(std::span<const DatFileEntry> entries) {
  if (entries.empty()) return;
  if (capacity_ == 0 || !fits(size_ + entries.size(), capacity_)) reserve(size_ + entries.size());
  constexpr std::size_t kAhead = 16;
  std::array<std::size_t, kAhead> ahead;
  auto ask = [&](std::size_t i) {
    const std::size_t hash = hash_(entries[i].id);
    ahead[i % kAhead] = hash;
    const std::size_t home = probe_for(hash, capacity_).home;
    __builtin_prefetch(&meta_[home]);
    __builtin_prefetch(&slots_[home]);
  };
  for (std::size_t i = 0; i < entries.size() && i < kAhead; ++i) ask(i);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t hash = ahead[i % kAhead];
    if (i + kAhead < entries.size()) ask(i + kAhead);
    place(entries[i].id, entries[i], hash, true);
  }
}

void IdMap::prefetch(std::uint32_t id) const noexcept {
  if (capacity_ == 0) return;
  const Probe probe = probe_for(hash_(id), capacity_);
  __builtin_prefetch(&meta_[probe.home]);
  __builtin_prefetch(&slots_[probe.home]);
}

void IdMap::reserve(std::size_t count) {
  std::size_t capacity = capacity_ == 0 ? kMinCapacity : capacity_;
  while (!fits(count, capacity)) capacity *= 2;
  if (capacity != capacity_) rehash(capacity);
}

// Moves every entry into a table of `capacity` slots. The old table is left untouched until the
// new one is allocated, so a failed allocation changes nothing.
void IdMap::rehash(std::size_t capacity) {
  const Block block = allocate_block(capacity);
  auto* slots = static_cast<value_type*>(block.base);
  std::uint8_t* meta = block.meta;
  const std::size_t mask = capacity - 1;
  for (std::size_t from = 0; from < capacity_; ++from) {
    if (meta_[from] == 0) continue;
    const value_type& value = slots_[from];
    const Probe probe = probe_for(hash_(value.first), capacity);
    std::size_t i = probe.home;
    while (meta[i] != 0) i = (i + 1) & mask;
    std::construct_at(&slots[i], value);
    meta[i] = probe.tag;
  }
  release_block(block_, capacity_);
  block_ = block.base;
  slots_ = slots;
  meta_ = meta;
  capacity_ = capacity;
}

}  // namespace tarnwick_dat
