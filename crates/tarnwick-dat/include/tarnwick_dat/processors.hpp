// How many threads are worth starting.
#pragma once

namespace tarnwick_dat {

// The processors this process may run on: on Linux its affinity (as `taskset`, a cpuset or a
// container's CPU set narrow it), on Windows its affinity mask, elsewhere every processor the
// system has; at least 1. The number of processors a system has says nothing of how many a
// process confined to two of them may use, and threads beyond those only take turns.
unsigned usable_processors() noexcept;

}  // namespace tarnwick_dat
