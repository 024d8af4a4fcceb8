#include "app/setup.h"

#include <system_error>

#include "albums/membership.h"
#include "core/state.h"
#include "catalog/open.h"
#include "covers/sweep.h"
#include "describe/model.h"
#include "describe/search.h"
#include "photo_search/engine.h"
#include "updates/scheduler.h"
#include "updates/state.h"
#include "util/text.h"

namespace kavro::app {

namespace fs = std::filesystem;

Status setup(const shell::AppHandle& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data_dir, app.app_data_dir());
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(text::with_detail("Could not create the data folder: {}", ec.message()));

  auto state = std::make_shared<core::AppState>();
  state->catalog_path = data_dir / "catalog.sqlite";
  state->thumbnails_dir = data_dir / "thumbnails";
  state->faces_dir = data_dir / "faces";
  state->custom_dir = data_dir / "custom";
  fs::create_directories(state->thumbnails_dir, ec);
  if (ec) return fail(text::with_detail("Could not create the thumbnails folder: {}", ec.message()));

  KAVRO_ASSIGN_OR_RETURN(catalog::Database db, catalog::open_catalog(state->catalog_path, data_dir / "backups"));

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

  state->catalog_connection = std::make_shared<core::CatalogConnection>(std::move(db));
  app.manage(state);
  app.manage(std::make_shared<updates::UpdateState>());
  app.manage(std::make_shared<describe::DescribeModel>(describe::DescribeModel::create(data_dir)));
  app.manage(std::make_shared<photo_search::SearchEngine>());
  app.manage(std::make_shared<albums::MemberCache>());

  describe_search::init(app);
  updates::start_scheduler(app);
  return {};
}

}  // namespace kavro::app
