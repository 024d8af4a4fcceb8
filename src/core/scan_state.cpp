#include "core/scan_state.h"

#include "catalog/revision.h"
#include "util/text.h"

namespace kavro::core {

namespace {

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const ScanState& s) {
  nlohmann::ordered_json j;
  j["status"] = s.status;
  j["stage"] = s.stage;
  j["totalKnown"] = s.total_known;
  j["total"] = s.total;
  j["completed"] = s.completed;
  j["failed"] = s.failed;
  j["currentFile"] = opt(s.current_file);
  j["error"] = opt(s.error);
  j["message"] = opt(s.message);
  j["startedAt"] = opt(s.started_at);
  j["revision"] = s.revision;
  j["chainRunning"] = s.chain_running;
  return j;
}

Result<ScanState> current_scan(catalog::Database& db) {
  auto failed = [](const std::string& detail) {
    return fail(util::text::with_detail("Could not read scan state: {}", detail));
  };
  ScanState s;
  {
    auto st = db.prepare(
        "SELECT status, stage, total_known, total, completed, failed, current_file, error, message, started_at "
        "FROM scan_state WHERE id = 1");
    if (!st.ok()) return failed(st.error());
    auto row = st->step();
    if (!row.ok()) return failed(row.error());
    if (!*row) return failed("the scan state row is missing");
    s.status = st->text(0);
    s.stage = st->text(1);
    s.total_known = st->int64(2) != 0;
    s.total = st->int64(3);
    s.completed = st->int64(4);
    s.failed = st->int64(5);
    s.current_file = st->opt_text(6);
    s.error = st->opt_text(7);
    s.message = st->opt_text(8);
    s.started_at = st->opt_text(9);
  }
  KAVRO_ASSIGN_OR_RETURN(s.revision, catalog::catalog_revision(db));
  return s;
}

ScanState with_chain(ScanState state, const AppState& app_state) {
  state.chain_running = app_state.scan_chain->load();
  if (state.status == "scanning") {
    std::lock_guard lock(app_state.unsaved_scan_failure->mutex);
    if (const auto& failure = app_state.unsaved_scan_failure->value) {
      state.status = "failed";
      state.error = *failure;
      state.current_file.reset();
    }
  }
  return state;
}

void emit_scan(const shell::AppHandle& app, const ScanState& state) {
  if (!app) return;
  auto app_state = app.state<AppState>();
  app.emit(kScanProgressEvent, to_json(app_state ? with_chain(state, *app_state) : state));
}

}  // namespace kavro::core
