#include "app/setup.h"

#include <system_error>

#include "albums/membership.h"
#include "analysis/job.h"
#include "app/migrations.h"
#include "core/jobs.h"
#include "core/scan_state.h"
#include "core/state.h"
#include "catalog/open.h"
#include "covers/sweep.h"
#include "describe/model.h"
#include "describe/search.h"
#include "exporting/working_files.h"
#include "indexing/kept.h"
#include "indexing/records.h"
#include "library/records.h"
#include "library/refresh.h"
#include "photo_search/engine.h"
#include "search/pages.h"
#include "shell/env.h"
#include "updates/commands.h"
#include "updates/scheduler.h"
#include "updates/state.h"
#include "util/text.h"

namespace kavro::app {

namespace fs = std::filesystem;

void CatalogCheck::wait() {
  std::lock_guard lock(mutex);
  if (thread.joinable()) thread.join();
}

std::string damaged_catalog_message(const fs::path& backups_dir) {
  return util::text::with_detail(
      "The catalog is damaged, so Kavro stopped using it and left the file as it is. The last good copies of it "
      "are in the backups folder: {}",
      util::text::shown_path(util::text::path_text(backups_dir)));
}

namespace {

// Whether a folder holds anything at all (false when it cannot be read).
bool holds_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

// A catalog file of no bytes is what a new catalog starts from, unless an
// earlier catalog left its backups, previews, face crops or covers beside it:
// then the file lost what it held.
bool emptied_catalog(const fs::path& data_dir, const fs::path& catalog_path) {
  std::error_code ec;
  if (!fs::is_regular_file(catalog_path, ec) || fs::file_size(catalog_path, ec) != 0 || ec) return false;
  for (const char* beside : {"backups", "thumbnails", "faces", "custom"})
    if (holds_entries(data_dir / beside)) return true;
  return false;
}

// Starts the check of the catalog's pages on a thread of its own. A sound
// file gets its checkpoints back from the next holder of the catalog lock (the
// check never waits for that lock: the close waits for the check, and whoever
// closes may hold it); a damaged one was marked by the check.
void start_check(const shell::AppHandle& app, const std::shared_ptr<core::AppState>& state,
                 std::unique_ptr<catalog::IntegrityCheck> check) {
  auto running = std::make_shared<CatalogCheck>();
  running->check = std::move(check);
  app.manage(running);
  auto connection = state->catalog_connection;
  auto damage = state->catalog_damage;
  std::weak_ptr<CatalogCheck> weak = running;
  app.on_close([weak, damage] {
    if (auto r = weak.lock()) {
      if (r->check) r->check->interrupt();
      r->wait();
    }
    damage->on_damage(nullptr);  // the listener holds the application handle
  });
  std::lock_guard lock(running->mutex);
  try {
    running->thread = std::thread([check = running->check.get(), connection] {
      if (check->run()) connection->checkpoints_due.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // Without a thread the file is not checked; the catalog works as it did.
    connection->checkpoints_due.store(true, std::memory_order_release);
  }
}

// Opens the catalog, repairs what a previous run left running, sweeps the
// covers and registers the shared state; then starts what needs the catalog.
// On failure nothing is registered and the connection is closed.
Status open_library(const shell::AppHandle& app, const fs::path& data_dir, const describe::ModelTable& models) {
  auto state = std::make_shared<core::AppState>();
  state->catalog_path = data_dir / "catalog.sqlite";
  state->thumbnails_dir = data_dir / "thumbnails";
  state->faces_dir = data_dir / "faces";
  state->custom_dir = data_dir / "custom";
  state->catalog_damage = std::make_shared<catalog::DamageWatch>();
  const fs::path backups = data_dir / "backups";
  const std::string damaged = damaged_catalog_message(backups);
  auto& damage = state->catalog_damage;

  if (emptied_catalog(data_dir, state->catalog_path)) return fail(damaged);
  auto told = [&](const Error& e) { return fail(damage->damaged() ? damaged : e.message); };
  auto opened = catalog::open_catalog(state->catalog_path, backups, module_migrations(),
                                      {damage, true, shell::env_of(app)});
  if (!opened.ok()) return told(opened.take_error());
  catalog::Database db = std::move(opened).value();
  // The check reads the file as the open left it, before the repairs below.
  auto check = catalog::IntegrityCheck::begin(state->catalog_path, damage);
  if (!check.ok() && damage->damaged()) return fail(damaged);

  // What the last run left running ended with it; each owner says so in its
  // own record.
  for (Status (*end)(catalog::Database&) :
       {core::end_interrupted_scan, indexing::end_interrupted_index, library::forget_availability}) {
    if (auto st = end(db); !st.ok()) return told(st.take_error());
  }

  (void)covers::sweep_covers(db, state->custom_dir, *shell::env_of(app));
  // What an export killed in an earlier run left behind goes, on a thread of
  // its own: the folders it lies in may be slow or gone.
  auto leftovers = exporting::recorded(db);

  state->catalog_connection = std::make_shared<core::CatalogConnection>(std::move(db));
  app.manage(state);
  auto jobs = std::make_shared<core::Jobs>(state->cancel);
  app.manage(jobs);
  app.on_close([jobs] { jobs->join_all(); });
  app.manage(std::make_shared<updates::UpdateState>());
  app.manage(std::make_shared<describe::DescribeModel>(describe::DescribeModel::create(data_dir, models)));
  app.manage(std::make_shared<photo_search::SearchEngine>());
  app.manage(std::make_shared<albums::MemberCache>());
  app.manage(std::make_shared<search::KeptSearches>());
  app.manage(std::make_shared<indexing::KeptGroups>());
  app.manage(std::make_shared<analysis::SettledAnalysis>());
  auto removal = std::make_shared<exporting::LeftoverRemoval>();
  app.manage(removal);
  if (leftovers.ok()) removal->start(state->catalog_connection, library::source_env(app), std::move(*leftovers));

  damage->on_damage([app, damaged] { app.emit(kCatalogDamagedEvent, nlohmann::ordered_json{{"message", damaged}}); });
  if (check.ok()) {
    start_check(app, state, std::move(*check));
  } else {
    state->catalog_connection->checkpoints_due.store(true, std::memory_order_release);
  }

  describe::init(app);
  updates::start_scheduler(app);
  return {};
}

}  // namespace

Status setup(const shell::AppHandle& app, const SetupOptions& options) {
  updates::remove_replaced_programs(app);
  describe::ModelTable models = describe::built_in_model_table();
  if (options.test_model_source) {
    KAVRO_ASSIGN_OR_RETURN(models, describe::test_model_table(*options.test_model_source));
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path data_dir, app.app_data_dir());
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(util::text::with_detail("Could not create the data folder: {}", ec.message()));
  fs::create_directories(data_dir / "thumbnails", ec);
  if (ec) return fail(util::text::with_detail("Could not create the thumbnails folder: {}", ec.message()));

  Status opened = open_library(app, data_dir, models);
  if (!opened.ok()) {
    auto unavailable = std::make_shared<CatalogUnavailable>();
    unavailable->data_dir = data_dir;
    unavailable->models = std::move(models);
    unavailable->message = opened.error();
    app.manage(unavailable);
  }
  return {};
}

namespace {

// The damaged catalog's sentence, when the catalog is open and damaged.
std::optional<std::string> damaged_now(const shell::AppHandle& app) {
  auto state = app.state<core::AppState>();
  if (!state || !state->catalog_damage || !state->catalog_damage->damaged()) return std::nullopt;
  return damaged_catalog_message(state->catalog_path.parent_path() / "backups");
}

}  // namespace

void catalog_outcome(const shell::AppHandle& app, Result<nlohmann::ordered_json>& result) {
  if (result.ok()) return;
  if (auto damaged = damaged_now(app)) result = fail(*damaged);
}

Status catalog_ready(const shell::AppHandle& app, std::string_view command) {
  if (auto damaged = damaged_now(app)) return fail(*damaged);
  auto unavailable = app.state<CatalogUnavailable>();
  if (!unavailable || unavailable->opened.load()) return {};
  std::lock_guard lock(unavailable->mutex);
  if (unavailable->opened.load()) return {};
  if (command == "get_library_state" || command == "get_face_index_state") {
    Status opened = open_library(app, unavailable->data_dir, unavailable->models);
    if (opened.ok()) {
      unavailable->opened = true;
      return {};
    }
    unavailable->message = opened.error();
  }
  return fail(unavailable->message);
}

}  // namespace kavro::app
