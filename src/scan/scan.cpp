#include "scan/scan.h"

#include <exception>
#include <map>
#include <new>
#include <system_error>
#include <optional>
#include <thread>
#include <vector>

#include "analysis/job.h"
#include "core/jobs.h"
#include "core/operations.h"
#include "catalog/sql.h"
#include "imaging/preview.h"
#include "library/availability.h"
#include "library/folders.h"
#include "library/records.h"
#include "library/refresh.h"
#include "scan/commands.h"
#include "scan/discovery.h"
#include "scan/receiver.h"
#include "core/scan_state.h"
#include "util/channel.h"
#include "util/processors.h"
#include "util/text.h"
#include "util/time.h"

namespace kavro::scan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoFolder = "Choose a photo folder before scanning";
// The state row of a scan that a fault stopped.
constexpr std::string_view kUnexpectedStop = "The scan stopped unexpectedly: {}";
// Reasons of a photo whose reading raised a fault rather than an error.
constexpr std::string_view kPreviewOutOfMemory = "Could not make a preview: not enough memory for this photo";
constexpr std::string_view kPreviewFault = "Could not make a preview: {}";

// Leaves the state row "failed" with `message`, so that it never claims a scan
// that is not running, and tells the interface. Failures here are ignored:
// the message is what matters to the caller.
// When the row cannot take the failure either (a full disk refuses every
// write), the application state keeps it until the row is written again, so
// that the interface still hears that the scan ended.
void record_failure(catalog::Database& db, const shell::AppHandle& app, const std::string& message) {
  const bool saved = core::fail_scan(db, message, util::timefmt::now_rfc3339()).ok();
  if (auto state = app ? app.state<core::AppState>() : nullptr) {
    std::lock_guard lock(state->unsaved_scan_failure->mutex);
    if (saved) state->unsaved_scan_failure->value.reset();
    else state->unsaved_scan_failure->value = message;
  }
  if (auto s = core::current_scan(db); s.ok()) core::emit_scan(app, *s);
}

Status fail_scan(core::CatalogConnection& connection, const shell::AppHandle& app, std::string message) {
  auto lock = connection.lock_catalog();
  record_failure(lock.db(), app, message);
  return fail(std::move(message));
}

// The pipeline: discovery and the workers on threads of their own, the
// receiver on this one. Returns only when every thread it started has ended;
// a thread's fault is raised again here.
Result<ScanReport> run_pipeline(const shell::AppHandle& app, std::shared_ptr<core::CatalogConnection> connection,
                                catalog::Database discovery_db, const fs::path& thumbnails_dir,
                                const std::vector<library::LibraryFolder>& folders,
                                const std::map<int64_t, std::string>& folder_roots,
                                const std::shared_ptr<std::atomic<bool>>& cancel, util::env::Env& env, int workers,
                                PreviewListing& previews) {
  util::Channel<PhotoTask> tasks(2 * static_cast<size_t>(workers));
  util::Channel<ScanEvent> events(4 * static_cast<size_t>(workers));
  tasks.add_sender();
  for (int i = 0; i <= workers; ++i) events.add_sender();

  std::vector<std::exception_ptr> faults(static_cast<size_t>(workers) + 1);
  std::vector<std::thread> threads;
  std::atomic<int> live_workers{workers};
  const std::atomic<bool>& stop = *cancel;

  auto finish = [&] {
    // Whatever happens to the receiver, both channels close so that every
    // thread still blocked on them ends.
    events.close();
    tasks.close();
    for (auto& t : threads) t.join();
  };

  try {
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([&, i] {
        try {
          while (auto task = tasks.receive()) {
            if (stop.load(std::memory_order_acquire)) break;
            auto outcome = process_photo(*task, stop, env);
            if (outcome && !events.send(event::Photo{std::move(*outcome)})) break;
          }
        } catch (...) {
          faults[static_cast<size_t>(i)] = std::current_exception();
        }
        // With no worker left nobody takes tasks: discovery's next send fails.
        if (live_workers.fetch_sub(1) == 1) tasks.close();
        events.sender_done();
      });
    }
    threads.emplace_back([&, db = std::move(discovery_db)]() mutable {
      try {
        discover_scan_work(tasks, events, stop, thumbnails_dir, folders, db, env, nullptr, &previews);
      } catch (...) {
        faults.back() = std::current_exception();
      }
      db = catalog::Database();  // closed as soon as discovery ends
      tasks.sender_done();
      events.sender_done();
    });
  } catch (...) {
    finish();
    throw;
  }

  Result<ScanReport> report = fail("");
  try {
    report = receive_scan_events(events, folder_roots, *connection, app, stop, env);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  for (auto& f : faults)
    if (f) std::rethrow_exception(f);
  return report;
}

