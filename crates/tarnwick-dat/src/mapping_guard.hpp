// Mappings of the archive that survive the file shrinking under them.
//
// When another process truncates a mapped file, the next load from a page past the new end
// raises SIGBUS, whose default action kills the process: a host program (a Python interpreter,
// a game tool) would die of an archive it only reads. So the library keeps one SIGBUS handler for
// the process and registers every mapping it makes with it:
//
// - A fault inside a registered mapping marks that mapping torn and puts zero pages in place of
//   the faulting page and every page after it (they are all past the file's new end), then
//   returns, so the load is repeated and reads zeros.
// - Every read out of a mapping looks at the mark after it has copied (one load, no system call)
//   and fails with IoError::archive_changed when it is set: whatever it copied may be zeros. A
//   read that finds the mark already set reads with positioned reads instead, whose reads past
//   the new end fail with the end-of-data error, as without a mapping.
// - Any other SIGBUS goes to the handler that was installed before the library's (or takes the
//   default action, ending the process as it would have).
//
// Nothing outside the library loads from a registered mapping (walks hand out no pointers into
// it), so no load can miss the mark.
//
// Where the handler cannot be had (installing it failed, another one has replaced it since, or
// every slot is taken), `guard_mapping` says so and the archive is read with positioned reads
// only.
//
// Not covered: bytes past the new end inside the last page the file still has read as zeros
// without a fault (the kernel maps a whole page or none). A caller that must know whether a read
// met a changing archive compares the file's length with the one at opening, as the tool does.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick_dat::detail {

// One registered mapping, in a fixed table the handler reads without locks.
struct GuardedMapping {
  std::atomic<bool> claimed{false};  // the slot belongs to a mapping (set first, cleared last)
  std::atomic<bool> live{false};     // begin and end are set: the handler may match it
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};  // page-aligned
  std::atomic<bool> torn{false};       // a page of it faulted: it reads zeros from there on

  bool is_torn() const noexcept { return torn.load(std::memory_order_acquire); }
};

// The mapping while it is whole: null when there is none or a page of it has faulted.
inline const std::uint8_t* intact(const std::uint8_t* map, const GuardedMapping* guard) noexcept {
  return map != nullptr && !guard->is_torn() ? map : nullptr;
}

// Registers the mapping [begin, begin + size) with the library's SIGBUS handler, installing the
// handler the first time. Null when mapped reads cannot be made safe (see above).
GuardedMapping* guard_mapping(const std::uint8_t* begin, std::uint64_t size) noexcept;
// Withdraws a registration, before the mapping is unmapped.
void unguard_mapping(GuardedMapping* mapping) noexcept;

}  // namespace tarnwick_dat::detail
