/*
 * Tests the handle before asking it for state, so a null one falls through to the default.
 */
#include "shell/env.h"

namespace kavro::shell {

std::shared_ptr<util::env::Env> env_of(const AppHandle& app) {
  auto registered = app ? app.state<util::env::Env>() : nullptr;
  return registered ? registered : util::env::default_env();
}

}  // namespace kavro::shell
