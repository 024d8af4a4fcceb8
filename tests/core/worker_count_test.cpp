// The face index and the scan size their worker pools from the processors
// the thread may run on, the same way.
#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <thread>
#include <vector>

#include "indexing/job.h"
#include "scan/scan.h"
#include "util/processors.h"

namespace kavro {
namespace {

using indexing::worker_count;

TEST(WorkerCount, FollowsTheProcessorsTheThreadMayRunOn) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  // A thread of its own takes the narrower affinity, and later threads (the
  // job's) inherit it, as they do from taskset.
  for (size_t take : {size_t(1), size_t(2), size_t(4)}) {
    if (take > cpus.size()) continue;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < take; ++i) CPU_SET(cpus[i], &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
      EXPECT_EQ(util::usable_processors(), std::optional<unsigned>(unsigned(take)));
      EXPECT_EQ(worker_count(), worker_count(unsigned(take))) << take;
      EXPECT_EQ(scan::scan_worker_count(), scan::scan_worker_count(unsigned(take))) << take;
    }).join();
  }
}

}  // namespace
}  // namespace kavro
