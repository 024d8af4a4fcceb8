// The cancel flag's command: asking the running job to stop.
#pragma once

#include "app/dispatch.h"
#include "app/state.h"

namespace kavro::app {

// Stores true into the cancel flag (a release store) and returns null at once,
// whether or not a job runs. Never fails.
Result<Json> stop_operation(const shell::AppHandle& app);

// AppState of the application, for command bodies. Setup registers it before
// the window can call anything, so it is always there for commands.
std::shared_ptr<AppState> app_state(const shell::AppHandle& app);

}  // namespace kavro::app
