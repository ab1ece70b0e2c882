// Records the largest single allocation made through operator new while a watch is active, so
// tests can show that hostile counts and sizes never turn into large allocations.
#pragma once

#include <cstddef>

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

}  // namespace tarnwick_dat::testing_support
