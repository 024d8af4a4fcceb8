// The saved update settings and the check that the scheduler runs.
#pragma once

#include <chrono>
#include <optional>

#include "shell/shell.h"
#include "util/result.h"

namespace kavro::updates {

struct SavedSettings {
  bool enabled = false;  // on only when `update_check` is exactly "1"
  std::optional<std::chrono::system_clock::time_point> last_checked;
};

// Reads `update_check` and `update_last_checked` under the catalog lock; a
// failed read means off / never checked.
SavedSettings saved_settings(const shell::AppHandle& app);

// True when no check is known, the last one lies in the future, or it is at
// least a day old.
bool check_due(std::optional<std::chrono::system_clock::time_point> last,
               std::chrono::system_clock::time_point now);

// One update check. Until the updater is configured with an update server it
// finds nothing and changes nothing.
Status run_check(const shell::AppHandle& app);

}  // namespace kavro::updates
