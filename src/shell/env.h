// The Env through which the core touches the file system when it has the
// application handle: one registered with the shell's state registry (tests
// register a fake there, the program never does), else the real one.
//
// Thread-safety: may be called from any thread; the Env it gives allows
// concurrent calls.
#pragma once

#include <memory>

#include "shell/shell.h"
#include "util/env.h"

namespace kavro::shell {

// Never null. A null handle (no shell) gives the real Env.
std::shared_ptr<util::env::Env> env_of(const AppHandle& app);

}  // namespace kavro::shell
