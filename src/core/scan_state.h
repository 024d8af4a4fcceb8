// The scan's state as the interface sees it: read from the single scan_state
// row together with the catalog revision, returned by the library commands and
// announced as "scan-progress".
//
// Thread-safety: current_scan uses the connection under the catalog lock;
// emit_scan may be called from any thread (the scan receiver calls it while it
// holds the catalog lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "core/state.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::core {

inline constexpr std::string_view kScanProgressEvent = "scan-progress";

struct ScanState {
  std::string status;  // "idle", "scanning", "complete" or "failed"
  std::string stage;   // "idle", "discovering", "processing", "complete", or as another writer left it
  bool total_known = true;
  int64_t total = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  std::optional<std::string> current_file;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<std::string> started_at;
  int64_t revision = 0;
  // The scan or the analysis chained after it still holds the busy flag
  // (AppState::scan_chain); not stored in the row.
  bool chain_running = false;
};

// {"status","stage","totalKnown","total","completed","failed","currentFile",
//  "error","message","startedAt","revision","chainRunning"} in that order.
nlohmann::ordered_json to_json(const ScanState& s);

// Reads the scan_state row (id 1) and the catalog revision; `chain_running`
// is left false (the row does not hold it; see with_chain).
// Failure: "Could not read scan state: {}" (also when the row is missing), or
// catalog_revision's own message.
Result<ScanState> current_scan(catalog::Database& db);

// The state with `chain_running` taken from the application's AppState, and
// with the failure of a scan whose end the row could not take in place of
// the row's "scanning" (AppState::unsaved_scan_failure).
ScanState with_chain(ScanState state, const AppState& app_state);

// Sends "scan-progress" with the state, its `chain_running` taken from the
// AppState registered with `app` (when there is one); a failed send is
// dropped.
void emit_scan(const shell::AppHandle& app, const ScanState& state);

// The writes of the scan_state row, which core owns (src/TABLES): the scan,
// the library and the start-up ask these instead of writing the row. Each
// runs inside the caller's transaction when there is one. Failure: the
// catalog's own text.

// Makes the table with its one row and adds the columns an older catalog
// lacks; run by the catalog opening's sequence on every start (idempotent).
// Failure: "Database migration failed: {}".
Status migrate_scan_state(catalog::Database& db);

// Back to the state before any scan: idle, of no folder, nothing counted.
Status reset_scan_state(catalog::Database& db);

// A scan begins at `now`: scanning, discovering, nothing counted yet.
Status begin_scan(catalog::Database& db, std::string_view now);

// The counts start over for the walk about to begin.
Status restart_scan_counts(catalog::Database& db);

// The scan is done at `now`, with the note it leaves (none: no note).
Status complete_scan(catalog::Database& db, const std::optional<std::string>& message, std::string_view now);

// The scan ends at `now` with `message` as its error.
Status fail_scan(catalog::Database& db, std::string_view message, std::string_view now);

// A scan the last run left "scanning" ends as interrupted, at the start of
// the next run.
Status end_interrupted_scan(catalog::Database& db);

// The folder the next scan is of.
Status set_scan_folder(catalog::Database& db, int64_t folder_id);

// A running scan's counts: the photos found so far (all of them once
// discovery has finished), those done and those failed, and the file it is at.
struct ScanProgress {
  int64_t total = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  bool discovery_finished = false;  // stage "processing", the total known; else "discovering"
  std::optional<std::string> current_file;
};
Status save_scan_progress(catalog::Database& db, const ScanProgress& progress);

}  // namespace kavro::core
