/*
 * Tests Channel<int> through its public calls: several senders against one receiver, close() with
 * a sender blocked, a timed receive, and receivers leaving. Each test builds its own channel, so
 * they share no state.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kavro::util {
namespace {

TEST(Channel, SendersBlockWhileFullAndEveryValueArrivesOnce) {
  Channel<int> ch(2);
  constexpr int kPerSender = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    // Counted before its thread exists, so the receive loop never starts with a sender still
    // unregistered.
    ch.add_sender();
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        EXPECT_TRUE(ch.send(s * kPerSender + i));
        EXPECT_LE(ch.size(), 2u);
      }
      ch.sender_done();
    });
  }
  std::vector<int> got;
  while (auto v = ch.receive()) got.push_back(*v);
  for (auto& t : senders) t.join();
  ASSERT_EQ(got.size(), 3u * kPerSender);
  std::sort(got.begin(), got.end());
  // Sender s sends s * 2000 to s * 2000 + 1999, so the sorted values must be exactly 0 to 5999.
  for (int i = 0; i < 3 * kPerSender; ++i) ASSERT_EQ(got[i], i);
}

TEST(Channel, CloseFailsBlockedSendersAndLetsReceiversDrain) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  // Starts true, so the check below passes only if send itself returned false.
  std::atomic<bool> send_result{true};
  std::thread blocked([&] { send_result = ch.send(2); });
  while (ch.blocked_senders() == 0) std::this_thread::yield();
  ch.close();
  blocked.join();
  EXPECT_FALSE(send_result.load());
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(), std::nullopt);
  bool finished = false;
  EXPECT_EQ(ch.receive_for(std::chrono::milliseconds(1), finished), std::nullopt);
  EXPECT_TRUE(finished);
}

TEST(Channel, ReceiveForTimesOutOnAnOpenEmptyChannel) {
  Channel<int> ch(1);
  // Starts opposite to the expected value, so the call has to write it.
  bool finished = true;
  EXPECT_EQ(ch.receive_for(std::chrono::milliseconds(5), finished), std::nullopt);
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace kavro::util

namespace kavro::util {
namespace {

TEST(Channel, SendsFailOnceEveryReceiverHasGone) {
  Channel<int> ch(4, /*senders=*/1, /*receivers=*/2);
  EXPECT_TRUE(ch.send(1));
  ch.receiver_done();
  EXPECT_TRUE(ch.send(2));  // one receiver is still there
  ch.receiver_done();
  EXPECT_FALSE(ch.send(3));
  // Values 1 and 2 were accepted but not received, yet nothing may stay queued.
  EXPECT_EQ(ch.size(), 0u);
}

}  // namespace
}  // namespace kavro::util
