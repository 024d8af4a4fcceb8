#include "library/clear.h"

#include <filesystem>
#include <system_error>

#include "core/operations.h"
#include "core/state.h"
#include "catalog/revision.h"
#include "library/commands.h"
#include "util/text.h"

namespace kavro::library {

namespace fs = std::filesystem;
using catalog::Database;
using catalog::Transaction;

namespace {

constexpr const char* kClearBatch =
    "DELETE FROM dismissed_merge_suggestions;"
    "DELETE FROM album_photos;"
    "DELETE FROM album_exclusions;"
    "DELETE FROM album_rule_history;"
    "DELETE FROM album_rule_refs;"
    "DELETE FROM albums;"
    "DELETE FROM photo_subjects;"
    "DELETE FROM photo_composition_overrides;"
    "DELETE FROM photo_keywords;"
    "DELETE FROM photo_metadata;"
    "DELETE FROM faces;"
    "DELETE FROM people;"
    "DELETE FROM photos;"
    "DELETE FROM folders;"
    "DELETE FROM scan_issues;"
    "UPDATE scan_state SET folder_id=NULL, status='idle', total=0, completed=0, failed=0, current_file=NULL, "
    "error=NULL, started_at=NULL, finished_at=NULL WHERE id=1;"
    "UPDATE face_index_state SET status='idle', total=0, completed=0, failed=0, current_file=NULL, error=NULL "
    "WHERE id=1;";

Error clear_failed(const std::string& detail) { return fail(util::text::with_detail("Could not clear catalog: {}", detail)); }

}  // namespace

Status clear_catalog_rows(Database& db) {
  Transaction tx(db);
  if (!tx.began().ok()) return clear_failed(tx.began().error());
  auto st = db.exec(kClearBatch);
  if (!st.ok()) return clear_failed(st.error());
  KAVRO_TRY(bump_revision(db));
  auto committed = tx.commit();
  if (!committed.ok()) return clear_failed(committed.error());
  return {};
}

Result<nlohmann::ordered_json> clear_catalog(const shell::AppHandle& app) {
  auto state = core::app_state(app);
  core::BusyClaim claim(state->busy);
  if (!claim.owns()) return fail(std::string(core::kBusyMessage));
  {
    auto lock = state->lock_catalog();
    KAVRO_TRY(clear_catalog_rows(lock.db()));
  }
  const std::pair<const fs::path*, const char*> folders[] = {
      {&state->thumbnails_dir, "Could not remove thumbnails: {}"},
      {&state->faces_dir, "Could not remove face crops: {}"},
      {&state->custom_dir, "Could not remove custom covers: {}"},
  };
  for (const auto& [dir, message] : folders) {
    std::error_code ec;
    bool exists = fs::exists(*dir, ec);
    if (!ec && exists) fs::remove_all(*dir, ec);
    if (ec) return fail(util::text::with_detail(message, ec.message()));
  }
  std::error_code ec;
  fs::create_directories(state->thumbnails_dir, ec);
  if (ec) return fail(util::text::with_detail("Could not recreate thumbnail directory: {}", ec.message()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace kavro::library
