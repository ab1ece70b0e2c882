// When a read copies out of the archive's mapping and when it asks the kernel instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnwick_dat::detail {

// Chains shorter than this are copied out of the mapping when there is one. A longer one is read
// with positioned reads the first time a plain read meets it, and out of the mapping from then
// on. A first touch of the mapping costs a page fault for every 64 KiB (the kernel maps the pages
// around a fault with it), which a reader that passes over the archive once would pay for all
// of it; the kernel copies from its own mapping of the page cache without them. Once a process
// comes back to a chain, it is likely to come back again, and from pages already mapped the copy
// pays only a TLB miss per 4 KiB page and a dependent load per block, less than a system call
// per run of blocks and the kernel's copy. Short chains are cheaper out of the mapping even with
// the faults.
inline constexpr std::uint32_t kMappedCopyLimit = 64u << 10;

// The long chains that plain reads have met: one mark for each 64 KiB of the archive, set by the
// first read of a chain whose first block lies in it. Long chains are at least that long, so a
// chain laid out in one piece has its 64 KiB to itself. Safe to use from several threads at once.
class ChainsMet {
 public:
  explicit ChainsMet(std::uint64_t archive_size)
      : count_(static_cast<std::size_t>((archive_size >> kShift) / 64 + 1)),
        words_(std::make_unique<std::atomic<std::uint64_t>[]>(count_)) {}

  // Marks the chain at `offset`; true when a chain there was met before.
  bool meet(std::uint32_t offset) noexcept {
    const std::size_t word = offset >> kShift >> 6;
    if (word >= count_) return false;
    const std::uint64_t bit = std::uint64_t{1} << (offset >> kShift & 63);
    return (words_[word].fetch_or(bit, std::memory_order_relaxed) & bit) != 0;
  }

 private:
  static constexpr int kShift = 16;
  std::size_t count_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
};

}  // namespace tarnwick_dat::detail
