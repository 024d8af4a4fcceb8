/*
 * Empties the catalog in two stages, rows first and files second. clear_catalog claims the busy
 * flag, has clear_catalog_rows run the owners in one transaction under the catalog lock, then
 * removes the image folders. A failure among the rows returns before any file is touched; one
 * among the files comes after the commit, so the rows stay gone.
 */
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

Error clear_failed(const std::string& detail) { return fail(util::text::with_detail("Could not clear catalog: {}", detail)); }

}  // namespace

Status clear(Database& db) { return db.exec("DELETE FROM photos; DELETE FROM folders; DELETE FROM scan_issues;"); }

Status clear_catalog_rows(Database& db, std::span<const TableOwner> owners) {
  Transaction tx(db);
  if (!tx.began().ok()) return clear_failed(tx.began().error());
  for (auto owner = owners.rbegin(); owner != owners.rend(); ++owner) {
    // The clear function is optional; an owner that has none is passed over.
    if (!owner->clear) continue;
    if (auto st = owner->clear(db); !st.ok()) return clear_failed(st.error());
  }
  KAVRO_TRY(bump_revision(db));
  auto committed = tx.commit();
  if (!committed.ok()) return clear_failed(committed.error());
  return {};
}

Result<nlohmann::ordered_json> clear_catalog(const shell::AppHandle& app, std::span<const TableOwner> owners) {
  auto state = core::app_state(app);
  core::BusyClaim claim(state->busy);
  if (!claim.owns()) return fail(std::string(core::kBusyMessage));
  {
    auto lock = state->lock_catalog();
    KAVRO_TRY(clear_catalog_rows(lock.db(), owners));
  }
  const std::pair<const fs::path*, const char*> folders[] = {
      {&state->thumbnails_dir, "Could not remove thumbnails: {}"},
      {&state->faces_dir, "Could not remove face crops: {}"},
      {&state->custom_dir, "Could not remove custom covers: {}"},
  };
  for (const auto& [dir, message] : folders) {
    std::error_code ec;
    // A missing folder gives false with ec clear and is skipped. An error from either call ends
    // the command there, with the later folders untouched.
    bool exists = fs::exists(*dir, ec);
    if (!ec && exists) fs::remove_all(*dir, ec);
    if (ec) return fail(util::text::with_detail(message, ec.message()));
  }
  std::error_code ec;
  // Made again even when it was missing beforehand; the other two folders stay absent.
  fs::create_directories(state->thumbnails_dir, ec);
  if (ec) return fail(util::text::with_detail("Could not recreate thumbnail directory: {}", ec.message()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace kavro::library
