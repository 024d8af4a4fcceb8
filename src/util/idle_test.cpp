#include "util/idle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_env.h"

namespace kavro::util::idle {
namespace {

using namespace std::chrono_literals;
using Clock = IdleRelease::Clock;

// The releases asked for, with the fake clock's time of each; the answer to
// give is set beforehand.
struct Owner {
  std::mutex mutex;
  std::condition_variable asked;
  std::vector<Clock::time_point> times;
  bool keep = false;
  std::shared_ptr<testing::FakeEnv> env = std::make_shared<testing::FakeEnv>();

  Owner() { env->use_manual_clock(); }
  bool release() {
    std::lock_guard lock(mutex);
    times.push_back(env->now());
    asked.notify_all();
    return keep;
  }
  // Waits (for the watch's thread) until `n` releases were asked for.
  bool wait_for_asks(size_t n) {
    std::unique_lock lock(mutex);
    return asked.wait_for(lock, 60s, [&] { return times.size() >= n; });
  }
  void set_keep(bool k) {
    std::lock_guard lock(mutex);
    keep = k;
  }
};

// Whether thread `tid` of this process sleeps (waits for a lock or a
// condition), as /proc tells.
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

bool ends(const IdleRelease& idle) {
  for (int i = 0; i < 6000 && idle.watching(); ++i) std::this_thread::sleep_for(10ms);
  return !idle.watching();
}

TEST(IdleRelease, LooksASpanAfterTheLastUseAndEndsOnceNothingIsKept) {
  Owner owner;
  IdleRelease idle(180s, [&] { return owner.release(); }, owner.env);
  EXPECT_FALSE(idle.watching());
  EXPECT_EQ(idle.after(), 180s);
  const Clock::time_point start = owner.env->now();

  // A second use moves the time on: the look comes 180 s after it.
  idle.used();
  EXPECT_TRUE(idle.watching());
  owner.env->advance(100s);
  idle.used();
  owner.set_keep(true);
  owner.env->advance(180s);
  ASSERT_TRUE(owner.wait_for_asks(1));
  // Still kept: it looks again 180 s later, and ends when nothing is.
  owner.set_keep(false);
  owner.env->advance(180s);
  ASSERT_TRUE(owner.wait_for_asks(2));
  EXPECT_TRUE(ends(idle));
  {
    std::lock_guard lock(owner.mutex);
    ASSERT_EQ(owner.times.size(), 2u);
    EXPECT_EQ(owner.times[0], start + 280s);
    EXPECT_EQ(owner.times[1], start + 460s);
  }

  // A use after the end starts a new watch.
  idle.used();
  EXPECT_TRUE(idle.watching());
  owner.env->advance(180s);
  ASSERT_TRUE(owner.wait_for_asks(3));
  EXPECT_TRUE(ends(idle));
}

TEST(IdleRelease, TheEndWaitsForAReleaseUnderWayAndNoneComesAfter) {
  Owner owner;
  std::atomic<bool> inside{false}, go_on{false}, after_end{false};
  auto idle = std::make_unique<IdleRelease>(
      1s,
      [&] {
        if (after_end) ADD_FAILURE() << "a release after the end";
        inside = true;
        while (!go_on) std::this_thread::sleep_for(1ms);
        if (after_end) ADD_FAILURE() << "the end did not wait for the release";
        return owner.release();
      },
      owner.env);
  idle->used();
  owner.env->advance(1s);
  while (!inside) std::this_thread::sleep_for(1ms);
  std::atomic<pid_t> end_thread{0};
  std::thread end([&] {
    end_thread = gettid();
    idle.reset();
    after_end = true;
  });
  // The release goes on only once the end waits for it: nothing but that
  // wait puts the end's thread to sleep. Going on sooner would let a loaded
  // machine's test pass without the end ever having had to wait.
  while (end_thread == 0) std::this_thread::yield();
  for (int i = 0; i < 60000 && !after_end && !sleeping(end_thread); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sleeping(end_thread));
  go_on = true;
  end.join();
  EXPECT_TRUE(after_end);
  std::lock_guard lock(owner.mutex);
  EXPECT_EQ(owner.times.size(), 1u);
}

// The owner may let go of itself in its release: the object then ends on the
// watch's own thread.
TEST(IdleRelease, AReleaseMayEndItsOwner) {
  auto env = std::make_shared<testing::FakeEnv>();
  env->use_manual_clock();
  struct Holder {
    std::unique_ptr<IdleRelease> idle;
  };
  auto holder = std::make_shared<Holder>();
  std::weak_ptr<Holder> weak = holder;
  std::atomic<bool> released{false};
  holder->idle = std::make_unique<IdleRelease>(
      1s,
      [&released, kept = std::make_shared<std::shared_ptr<Holder>>(holder)]() mutable {
        kept->reset();  // the last hold on the owner
        released = true;
        return false;
      },
      env);
  holder->idle->used();
  holder.reset();
  env->advance(1s);
  for (int i = 0; i < 6000 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(released);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kavro::util::idle
