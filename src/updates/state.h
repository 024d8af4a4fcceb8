// The update module's shared state, registered empty at setup: one mutex
// around the runtime record of checks and installations. The mutex is held
// only for short reads and writes, never across a request and never together
// with the catalog lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "updates/updater.h"

namespace kavro::updates {

struct UpdateRuntime {
  std::optional<uint64_t> total;        // announced package size, when known
  std::optional<UpdateHandle> pending;  // offered by the last successful check
  std::optional<std::string> error;     // message of the last failed check or installation
  uint64_t downloaded = 0;
  bool checking = false;
  bool installing = false;
};

struct UpdateState {
  std::mutex mutex;
  UpdateRuntime runtime;
};

// Where tests point the module at their own loopback server, folders and
// clocks. Tests register one with the shell (app.manage) before they call the
// module; the program never does, and nothing a user can set reaches it.
struct UpdaterSeam {
  std::string endpoint;  // replaces the built-in update endpoint (…/updates)
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds manifest_limit{30000};
  std::optional<std::filesystem::path> install_dir;  // instead of the running program's folder
  std::optional<std::chrono::milliseconds> version_query_limit;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<std::chrono::system_clock::time_point()> wall_now;
};

}  // namespace kavro::updates
