// The scan commands: starting a scan of the library (the analysis follows it)
// and the photos that failed.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scan/failures.h"
#include "scan/scan.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::scan {

// -------- scan/scan.cpp -------------------------------------------------
// The library scan: the command that starts it, the scan thread, and the
// driver with its pipeline of one discovery thread, one or two workers that
// write previews, and the receiver that commits the outcomes on the scan
// thread. A scan brings the catalog in line with the photo files of every
// source folder; when it ends without error the same thread goes on to the
// analysis of the new photos, under the same busy claim.

Result<nlohmann::ordered_json> begin_library_index(const shell::AppHandle& app,
                                                   AfterScan after = AfterScan::Analyse);

// -------- scan/failures.cpp ---------------------------------------------
// The failure list the interface shows after scans and analysis: one line per
// photo that a stage could not process, and every problem the last scan
// recorded.

// Command: photo_failures as a JSON array.
Result<nlohmann::ordered_json> get_photo_failures(const shell::AppHandle& app);

}  // namespace kavro::scan