// The last "scan-progress" of a run tells the interface that the run is
// over (the scan's own last record went out before the chain), sent just
// before the flag is let go, as every job's last record is.
void end_chain(const shell::AppHandle& app, const core::AppState& state) {
  state.scan_chain->store(false);
  auto lock = state.lock_catalog();
  if (auto s = core::current_scan(lock.db()); s.ok()) core::emit_scan(app, *s);
}

// The scan thread's run: the scan, then, when it ended without error, the
// analysis of what it brought in (details, faces, composition,
// descriptions), on the same thread and under the scan's busy claim, which
// the job launcher holds around it. The passes record their own failures.
void run_scan_chain(const shell::AppHandle& app, const std::shared_ptr<core::AppState>& state,
                    const std::shared_ptr<analysis::AnalysisJob>& job) {
  Status result = run_scan(app, state->catalog_connection, state->catalog_path, state->thumbnails_dir, state->cancel,
                           library::source_env(app));
  if (result.ok() && job) job->run();
  end_chain(app, *state);
}

// The ending of a run that a fault stopped: the scan's state row when it
// still says the scan runs, else the analysis chained after it, fails with
// its sentence; then the run's last record goes out.
std::string end_chain_after_fault(const shell::AppHandle& app, const std::shared_ptr<core::AppState>& state,
                                  const std::shared_ptr<analysis::AnalysisJob>& job, const std::string& detail) {
  const std::string stopped = util::text::with_detail(kUnexpectedStop, detail);
  std::optional<std::string> sentence;
  {
    auto lock = state->lock_catalog();
    if (auto s = core::current_scan(lock.db()); s.ok() && s->status == "scanning") {
      record_failure(lock.db(), app, stopped);
      sentence = stopped;
    }
  }
  if (!sentence && job) sentence = job->end_after_fault(detail);
  end_chain(app, *state);
  return sentence.value_or(stopped);
}

}  // namespace

Result<nlohmann::ordered_json> begin_library_index(const shell::AppHandle& app, AfterScan after) {
  auto state = core::app_state(app);
  KAVRO_ASSIGN_OR_RETURN(core::BusyClaim claim, core::claim_job(*state));

  core::ScanState started;
  {
    auto lock = state->lock_catalog();
    auto& db = lock.db();
    KAVRO_ASSIGN_OR_RETURN(bool any, library::library_has_folder(db));
    if (!any) return fail(std::string(kNoFolder));
    if (Status r = core::begin_scan(db, util::timefmt::now_rfc3339()); !r.ok())
      return util::text::fail_with("Could not start scan: {}", r.error());
    {
      std::lock_guard unsaved(state->unsaved_scan_failure->mutex);
      state->unsaved_scan_failure->value.reset();
    }
    auto s = core::current_scan(db);
    if (!s.ok()) {
      record_failure(db, app, s.error());
      return s.take_error();
    }
    started = std::move(*s);
  }

  // Marked before the thread starts, so that its first record and the answer
  // below both carry the mark.
  state->scan_chain->store(true);
  started.chain_running = true;
  std::shared_ptr<analysis::AnalysisJob> job;
  if (after == AfterScan::Analyse)
    job = std::make_shared<analysis::AnalysisJob>(analysis::AnalysisJob::from_state(app, *state));
  Status launched = core::jobs(app)->start(
      std::move(claim), "scan", [app, state, job] { run_scan_chain(app, state, job); },
      [app, state, job](const std::string& detail) { return end_chain_after_fault(app, state, job, detail); });
  if (!launched.ok()) {
    state->scan_chain->store(false);
    std::string message = util::text::with_detail("Could not start scan: {}", launched.error());
    auto lock = state->lock_catalog();
    record_failure(lock.db(), app, message);
    return fail(message);
  }
  return to_json(started);
}

