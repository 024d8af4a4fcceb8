#include "core/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace kavro::core {
namespace {

// The end of the program: join_all stops the running job as Stop does (the
// cancel flag), waits for it, and from then on a job that would start (one
// a command started a moment before, or a chain's next job) is refused with
// its claim released, so that nothing runs on, nor holds the catalog, after
// the catalog was closed.
TEST(Jobs, TheEndStopsTheRunningJobAndNoneStartsAfterIt) {
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  Jobs jobs(cancel);
  std::atomic<bool> started{false}, ended{false};
  BusyClaim claim(busy);
  ASSERT_TRUE(claim.owns());
  ASSERT_TRUE(jobs.start(std::move(claim), "scan",
                         [&] {
                           started.store(true);
                           while (!cancel->load()) std::this_thread::yield();
                           ended.store(true);
                         },
                         [](const std::string& detail) { return detail; })
                  .ok());
  while (!started.load()) std::this_thread::yield();
  jobs.join_all();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(busy->load());

  bool ran = false;
  BusyClaim late(busy);
  ASSERT_TRUE(late.owns());
  auto refused = jobs.start(std::move(late), "analysis", [&] { ran = true; }, [](const std::string& d) { return d; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kStoppedMessage);
  EXPECT_FALSE(busy->load());
  jobs.join_all();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kavro::core
