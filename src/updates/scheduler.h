// The update scheduler: one detached thread that looks for updates once a day
// while the user has the update check switched on.
#pragma once

#include "shell/shell.h"

namespace kavro::updates {

// Starts the detached scheduler thread and returns at once. The program stops
// with "failed to spawn thread" when the thread cannot be started.
void start_scheduler(shell::AppHandle app);

}  // namespace kavro::updates
