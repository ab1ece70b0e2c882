// Reads out of the archive's memory mapping that survive the file shrinking under them.
//
// When another process truncates a mapped file, the next load from a page past the new end
// raises SIGBUS, whose default action kills the process: a host program (a Python interpreter,
// a game tool) would die of an archive it only reads. So every read the library makes out of a
// mapping runs inside `guarded`, and the library keeps one SIGBUS handler for the process:
//
// - `guarded` arms a per-thread record (a jump buffer and the mapped range) for the duration of
//   the read and disarms it after; arming costs a sigsetjmp without the signal mask (no system
//   call), one thread-local lookup and two stores: some 60 instructions per read.
// - The handler looks at the faulting thread's armed records: a fault inside an armed range jumps
//   back into its `guarded`, which returns false, and the read fails with
//   IoError::archive_changed. Any other SIGBUS goes to the handler that was installed before the
//   library's (or takes the default action, ending the process as it would have).
// - The handler is installed with SA_NODEFER and the jump does not restore a saved mask, so the
//   signal mask after the jump is the one the read started with, and a second fault is caught
//   like the first.
//
// The jump skips the frames between `guarded` and the faulting load, so at every load from the
// mapping those frames must hold no objects with non-trivial destructors and be in the middle of
// nothing that cannot be abandoned: the loads are the chain walk's own and plain copies into
// storage reserved beforehand (a visitor may allocate, between loads). The byte list a read
// fills lives outside the guard and is cleared after a failed one.
//
// Where the handler cannot be had (installing it failed, or another one has replaced it since),
// `mapping_guard_ready` says so, and the archive is then read with positioned reads only.
//
// Not covered: bytes past the new end inside the last page the file still has read as zeros (the
// kernel maps a whole page or none). A caller that must know whether a read met a changing
// archive compares the file's length with the one at opening, as the tool does.
#pragma once

#include <setjmp.h>

#include <cstdint>

namespace tarnwick_dat::detail {

// One armed read: where to jump, the mapped range it reads, and the read it is nested in.
struct GuardFrame {
  sigjmp_buf jump;
  const std::uint8_t* begin;
  const std::uint8_t* end;
  GuardFrame* outer;
};

// The innermost armed read of this thread, or null. Read by the handler; written only by the
// thread itself. (constinit: no dynamic initialisation, so no TLS wrapper call on each access.)
extern constinit thread_local GuardFrame* t_guard_frame;

// Installs the library's SIGBUS handler the first time it is asked for; true when the handler
// that is in place now is the library's, so that mapped reads are safe.
bool mapping_guard_ready() noexcept;

// Runs `read`, which loads only from [begin, begin + size), under the guard: true when it
// completed, false when the archive shrank under it (it was abandoned at the faulting load).
// The read itself, out of line: a function that calls sigsetjmp is compiled with every variable
// kept in memory, which would slow the copy loops down if they were inlined into it.
template <class Read>
[[gnu::noinline]] void run_guarded(Read& read) {
  read();
}

template <class Read>
[[gnu::noinline]] bool guarded(const std::uint8_t* begin, std::uint64_t size, Read& read) {
  // Withdraws the frame however the read ends: returning, abandoned by the jump, or by an
  // exception (an allocation failing in a library visitor). It holds the thread's slot, so that
  // the thread-local variable is looked up once (a call, in a shared object).
  struct Armed {
    GuardFrame** slot;
    GuardFrame* outer;
    ~Armed() {
      // The frame is withdrawn only after the last load from the mapping.
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
      *slot = outer;
    }
  };
  GuardFrame** slot = &t_guard_frame;
  // Opaque to the compiler, which would otherwise look the variable up again at each use.
  asm("" : "+r"(slot));
  Armed armed{slot, *slot};
  GuardFrame frame;
  frame.begin = begin;
  frame.end = begin + size;
  frame.outer = armed.outer;
  // savemask 0: no system call; SA_NODEFER leaves the mask as it was (see above).
  if (sigsetjmp(frame.jump, 0) != 0) return false;
  *armed.slot = &frame;
  // The handler runs on this thread: the frame is published before the first load.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  run_guarded(read);
  return true;
}

}  // namespace tarnwick_dat::detail
