#include "updates/scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <future>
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

void start_scheduler(shell::AppHandle app) {
  try {
    std::thread([app = std::move(app)] {
      SchedulerClock clock{[] { return std::chrono::system_clock::now(); },
                           [](std::chrono::seconds d) {
                             std::this_thread::sleep_for(d);
                             return true;
                           }};
      run_scheduler(app, clock);
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace kavro::updates