Status run_scan(const shell::AppHandle& app, std::shared_ptr<core::CatalogConnection> connection,
                const fs::path& catalog_path, const fs::path& thumbnails_dir,
                std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<util::env::Env> env) {
  auto failed = [&](std::string message) { return fail_scan(*connection, app, std::move(message)); };

  std::vector<library::LibraryFolder> folders;
  {
    auto lock = connection->lock_catalog();
    auto list = library::library_folders_uncounted(lock.db());
    if (!list.ok()) {
      record_failure(lock.db(), app, list.error());
      return list.take_error();
    }
    folders = std::move(*list);
  }
  if (folders.empty()) return failed(std::string(kNoFolder));
  std::map<int64_t, std::string> folder_roots;
  for (const auto& f : folders) folder_roots[f.id] = f.path;

  {
    std::error_code ec;
    fs::create_directories(thumbnails_dir, ec);
    if (ec) return failed(util::text::with_detail("Could not create thumbnail directory: {}", ec.message()));
  }
  // Listed while the walk begins (a library of 100,000 photos has as many
  // previews to list); its failure fails the scan with its message.
  PreviewListing previews(thumbnails_dir);

  // Damage that discovery meets counts as the shared connection's would.
  std::shared_ptr<catalog::DamageWatch> damage;
  {
    auto lock = connection->lock_catalog();
    damage = lock.db().damage_watch();
  }
  auto discovery_db =
      catalog::Database::open(catalog_path.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, damage);
  if (!discovery_db.ok())
    return failed(util::text::with_detail("Could not read catalog for scan discovery: {}", discovery_db.error()));
  // (Without SQLite's own locking: only the discovery thread uses it.)
  sqlite3_busy_timeout(discovery_db->raw(), 5000);
  // Discovery reads the rows of one folder at a time, each page once: a small
  // page cache, whose memory is reused, costs a rescan less than one that
  // grows to hold the whole table.
  (void)discovery_db->exec("PRAGMA cache_size=-1024");
  // Its pages are read through a map of the file rather than one read call
  // each: a rescan of a large library otherwise spends a good share of its
  // time in those calls. Nothing is written through this connection.
  (void)discovery_db->exec("PRAGMA mmap_size=1073741824");

  {
    auto lock = connection->lock_catalog();
    auto& db = lock.db();
    auto step = [](Status r, std::string_view templ) -> Status {
      if (!r.ok()) return util::text::fail_with(templ, r.error());
      return {};
    };
    Status r = step(core::restart_scan_counts(db), "Could not initialize scan progress: {}");
    if (r.ok()) r = step(library::clear_scan_issues(db), "Could not reset scan issues: {}");
    if (!r.ok()) {
      record_failure(db, app, r.error());
      return r;
    }
    auto s = core::current_scan(db);
    if (!s.ok()) {
      record_failure(db, app, s.error());
      return s.take_error();
    }
    core::emit_scan(app, *s);
  }

  const int workers = scan_worker_count();
  std::optional<imaging::PreviewRun> preview_run(std::in_place);
  auto report = run_pipeline(app, connection, std::move(*discovery_db), thumbnails_dir, folders, folder_roots, cancel,
                             *env, workers, previews);
  preview_run.reset();
  if (!report.ok()) return failed(report.error());
  if (cancel->load(std::memory_order_acquire)) return failed(std::string(core::kStoppedMessage));

  std::string notes;
  for (const auto& n : scan_notes(*report)) notes += (notes.empty() ? "" : " ") + n;
  if (report->available == 0)
    return failed(util::text::with_detail(
        "No photo source could be opened. {} Reconnect the drive or check folder permissions.", notes));

  auto lock = connection->lock_catalog();
  auto& db = lock.db();
  {
    Status r = core::complete_scan(db, notes.empty() ? std::optional<std::string>() : notes,
                                   util::timefmt::now_rfc3339());
    if (!r.ok()) {
      std::string message = util::text::with_detail("Could not finish scan: {}", r.error());
      record_failure(db, app, message);
      return fail(message);
    }
  }
  auto s = core::current_scan(db);
  if (!s.ok()) {
    record_failure(db, app, s.error());
    return s.take_error();
  }
  core::emit_scan(app, *s);
  return {};
}

int scan_worker_count(unsigned processors) {
  if (processors == 0) return 2;
  return processors <= 2 ? 1 : 2;
}

int scan_worker_count() { return scan_worker_count(util::usable_processors().value_or(0)); }

