#include "app/setup.h"

#include <system_error>

#include "albums/membership.h"
#include "analysis/job.h"
#include "app/migrations.h"
#include "core/jobs.h"
#include "core/state.h"
#include "catalog/open.h"
#include "covers/sweep.h"
#include "describe/model.h"
#include "describe/search.h"
#include "exporting/working_files.h"
#include "library/refresh.h"
#include "photo_search/engine.h"
#include "search/pages.h"
#include "updates/commands.h"
#include "updates/scheduler.h"
#include "updates/state.h"
#include "util/text.h"

namespace kavro::app {

namespace fs = std::filesystem;

namespace {

// Opens the catalog, repairs what a previous run left running, sweeps the
// covers and registers the shared state; then starts what needs the catalog.
// On failure nothing is registered and the connection is closed.
Status open_library(const shell::AppHandle& app, const fs::path& data_dir, const describe::ModelTable& models) {
  auto state = std::make_shared<core::AppState>();
  state->catalog_path = data_dir / "catalog.sqlite";
  state->thumbnails_dir = data_dir / "thumbnails";
  state->faces_dir = data_dir / "faces";
  state->custom_dir = data_dir / "custom";

  KAVRO_ASSIGN_OR_RETURN(catalog::Database db,
                         catalog::open_catalog(state->catalog_path, data_dir / "backups", module_migrations()));

  for (const char* sql : {
           "UPDATE scan_state SET status='failed',current_file=NULL,error='Scan interrupted. Run the scan "
           "again to retry.' WHERE status='scanning'",
           "UPDATE face_index_state SET status='failed',current_file=NULL,error='Face indexing interrupted. "
           "Resume to continue unfinished photos.' WHERE status='indexing'",
           "UPDATE folders SET availability='unknown'",
       }) {
    KAVRO_TRY(db.exec(sql));
  }

  (void)covers::sweep_covers(db, state->custom_dir);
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
  app.manage(std::make_shared<analysis::SettledAnalysis>());
  auto removal = std::make_shared<exporting::LeftoverRemoval>();
  app.manage(removal);
  if (leftovers.ok()) removal->start(state->catalog_connection, library::source_env(app), std::move(*leftovers));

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

Status catalog_ready(const shell::AppHandle& app, std::string_view command) {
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
