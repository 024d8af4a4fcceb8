// How many processors this thread may run on: the ones its CPU affinity
// allows (taskset, cgroup cpusets), which may be fewer than the machine has.
// Worker pools size themselves by it.
#pragma once

#include <optional>

namespace kavro::util {

// The processors the calling thread may run on, or nothing when the system
// cannot tell.
std::optional<unsigned> usable_processors();

}  // namespace kavro::util
