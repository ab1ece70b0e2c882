// Records the largest single allocation made through operator new while a watch is active, so
// tests can show that hostile counts and sizes never turn into large allocations; and refuses
// chosen allocations, so tests can show that running out of memory becomes an error value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick_dat::testing_support {

class AllocationWatch {
 public:
  AllocationWatch();
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  // Largest single request seen since the watch began.
  std::size_t largest() const;
};

// Makes operator new throw std::bad_alloc while it is active: for every request of at least
// `min_size` bytes, and for the `nth` request made after the hook began (counted from 1; 0 for
// none). Not for use from several threads.
class AllocationFailure {
 public:
  struct Options {
    std::size_t min_size = SIZE_MAX;
    std::size_t nth = 0;
  };
  explicit AllocationFailure(Options options);
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;

  // How many requests were refused so far.
  std::size_t refused() const;
};

}  // namespace tarnwick_dat::testing_support
