// IdleRelease: the one way something kept warm between uses (the query
// helper of search by description, the networks of search by photo) is let
// go once it has gone unused for a while. A use moves the release's time to a
// set span after it; one thread watches while something is kept, wakes when
// the time has come, asks the owner to let go of what has been idle, and
// ends once nothing is kept. It waits on an Env's clock, so a test moves a
// manual clock (testing::FakeEnv) instead of sleeping.
//
// Thread-safety: every member may be called from any thread. The owner's
// `release` runs on the watch's thread without this object's lock held; the
// destructor waits for a `release` under way (unless it runs inside it) and
// ends the watch, so `release` never runs after the object is gone.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "util/env.h"

namespace kavro::util::idle {

class IdleRelease {
 public:
  using Clock = env::Env::Clock;

  // `release` is asked `after` the last use: it lets go of what has been idle
  // long enough by its owner's own measure and answers whether anything is
  // still kept; the watch then looks again `after` after that look, or ends. The
  // clock and the waits are `env`'s (the real system's when null).
  IdleRelease(Clock::duration after, std::function<bool()> release, std::shared_ptr<env::Env> env = nullptr);
  ~IdleRelease();
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

  // A use now: the next look is `after` from now. Starts the watch when none
  // runs; when the system gives no thread, what is kept stays until the next
  // use starts one.
  void used();

  // Whether a watch is waiting or looking (for tests: a use that starts no
  // watch is seen at once, without waiting for one that never comes).
  bool watching() const;

  Clock::duration after() const { return after_; }

 private:
  // Shared with the watch's thread.
  struct Watch {
    std::mutex mutex;
    std::condition_variable moved;
    Clock::time_point due{};
    bool running = false;
    bool releasing = false;
    bool closed = false;
    std::thread::id thread;  // the watch's, once it runs
  };

  const Clock::duration after_;
  const std::function<bool()> release_;
  const std::shared_ptr<env::Env> env_;
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
};

}  // namespace kavro::util::idle
