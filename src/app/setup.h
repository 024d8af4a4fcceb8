// Start-up of the core: the setup hook that prepares the data directory, opens
// the catalog, repairs what a previous run left running, and registers the
// shared state objects every command and job reaches through the shell.
#pragma once

#include "shell/shell.h"
#include "util/result.h"

namespace kavro::app {

// Runs the setup steps in order; any failure ends start-up with its text.
Status setup(const shell::AppHandle& app);

}  // namespace kavro::app
