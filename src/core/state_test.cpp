/*
 * Checks that one of several racing threads wins the busy flag, and that the flag falls with its
 * owner but not with a refused or moved-from claim.
 */
#include "core/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kavro::core {
namespace {

TEST(BusyClaim, ExactlyOneOfManyConcurrentClaimersWins) {
  for (int round = 0; round < 50; ++round) {
    auto busy = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        // The threads spin here until all are created, so that their claims fall close together.
        while (!go.load()) {
        }
        if (claim_busy(*busy)) winners.fetch_add(1);
      });
    go.store(true);
    for (auto& th : threads) th.join();
    ASSERT_EQ(winners.load(), 1);
    EXPECT_TRUE(busy->load());
  }
}

TEST(BusyClaim, ReleasesOnEveryExitUnlessHandedOn) {
  auto busy = std::make_shared<std::atomic<bool>>(false);
  {
    BusyClaim claim(busy);
    ASSERT_TRUE(claim.owns());
    BusyClaim refused(busy);
    EXPECT_FALSE(refused.owns());
    // the refused claim going away must not release the owner's flag
  }
  EXPECT_FALSE(busy->load());
  std::optional<BusyClaim> handed;
  {
    BusyClaim claim(busy);
    // The move leaves the inner claim owning nothing, so its end keeps the flag up until the
    // handed claim is reset.
    handed.emplace(std::move(claim));
  }
  EXPECT_TRUE(busy->load());
  handed.reset();
  EXPECT_FALSE(busy->load());
}

}  // namespace
}  // namespace kavro::core
