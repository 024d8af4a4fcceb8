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

}  // namespace kavro::core
