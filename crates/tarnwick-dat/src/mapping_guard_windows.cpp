// The mapping guard on Windows (see mapping_guard.hpp), which has nothing to guard against.
//
// Windows refuses to cut a file shorter while a view of it is mapped (SetEndOfFile fails with
// ERROR_USER_MAPPED_FILE, in this process and in every other), so no page of the archive's view
// can lose its file under a read, and a mapping is never torn. Every mapping shares one
// registration whose mark stays clear.
//
// Not covered: a view of a file on a network share or a removable
// drive that goes away faults with EXCEPTION_IN_PAGE_ERROR, which ends the process.
#include "mapping_guard.hpp"

namespace tarnwick_dat::detail {

GuardedMapping* guard_mapping(const std::uint8_t*, std::uint64_t) noexcept {
  static GuardedMapping never_torn;
  return &never_torn;
}

void unguard_mapping(GuardedMapping*) noexcept {}

}  // namespace tarnwick_dat::detail
