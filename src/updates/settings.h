// The two update settings in the catalog's settings table, kept through
// catalog/settings.h.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "catalog/settings.h"
#include "catalog/sql.h"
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

// RFC 3339 with any offset, converted to UTC; nothing when it does not parse.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& text);

// True when no check is known, the last one lies in the future, or it is at
// least 86,400 seconds old.
bool check_due(std::optional<std::chrono::system_clock::time_point> last,
               std::chrono::system_clock::time_point now);

}  // namespace kavro::updates
