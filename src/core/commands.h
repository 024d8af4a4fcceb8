// The one command of the shared state: stopping the running job.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/operations.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::core {

// -------- core/operations.cpp -------------------------------------------
// The shared state's doors for command bodies and jobs: reaching the
// registered AppState, and the cancel flag's command.

// Stores true into the cancel flag (a release store) and returns null at once,
// whether or not a job runs. Never fails.
Result<Json> stop_operation(const shell::AppHandle& app);

}  // namespace kavro::core
