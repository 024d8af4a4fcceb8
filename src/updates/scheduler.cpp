#include "updates/scheduler.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "updates/settings.h"

namespace kavro::updates {

void start_scheduler(shell::AppHandle app) {
  try {
    std::thread([app = std::move(app)] {
      std::this_thread::sleep_for(std::chrono::seconds(20));
      for (;;) {
        auto saved = saved_settings(app);
        if (saved.enabled && check_due(saved.last_checked, std::chrono::system_clock::now())) {
          (void)run_check(app);  // a failed background check is not reported here
        }
        std::this_thread::sleep_for(std::chrono::seconds(3600));
      }
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace kavro::updates
