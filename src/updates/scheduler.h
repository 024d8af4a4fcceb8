// The update scheduler: one thread that looks for updates once a day while the
// user has the update check switched on. It waits 20 seconds after
// start, then takes a turn every 3,600 seconds; a turn checks when the last
// check is missing, lies in the future or is at least 86,400 seconds old.
#pragma once

#include <chrono>
#include <functional>

#include "shell/shell.h"

namespace kavro::updates {

// The scheduler's view of time: the wall clock that dates a turn, and a
// sleep that answers false to end the loop (only tests end it).
struct SchedulerClock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<bool(std::chrono::seconds)> sleep;
};

// The scheduler's loop on the calling thread: the first wait, then turns
// and waits for as long as the clock's sleep answers true.
void run_scheduler(const shell::AppHandle& app, const SchedulerClock& clock);

// One turn at `now`: when the switch is on and a check is due, runs the check
// on the shell's runtime and waits for its end. True when it checked.
bool scheduler_turn(const shell::AppHandle& app, std::chrono::system_clock::time_point now);

// Starts the scheduler thread on the real clock and returns at once. Closing
// the shell ends its wait at once (a check under way runs to its end) and
// joins it. The program stops with "failed to spawn thread" when the thread
// cannot be started.
void start_scheduler(shell::AppHandle app);

}  // namespace kavro::updates
