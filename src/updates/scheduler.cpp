/*
 * Runs due update checks from a thread of its own. start_scheduler gives the loop a clock whose
 * sleep waits on a condition variable, and each turn reads the saved settings afresh and hands the
 * check to the app's runtime. The thread and the close handler share one Running, whose flag ends
 * the wait and with it the loop.
 */
#include "updates/scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "updates/commands.h"
#include "updates/settings.h"

namespace kavro::updates {

bool scheduler_turn(const shell::AppHandle& app, std::chrono::system_clock::time_point now) {
  SavedSettings saved = saved_settings(app);
  if (!saved.enabled || !check_due(saved.last_checked, now)) return false;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  app.runtime().spawn([app, done] {
    (void)run_check(app);  // a background check's failure shows in the status only
    done->set_value();
  });
  // Blocks the loop until the check has ended, so the next wait starts only then.
  finished.wait();
  return true;
}

void run_scheduler(const shell::AppHandle& app, const SchedulerClock& clock) {
  if (!clock.sleep(std::chrono::seconds(20))) return;
  for (;;) {
    (void)scheduler_turn(app, clock.now());
    if (!clock.sleep(std::chrono::seconds(3600))) return;
  }
}

namespace {

// The scheduler thread and what ends its waits.
struct Running {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;

  // False once stopping: the loop ends.
  bool sleep(std::chrono::seconds d) {
    std::unique_lock lock(mutex);
    // wait_for returns the flag: a full wait gives true, a stop set beforehand gives false at
    // once.
    return !wake.wait_for(lock, d, [this] { return stopping; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    // Joined with the mutex released, because the sleeping thread needs it to wake. A thread
    // cannot join itself.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
};

}  // namespace

void start_scheduler(shell::AppHandle app) {
  auto running = std::make_shared<Running>();
  try {
    running->thread = std::thread([app, running] {
      SchedulerClock clock{[] { return std::chrono::system_clock::now(); },
                           [&running](std::chrono::seconds d) { return running->sleep(d); }};
      run_scheduler(app, clock);
    });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  app.on_close([running] { running->stop(); });
}

}  // namespace kavro::updates
