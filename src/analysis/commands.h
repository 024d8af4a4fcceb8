// The analysis commands: starting the details, composition and description
// passes, and their state.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/job.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::analysis {

// -------- analysis/job.cpp ----------------------------------------------
// The analysis job: the chain of per-photo passes that brings the catalog up
// to date after the library changed — photo details, faces, composition, then
// description vectors. It runs on the scan thread after a scan that ended
// without error, or on a thread of its own for begin_analysis.

Result<nlohmann::ordered_json> begin_analysis(const shell::AppHandle& app);

Result<nlohmann::ordered_json> get_analysis_state(const shell::AppHandle& app);

// What the model download of search by description runs once its files are
// complete: the analysis, which describes the photos. While another job holds
// the busy flag nothing starts (the analysis follows the next scan).
void start_after_download(const shell::AppHandle& app);

}  // namespace kavro::analysis
