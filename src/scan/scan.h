// The library scan: the command that starts it, the scan thread, and the
// driver with its pipeline of one discovery thread, one or two workers that
// write previews, and the receiver that commits the outcomes on the scan
// thread. A scan brings the catalog in line with the photo files of every
// source folder; when it ends without error the same thread goes on to the
// analysis of the new photos, under the same busy claim.
//
// Thread-safety: begin_library_index may be called from any runtime worker;
// it claims the busy flag, so one scan runs at a time. run_scan takes and
// releases the catalog lock around each of its steps and never holds it
// across the pipeline.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "scan/records.h"
#include "shell/shell.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::scan {

// Command: claims the busy flag, resets the cancel flag, writes the start row
// and starts the scan thread; returns the scan state read right after the
// start row. Failure: the busy message, "Choose a photo folder before
// scanning", "Could not start scan: {}", or a catalog read's message; the busy
// flag is then free again and the state row does not claim a running scan.
// A scan that ends without error is followed, on the scan thread, by the
// analysis job; `AfterScan::Nothing` leaves that out, for measuring and
// testing the scan on its own.
enum class AfterScan { Analyse, Nothing };

// The whole scan on the calling thread. Every failure (a stop included) is
// recorded in the scan state and announced before its message is returned.
// The file-system probes and the receiver's clock go through `env`.
Status run_scan(const shell::AppHandle& app, std::shared_ptr<core::CatalogConnection> connection,
                const std::filesystem::path& catalog_path, const std::filesystem::path& thumbnails_dir,
                std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<util::env::Env> env);

// 1 on machines with at most two processors available to the program, else 2
// (2 when the count is unknown): one core stays free for the interface.
int scan_worker_count();
// The same rule for a given count (0 = unknown).
int scan_worker_count(unsigned processors);

// One worker step: writes the photo's preview to a staging file and renames it
// into place. Returns the outcome, or nothing when the scan is being stopped.
// A photo that fails while the task's source folder no longer answers as
// available, or is no longer the folder the task's identity names (probed
// through `env`), is SourceGone, not Failed.
std::optional<PhotoOutcome> process_photo(const PhotoTask& task, const std::atomic<bool>& cancel, util::env::Env& env);
std::optional<PhotoOutcome> process_photo(const PhotoTask& task, const std::atomic<bool>& cancel);

}  // namespace kavro::scan
