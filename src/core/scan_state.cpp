/*
 * Keeps the scan's progress in the scan_state row with id 1 and turns it into the JSON that the
 * interface receives. The migration has to run first, because the later writes are plain UPDATEs
 * that change nothing when the row is absent. A read takes the row and then the catalog revision.
 * The chain flag and a failure the row could not take live only in memory, so with_chain lays them
 * over a copy of the state before it is sent.
 */
#include "core/scan_state.h"

#include "catalog/open.h"
#include "catalog/revision.h"
#include "util/text.h"

namespace kavro::core {

namespace {

// An absent value becomes an explicit null, so its key is still present in the JSON.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const ScanState& s) {
  // An ordered_json keeps insertion order, so the order of these assignments is the order of the
  // keys sent.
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
    // The reads below go by position in this list, from 0 for status to 9 for started_at, so a
    // column added in the middle shifts those after it.
    auto st = db.prepare(
        "SELECT status, stage, total_known, total, completed, failed, current_file, error, message, started_at "
        "FROM scan_state WHERE id = 1");
    if (!st.ok()) return failed(st.error());
    auto row = st->step();
    if (!row.ok()) return failed(row.error());
    // A successful step can still find no row, and the column reads below need one.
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
  // A failure here returns with the revision's own message, without the prefix that the failures
  // above get.
  KAVRO_ASSIGN_OR_RETURN(s.revision, catalog::catalog_revision(db));
  return s;
}

ScanState with_chain(ScanState state, const AppState& app_state) {
  state.chain_running = app_state.scan_chain->load();
  // The saved failure counts only while the row still says "scanning"; with any other status the
  // row is believed. A row scanning at 5 of 12 with a saved failure is shown as failed, still with
  // 5 of 12.
  if (state.status == "scanning") {
    // A caller may already hold the catalog lock here, which fits the order of catalog lock first,
    // progress mutex second.
    std::lock_guard lock(app_state.unsaved_scan_failure->mutex);
    // This refers to the guarded value itself, so the text must be copied before the lock goes.
    if (const auto& failure = app_state.unsaved_scan_failure->value) {
      state.status = "failed";
      state.error = *failure;
      state.current_file.reset();
    }
  }
  return state;
}

Status migrate_scan_state(catalog::Database& db) {
  // Running this again keeps the stored state: an existing table is left alone, and OR IGNORE
  // skips the insert when row 1 is there. The CHECK on id rules out a second row.
  auto st = db.exec(R"sql(
CREATE TABLE IF NOT EXISTS scan_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
  status TEXT NOT NULL DEFAULT 'idle' CHECK (status IN ('idle', 'scanning', 'complete', 'failed')),
  stage TEXT NOT NULL DEFAULT 'idle',
  total_known INTEGER NOT NULL DEFAULT 1,
  total INTEGER NOT NULL DEFAULT 0,
  completed INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  current_file TEXT,
  error TEXT,
  message TEXT,
  started_at TEXT,
  finished_at TEXT
);
INSERT OR IGNORE INTO scan_state (id) VALUES (1);
)sql");
  if (!st.ok()) return fail(util::text::with_detail("Database migration failed: {}", st.error()));
  // Columns of catalogs older than the stages and the closing message.
  return catalog::add_missing_columns(
      db, "scan_state",
      {{"stage", "TEXT NOT NULL DEFAULT 'idle'"}, {"total_known", "INTEGER NOT NULL DEFAULT 1"}, {"message", "TEXT"}});
}

Status reset_scan_state(catalog::Database& db) {
  return db.exec(
      "UPDATE scan_state SET folder_id=NULL, status='idle', total=0, completed=0, failed=0, current_file=NULL, "
      "error=NULL, started_at=NULL, finished_at=NULL WHERE id=1");
}

Status begin_scan(catalog::Database& db, std::string_view now) {
  // total_known=0 marks the total as still growing. The folder is not touched here;
  // set_scan_folder writes it separately.
  return catalog::execute(db,
                          "UPDATE scan_state SET status='scanning',stage='discovering',total_known=0,total=0,completed=0,"
                          "failed=0,message=NULL,started_at=?1,finished_at=NULL,error=NULL WHERE id=1",
                          [&](catalog::Stmt& st) { st.bind(1, now); });
}

Status restart_scan_counts(catalog::Database& db) {
  // Unlike begin_scan, this leaves status and started_at alone, so the run keeps its first start
  // time.
  return catalog::execute(db,
                          "UPDATE scan_state SET total=0,total_known=0,stage='discovering',completed=0,failed=0,"
                          "current_file=NULL,error=NULL,message=NULL WHERE id=1");
}

Status complete_scan(catalog::Database& db, const std::optional<std::string>& message, std::string_view now) {
  // The counts stay as they were last saved, so they remain readable after the scan.
  return catalog::execute(db,
                          "UPDATE scan_state SET status='complete',stage='complete',total_known=1,current_file=NULL,"
                          "message=?1,finished_at=?2 WHERE id=1",
                          [&](catalog::Stmt& st) { st.bind(1, message).bind(2, now); });
}

Status fail_scan(catalog::Database& db, std::string_view message, std::string_view now) {
  // Stage and counts stay, which shows how far the scan had come.
  return catalog::execute(
      db, "UPDATE scan_state SET status = 'failed', error = ?1, current_file = NULL, finished_at = ?2 WHERE id = 1",
      [&](catalog::Stmt& st) { st.bind(1, message).bind(2, now); });
}

Status end_interrupted_scan(catalog::Database& db) {
  // The match is on the status, so a row that is idle, complete or already failed keeps its
  // content.
  return db.exec(
      "UPDATE scan_state SET status='failed',current_file=NULL,error='Scan interrupted. Run the scan "
      "again to retry.' WHERE status='scanning'");
}

Status set_scan_folder(catalog::Database& db, int64_t folder_id) {
  return catalog::execute(db, "UPDATE scan_state SET folder_id=?1 WHERE id=1",
                          [&](catalog::Stmt& st) { st.bind(1, folder_id); });
}

Status save_scan_progress(catalog::Database& db, const ScanProgress& p) {
  return catalog::execute(
      db, "UPDATE scan_state SET total=?1,completed=?2,failed=?3,stage=?4,total_known=?5,current_file=?6 WHERE id=1",
      [&](catalog::Stmt& st) {
        // One flag drives both stage and total_known, so the two agree: false writes "discovering"
        // and 0, true writes "processing" and 1.
        st.bind(1, p.total)
            .bind(2, p.completed)
            .bind(3, p.failed)
            .bind(4, p.discovery_finished ? "processing" : "discovering")
            .bind(5, p.discovery_finished ? 1 : 0)
            .bind(6, p.current_file);
      });
}

void emit_scan(const shell::AppHandle& app, const ScanState& state) {
  // An empty handle has nowhere to send to. With a handle but no AppState, the state goes out as
  // the caller gave it.
  if (!app) return;
  auto app_state = app.state<AppState>();
  app.emit(kScanProgressEvent, to_json(app_state ? with_chain(state, *app_state) : state));
}

}  // namespace kavro::core
