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

void CatalogOpening::wait() {
  std::unique_lock lock(mutex);
  ended_cv.wait(lock, [this] { return ended; });
}

std::string damaged_catalog_message(const fs::path& data_dir) {
  return catalog::damaged_catalog_message(data_dir / "catalog.sqlite", data_dir / "backups");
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

// A full disk, whichever step met it, in the words of the start-up.
std::string told_at_start(const fs::path& data_dir, const std::string& message) {
  if (message.ends_with(catalog::kDiskFullText))
    return util::text::with_detail(
        "The disk that holds the catalog is full, so Kavro could not open it. Free some space on it, then choose "
        "Try again: {}",
        util::text::shown_path(util::text::path_text(data_dir)));
  return message;
}

// Opens the catalog, repairs what a previous run left running, sweeps the
// covers and registers the shared state; then starts what needs the catalog.
// On failure nothing is registered and the connection is closed.
Status open_library(const shell::AppHandle& app, const fs::path& data_dir, const describe::ModelTable& models,
                    std::shared_ptr<std::atomic<bool>> stop) {
  auto state = std::make_shared<core::AppState>();
  state->catalog_path = data_dir / "catalog.sqlite";
  state->thumbnails_dir = data_dir / "thumbnails";
  state->faces_dir = data_dir / "faces";
  state->custom_dir = data_dir / "custom";
  state->catalog_damage = std::make_shared<catalog::DamageWatch>();
  const fs::path backups = data_dir / "backups";
  auto& damage = state->catalog_damage;

  if (emptied_catalog(data_dir, state->catalog_path)) return fail(damaged_catalog_message(data_dir));
  auto told = [&](const Error& e) {
    return fail(damage->damaged() ? damaged_catalog_message(data_dir) : told_at_start(data_dir, e.message));
  };
  catalog::OpenOptions options;
  options.damage = damage;
  options.env = shell::env_of(app);
  options.stop = std::move(stop);
  auto opened = catalog::open_catalog(state->catalog_path, backups, module_migrations(), options);
  if (!opened.ok()) return told(opened.take_error());
  catalog::Database db = std::move(opened).value();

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
  // Registered first, so that it runs last: once every job and thread that
  // the closing ends has let go of the catalog.
  app.on_close([connection = state->catalog_connection] {
    auto lock = connection->lock_catalog();
    catalog::close_catalog(lock.db());
  });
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

  const std::string damaged = damaged_catalog_message(data_dir);
  damage->on_damage([app, data_dir] {
    app.emit(kCatalogDamagedEvent, nlohmann::ordered_json{{"message", damaged_catalog_message(data_dir)}});
  });
  app.on_close([damage] { damage->on_damage(nullptr); });  // the listener holds the application handle

  describe::init(app);
  updates::start_scheduler(app);
  return {};
}

// One attempt to open the catalog; a failure registers CatalogUnavailable.
void attempt(const shell::AppHandle& app, const fs::path& data_dir, const describe::ModelTable& models,
             std::shared_ptr<std::atomic<bool>> stop) {
  Status opened = open_library(app, data_dir, models, std::move(stop));
  if (!opened.ok()) {
    auto unavailable = std::make_shared<CatalogUnavailable>();
    unavailable->data_dir = data_dir;
    unavailable->models = models;
    unavailable->message = opened.error();
    app.manage(unavailable);
  }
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

  auto opening = std::make_shared<CatalogOpening>();
  app.manage(opening);
  auto run = [app, data_dir, models, opening] {
    attempt(app, data_dir, models, opening->stop);
    {
      std::lock_guard lock(opening->mutex);
      opening->ended = true;
    }
    opening->ended_cv.notify_all();
  };
  if (options.open_in_background) {
    try {
      opening->thread = std::thread(run);
      return {};
    } catch (const std::system_error&) {
      // Without a thread the catalog opens before the window does.
    }
  }
  run();
  return {};
}

namespace {

// The damaged catalog's sentence, when the catalog is open and damaged.
std::optional<std::string> damaged_now(const shell::AppHandle& app) {
  auto state = app.state<core::AppState>();
  if (!state || !state->catalog_damage || !state->catalog_damage->damaged()) return std::nullopt;
  return damaged_catalog_message(state->catalog_path.parent_path());
}

}  // namespace

void catalog_outcome(const shell::AppHandle& app, Result<nlohmann::ordered_json>& result) {
  if (result.ok()) return;
  if (auto damaged = damaged_now(app)) result = fail(*damaged);
}

Status catalog_ready(const shell::AppHandle& app, std::string_view command) {
  if (auto opening = app.state<CatalogOpening>()) opening->wait();
  if (auto damaged = damaged_now(app)) return fail(*damaged);
  auto unavailable = app.state<CatalogUnavailable>();
  if (!unavailable || unavailable->opened.load()) return {};
  std::lock_guard lock(unavailable->mutex);
  if (unavailable->opened.load()) return {};
  const bool first_read = command == "get_library_state" || command == "get_face_index_state";
  if (first_read && !unavailable->ending && !unavailable->told.emplace(command).second) {
    Status opened = open_library(app, unavailable->data_dir, unavailable->models, nullptr);
    if (opened.ok()) {
      unavailable->opened = true;
      return {};
    }
    unavailable->message = opened.error();
  }
  return fail(unavailable->message);
}

}  // namespace kavro::app

namespace kavro::app {

void shutdown(const shell::AppHandle& app) {
  if (auto opening = app.state<CatalogOpening>()) {
    opening->stop->store(true);
    opening->wait();
    if (opening->thread.joinable()) opening->thread.join();
  }
  // An attempt that runs for a page's read ends first; none starts after.
  if (auto unavailable = app.state<CatalogUnavailable>()) {
    std::lock_guard lock(unavailable->mutex);
    unavailable->ending = true;
  }
  // Also whatever the application state registers to end when the shell
  // closes: the jobs, then the catalog.
  if (auto jobs = core::jobs(app)) jobs->join_all();
  if (auto state = app.state<core::AppState>()) {
    auto lock = state->lock_catalog();
    catalog::close_catalog(lock.db());
  }
}

}  // namespace kavro::app
