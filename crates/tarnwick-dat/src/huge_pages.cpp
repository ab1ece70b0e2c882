#include "huge_pages.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace tarnwick_dat::detail {

#ifdef _WIN32

// Windows gives large pages only to holders of a privilege that ordinary users lack: the arrays
// get plain zeroed pages of their own, which are committed as they are touched.
void* map_huge_pages(std::size_t bytes) {
  const std::size_t length = huge_mapped_length(bytes);
  if (length < bytes) throw std::bad_alloc();
  void* raw = VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (raw == nullptr) throw std::bad_alloc();
  return raw;
}

void unmap_huge_pages(void* base, std::size_t) noexcept {
  if (base != nullptr) VirtualFree(base, 0, MEM_RELEASE);
}

void advise_huge_pages(void*, std::size_t) noexcept {}

#else

void* map_huge_pages(std::size_t bytes) {
  const std::size_t length = huge_mapped_length(bytes);
  if (length < bytes || length > SIZE_MAX - kHugePage) throw std::bad_alloc();
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  // Keep the 2 MiB-aligned part; give back what lies before and after it.
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = start + length + kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  if (end > aligned + length) {
    ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  }
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // advice only
#endif
  return reinterpret_cast<void*>(aligned);
}

void unmap_huge_pages(void* base, std::size_t bytes) noexcept {
  if (base != nullptr) ::munmap(base, huge_mapped_length(bytes));
}

void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < 4 * kHugePage) return;
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  // Only advice: if it is refused, the pages are faulted in the ordinary way.
  if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

#endif

}  // namespace tarnwick_dat::detail
