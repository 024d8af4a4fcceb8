/*
 * Hands command bodies the registered AppState, throwing when there is none, and raises the shared
 * cancel flag without waiting for a job to notice it.
 */
#include "core/operations.h"

#include "core/commands.h"

#include <stdexcept>

namespace kavro::core {

std::shared_ptr<AppState> app_state(const shell::AppHandle& app) {
  auto state = app.state<AppState>();
  if (!state) throw std::logic_error("the application state is not registered");
  return state;
}

Result<Json> stop_operation(const shell::AppHandle& app) {
  app_state(app)->cancel->store(true, std::memory_order_release);
  return Json(nullptr);
}

}  // namespace kavro::core
