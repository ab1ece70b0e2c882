// Large arrays on huge pages. The first touch of fresh memory faults once per 4 KiB page, and
// on some virtual machines each fault costs tens of microseconds, more than filling the page;
// a 2 MiB page takes one fault for 512 of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace tarnwick_dat::detail {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Arrays from this size on are mapped; below it, rounding up to a huge page would waste too much.
inline constexpr std::size_t kMappedBlock = std::size_t{512} << 10;

// `bytes` rounded up to whole huge pages.
inline std::size_t huge_mapped_length(std::size_t bytes) noexcept {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// Zeroed memory of huge_mapped_length(bytes), aligned to and advised for huge pages (advice
// only: refused, the pages come 4 KiB at a time). Throws std::bad_alloc.
void* map_huge_pages(std::size_t bytes);
void unmap_huge_pages(void* base, std::size_t bytes) noexcept;

// Advises the whole huge pages inside [data, data + size), when there are a few of them.
void advise_huge_pages(void* data, std::size_t size) noexcept;

// A standard allocator that maps arrays of kMappedBlock bytes and more on huge pages (pages
// never written cost nothing, so a generous reserve is cheap); smaller ones come from operator
// new.
template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBlock) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(map_huge_pages(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBlock) {
      ::operator delete(p);
    } else {
      unmap_huge_pages(p, bytes);
    }
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tarnwick_dat::detail
