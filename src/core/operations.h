// The shared state's doors for command bodies and jobs: reaching the
// registered AppState, and the cancel flag's command.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::core {

// Records sent to the interface keep their key order.
using Json = nlohmann::ordered_json;

// AppState of the application, for command bodies. Setup registers it before
// the window can call anything, so it is always there for commands.
std::shared_ptr<AppState> app_state(const shell::AppHandle& app);

}  // namespace kavro::core
