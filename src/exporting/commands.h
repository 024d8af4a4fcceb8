// The export commands: what an export would hold, starting one, its progress,
// and showing the finished zip.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exporting/job.h"
#include "exporting/scope.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::exporting {

// -------- exporting/scope.cpp -------------------------------------------
// What the interface can export (a person, an album, a filter, a selection of
// photos), how a scope becomes the ordered list of originals to copy, and a
// live reading of every source folder that holds one of them. The folders
// are probed outside the catalog lock, all at once, against one shared
// deadline, so a hung network share holds neither the catalog nor the
// command for longer than that.

Result<nlohmann::ordered_json> prepare_export(const shell::AppHandle& app, const ExportScope& scope);

// -------- exporting/job.cpp ---------------------------------------------
// The zip export job: begin_export checks the request, claims the busy flag,
// resolves the scope, names the entries, checks the free space and starts
// the export thread, which copies the reachable originals into a working file
// beside the destination and renames it into place only when the archive is
// complete. A stop or a failure deletes the working file and leaves the
// destination untouched. Progress goes to the shared ExportProgress and out
// as "export-progress", at most every 150 ms while one original is copied,
// once after each original, and once at the end.

Result<nlohmann::ordered_json> begin_export(const shell::AppHandle& app, const ExportScope& scope,
                                            const std::string& destination, bool name_by_date);

Result<nlohmann::ordered_json> get_export_progress(const shell::AppHandle& app);

Result<nlohmann::ordered_json> reveal_export(const shell::AppHandle& app);

}  // namespace kavro::exporting
