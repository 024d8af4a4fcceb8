// The one diagnostics command: the report the user copies when asking for help.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/report.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::diagnostics {

// -------- diagnostics/report.cpp ----------------------------------------
// The diagnostic report: a plain-text page a user can paste into a message
// when something goes wrong. It says which folders the library uses and how
// each answers right now, on which file system each lies, how far the scan and
// the analysis passes have come, the first failed files, the errors the
// interface met in its window and the faults that ended jobs in this run.
// It holds folder paths and file names but no photos, faces or names of
// people; the user's home folder is written "~".

// Failure: build_report's.
Result<nlohmann::ordered_json> get_diagnostic_report(const shell::AppHandle& app,
                                                     const std::vector<std::string>& recent_errors,
                                                     bool copy);

}  // namespace kavro::diagnostics