namespace {

std::optional<PhotoOutcome> make_preview(const PhotoTask& task, const std::atomic<bool>& cancel) {
  auto cancelled = [&] { return cancel.load(std::memory_order_acquire); };
  if (!task.metadata) {
    return outcome::Failed{task.path, task.file_name, task.error.value_or("Could not prepare photo metadata"),
                           std::nullopt, task.folder_id, task.file_gone};
  }
  if (cancelled()) return std::nullopt;
  if (task.unchanged) return outcome::Unchanged{};

  const PhotoMetadata& m = *task.metadata;
  fs::path staging = m.preview_path;
  staging.replace_extension("tmp.jpg");
  std::optional<std::string> error;
  {
    // Decoding and writing in one pass lets a large JPEG decode at the size its
    // preview needs; the outcome and messages are those of decode_photo and
    // write_photo_preview.
    if (auto written = imaging::write_photo_preview_from_file(m.path, staging); !written.ok()) {
      error = written.error();
    } else if (cancelled()) {
      error = std::string(core::kStoppedMessage);
    } else {
      fs::path dir = m.preview_path.parent_path();
      auto fresh = photo_metadata(m.path, dir.empty() ? fs::path(".") : dir, m.folder_id);
      if (!fresh.ok()) {
        error = fresh.error();
      } else if (fresh->size_bytes != m.size_bytes || fresh->modified_at != m.modified_at) {
        error = "Photo changed while it was being scanned";
      } else {
        // rename() replaces an existing preview in one step, so the interface
        // never finds the photo without one.
        std::error_code ec;
        fs::rename(staging, m.preview_path, ec);
        if (ec) error = util::text::with_detail("Could not publish cached thumbnail: {}", ec.message());
      }
    }
  }
  std::error_code ignored;
  if (cancelled()) {
    fs::remove(staging, ignored);
    return std::nullopt;
  }
  if (!error) return outcome::Complete{m};
  fs::remove(staging, ignored);
  return outcome::Failed{util::text::path_text(m.path), m.file_name, *error, m, m.folder_id};
}

// A failure because the whole source went away (unplugged, unmounted,
// renamed) is none of the photo's: its row stays as it was.
std::optional<PhotoOutcome> unless_source_gone(std::optional<PhotoOutcome> outcome, const PhotoTask& task,
                                               util::env::Env& env) {
  if (!outcome || !std::holds_alternative<outcome::Failed>(*outcome) || task.source.empty()) return outcome;
  library::Availability word = task.source_identity
                                   ? library::probe_same_folder(task.source, *task.source_identity, env)
                                   : library::probe_folder(task.source, env);
  if (word == library::Availability::Available) {
    util::env::FileStatus st;
    if (entry_gone(env.status(util::text::path_from_text(task.path), st)))
      std::get<outcome::Failed>(*outcome).file_gone = true;
    return outcome;
  }
  return outcome::SourceGone{task.folder_id, word};
}

std::optional<PhotoOutcome> read_photo(const PhotoTask& task, const std::atomic<bool>& cancel) {
  // A fault while one photo is read (a decoder out of memory, a library that
  // throws) fails that photo alone; the scan goes on with the next.
  std::string reason;
  try {
    return make_preview(task, cancel);
  } catch (const std::bad_alloc&) {
    reason = std::string(kPreviewOutOfMemory);
  } catch (const std::exception& e) {
    reason = util::text::with_detail(kPreviewFault, e.what());
  } catch (...) {
    reason = util::text::with_detail(kPreviewFault, "unknown error");
  }
  if (task.metadata) {
    fs::path staging = task.metadata->preview_path;
    staging.replace_extension("tmp.jpg");
    std::error_code ignored;
    fs::remove(staging, ignored);
  }
  if (cancel.load(std::memory_order_acquire)) return std::nullopt;
  return outcome::Failed{task.path, task.file_name, std::move(reason), task.metadata, task.folder_id};
}

}  // namespace

std::optional<PhotoOutcome> process_photo(const PhotoTask& task, const std::atomic<bool>& cancel, util::env::Env& env) {
  return unless_source_gone(read_photo(task, cancel), task, env);
}

std::optional<PhotoOutcome> process_photo(const PhotoTask& task, const std::atomic<bool>& cancel) {
  return process_photo(task, cancel, *util::env::default_env());
}

}  // namespace kavro::scan
