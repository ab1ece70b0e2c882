/*
 * Replaces the program's global operator new and delete with forms built on malloc and free, with
 * two switchable hooks in front. A throwing request goes through one helper that notes its size
 * and may then refuse it, while the nothrow forms are noted but never refused. The hooks' state is
 * global: the objects reset it and switch it on when built and off when destroyed, so two of the
 * same kind must not overlap.
 */
#include "allocation_watch.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_largest{0};
std::atomic<bool> g_watching{false};

void note(std::size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop also ends once another thread has stored a
  // larger size.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}

// The failure hook: active, its size threshold, the request it fails, requests seen, refusals.
std::atomic<bool> g_failing{false};
std::size_t g_fail_min_size = SIZE_MAX;
std::size_t g_fail_nth = 0;
std::size_t g_requests = 0;
std::size_t g_refused = 0;

bool refuse(std::size_t size) {
  if (!g_failing.load(std::memory_order_relaxed)) return false;
  ++g_requests;
  // The count has already moved, so `nth` 1 hits the first request; it keeps moving after a
  // refusal, so a smaller retry succeeds.
  if (size >= g_fail_min_size || g_requests == g_fail_nth) {
    ++g_refused;
    return true;
  }
  return false;
}

void* allocate(std::size_t size) {
  // Noted before the refusal, so `largest()` includes requests that were refused.
  note(size);
  if (refuse(size)) throw std::bad_alloc();
  // malloc(0) may return null, which would be taken here for exhausted memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too (std::stable_sort's buffer uses them): left to the runtime, they would
// pair its allocator with the free above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note(size);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  note(size);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tarnwick_dat::testing_support {

AllocationWatch::AllocationWatch() {
  g_largest = 0;
  g_watching = true;
}

AllocationWatch::~AllocationWatch() { g_watching = false; }

std::size_t AllocationWatch::largest() const { return g_largest.load(); }

}  // namespace tarnwick_dat::testing_support

namespace tarnwick_dat::testing_support {

AllocationFailure::AllocationFailure(Options options) {
  g_fail_min_size = options.min_size;
  g_fail_nth = options.nth;
  g_requests = 0;
  g_refused = 0;
  // Switched on last, once the limits and counters are in place.
  g_failing = true;
}

AllocationFailure::~AllocationFailure() { g_failing = false; }

std::size_t AllocationFailure::refused() const { return g_refused; }

}  // namespace tarnwick_dat::testing_support
