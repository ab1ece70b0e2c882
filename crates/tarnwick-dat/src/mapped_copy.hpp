// When a read copies out of the archive's mapping and when it asks the kernel instead.
#pragma once

#include <cstdint>

namespace tarnwick_dat::detail {

// Chains shorter than this are copied out of the mapping when there is one; longer ones are read
// with positioned reads. Copying from a mapping pays a TLB miss per 4 KiB page of the archive
// (a costly walk in a virtual machine) plus a dependent load per block; the kernel copies from
// its own mapping of the page cache without either, so past a few dozen blocks one system call
// per run of blocks is cheaper.
inline constexpr std::uint32_t kMappedCopyLimit = 64u << 10;

}  // namespace tarnwick_dat::detail
