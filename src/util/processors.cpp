/*
 * Counts the processors in the calling thread's affinity mask and turns to the standard library's
 * figure when that call fails.
 */
#include "util/processors.h"

#include <sched.h>

#include <thread>

namespace kavro::util {

std::optional<unsigned> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();  // 0 when it cannot tell
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace kavro::util
