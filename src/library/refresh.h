// The background availability refresh: keeps each folder's stored word current
// without the interface ever waiting on a slow volume. Each due folder gets a
// refresh thread and a probe thread, both detached; a probe that has not
// answered by the deadline is written as "unresponsive" and replaced by its
// word when it finally answers. Changes reach the interface as
// "library-folders".
//
// Thread-safety: may be called from any thread. The catalog lock and the
// source-probes lock are never held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/state.h"
#include "shell/shell.h"
#include "util/env.h"

namespace kavro::library {

// A folder is probed at most once in this long (whole seconds, counted from the
// end of its last probe) and never twice at once.
inline constexpr std::chrono::seconds kProbeSpacing{20};
// How long the refresh waits for a probe before writing "unresponsive".
inline constexpr std::chrono::seconds kProbeDeadline{8};

struct FolderRef {
  int64_t id = 0;
  std::string path;
};

// Starts a refresh for every folder that is due and returns at once. The
// threads keep their own copies of the handle, connection, probe map and Env.
void refresh_folder_availability(const shell::AppHandle& app, std::shared_ptr<core::CatalogConnection> connection,
                                 std::shared_ptr<core::SourceProbes> probes, const std::vector<FolderRef>& folders,
                                 std::shared_ptr<util::env::Env> env);

// The Env the library's probes use: one registered with the shell (tests put a
// fake there), else the real one.
std::shared_ptr<util::env::Env> source_env(const shell::AppHandle& app);

}  // namespace kavro::library
