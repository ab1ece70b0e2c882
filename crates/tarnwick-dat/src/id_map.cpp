// The id map: a flat open-addressing table.
//
// Slots hold the entries themselves; a parallel array holds one metadata byte per slot, 0 for an
// empty slot and 0x80 | 7 bits of the hash for a full one. A lookup walks the metadata from the
// slot the hash names (linear probing) and compares keys only where those 7 bits agree, so a
// probe rarely touches a slot it does not want. It takes the metadata eight bytes at a time: one
// word gives every slot of the group that is empty and every one whose byte agrees, so the usual
// probe decides with one load and no branch per slot, which a processor can run ahead of
// without waiting for the load (a branch on each byte would stall it on every miss in a large
// table). The load stays at or below 13/16. The hash is keyed per map, so crafted ids cannot pile
// up in one run of slots.
//
// Nothing is ever removed, so there are no tombstones: an empty slot ends every probe.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/coding.hpp>

#include "huge_pages.hpp"

namespace tarnwick_dat {

namespace {

constexpr std::size_t kMinCapacity = 16;

// The key enters before and between two rounds of a strong 64-bit finaliser, so bucket placement
// cannot be predicted without it. Here, where the table's own loops can inline it.
inline std::size_t mix(std::uint32_t id, std::uint64_t key) noexcept {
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

// The slot's home and its metadata byte, from one hash.
struct Probe {
  std::size_t home;
  std::uint8_t tag;
};

inline Probe probe_for(std::size_t hash, std::size_t capacity) noexcept {
  // The low bits pick the slot, the top bits make the tag, so the two are independent.
  return Probe{hash & (capacity - 1), static_cast<std::uint8_t>(0x80 | (hash >> 57))};
}

// Metadata bytes are taken a group at a time, as one little-endian word: byte k of the word is
// the byte of slot `first + k`.
constexpr std::size_t kGroup = 8;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;

// The high bit of every byte of `word` that is zero, and of no other (no carry crosses a byte).
inline std::uint64_t zero_bytes(std::uint64_t word) noexcept {
  return ~(((word & kLowBits) + kLowBits) | word | kLowBits);
}

// Where a probe for `id` ends: its slot (found), or the empty slot that ended it.
struct Landing {
  std::size_t index;
  bool found;
};

// Linear probing from the hash's slot, a group of metadata bytes at a time where the group lies
// before the table's end and one byte at a time across the wrap. Within a group only the agreeing
// bytes before its first empty slot belong to the probe, lowest first, as one byte at a time
// would meet them. The table always has an empty slot, so the probe ends.
inline Landing probe_slots(const std::uint8_t* meta, const IdMap::value_type* slots,
                           std::size_t capacity, std::uint32_t id, std::size_t hash) noexcept {
  const std::size_t mask = capacity - 1;
  const Probe probe = probe_for(hash, capacity);
  const std::uint64_t tags = kEveryByte * probe.tag;
  std::size_t i = probe.home;
  for (;;) {
    if (i + kGroup <= capacity) {
      const std::uint64_t group = coding::load_u64(meta + i);
      const std::uint64_t empty = zero_bytes(group);
      // Every bit below the first empty slot's high bit; all of them when none is empty.
      const std::uint64_t before = empty == 0 ? ~std::uint64_t{0} : (empty & (0 - empty)) - 1;
      for (std::uint64_t agree = zero_bytes(group ^ tags) & before; agree != 0;
           agree &= agree - 1) {
        const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(agree)) / 8;
        if (slots[at].first == id) return {at, true};
      }
      if (empty != 0) return {i + static_cast<std::size_t>(std::countr_zero(empty)) / 8, false};
      i = (i + kGroup) & mask;
      continue;
    }
    if (meta[i] == 0) return {i, false};
    if (meta[i] == probe.tag && slots[i].first == id) return {i, true};
    i = (i + 1) & mask;
  }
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

std::size_t KeyedIdHash::operator()(std::uint32_t id) const noexcept { return mix(id, key); }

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
  const Landing landing = probe_slots(meta_, slots_, capacity_, id, mix(id, hash_.key));
  return landing.found ? const_iterator(this, landing.index) : end();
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
  return place(id, entry, mix(id, hash_.key), assign);
}

std::pair<IdMap::const_iterator, bool> IdMap::place(std::uint32_t id, const DatFileEntry& entry,
                                                    std::size_t hash, bool assign) {
  const Landing landing = probe_slots(meta_, slots_, capacity_, id, hash);
  if (landing.found) {
    if (assign) slots_[landing.index].second = entry;
    return {const_iterator(this, landing.index), false};
  }
  std::construct_at(&slots_[landing.index], id, entry);
  meta_[landing.index] = probe_for(hash, capacity_).tag;
  ++size_;
  return {const_iterator(this, landing.index), true};
}

// Each insert into a large table misses the cache: the hashes of the next kAhead entries are
// kept in a ring, and their slots are asked for (to be written) as each hash is made, so that
// the misses overlap and every id is hashed once. The table is read and written through locals,
// which the compiler can keep in registers across the writes to the slots.
void IdMap::insert_or_assign(std::span<const DatFileEntry> entries) {
  if (entries.empty()) return;
  if (capacity_ == 0 || !fits(size_ + entries.size(), capacity_)) reserve(size_ + entries.size());
  constexpr std::size_t kAhead = 16;
  std::uint8_t* const meta = meta_;
  value_type* const slots = slots_;
  const std::size_t capacity = capacity_;
  const std::uint64_t key = hash_.key;
  std::array<std::size_t, kAhead> ahead;
  auto ask = [&](std::size_t i) {
    const std::size_t hash = mix(entries[i].id, key);
    ahead[i % kAhead] = hash;
    const std::size_t home = probe_for(hash, capacity).home;
    __builtin_prefetch(&meta[home], 1);
    __builtin_prefetch(&slots[home], 1);
  };
  for (std::size_t i = 0; i < entries.size() && i < kAhead; ++i) ask(i);
  std::size_t added = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t hash = ahead[i % kAhead];
    if (i + kAhead < entries.size()) ask(i + kAhead);
    const DatFileEntry& entry = entries[i];
    const Landing landing = probe_slots(meta, slots, capacity, entry.id, hash);
    if (landing.found) {
      slots[landing.index].second = entry;
    } else {
      std::construct_at(&slots[landing.index], entry.id, entry);
      meta[landing.index] = probe_for(hash, capacity).tag;
      ++added;
    }
  }
  size_ += added;
}

void IdMap::prefetch(std::uint32_t id) const noexcept {
  if (capacity_ == 0) return;
  const Probe probe = probe_for(mix(id, hash_.key), capacity_);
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
    const Probe probe = probe_for(mix(value.first, hash_.key), capacity);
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
