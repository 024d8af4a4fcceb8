#include "catalog/check.h"

#include <utility>

namespace kavro::catalog {

Result<std::unique_ptr<IntegrityCheck>> IntegrityCheck::begin(const std::filesystem::path& catalog_path,
                                                              std::shared_ptr<DamageWatch> damage) {
  KAVRO_ASSIGN_OR_RETURN(Database db, Database::open(catalog_path.native(),
                                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, std::move(damage)));
  sqlite3_busy_timeout(db.raw(), 5000);
  // A read of the schema inside the transaction fixes the snapshot.
  KAVRO_TRY(db.exec("BEGIN DEFERRED; SELECT COUNT(*) FROM sqlite_schema;"));
  return std::unique_ptr<IntegrityCheck>(new IntegrityCheck(std::move(db)));
}

bool IntegrityCheck::run() {
  found_damage_ = false;
  if (stop_.load(std::memory_order_acquire)) return false;
  // quick_check answers one row "ok" for a sound file, else a row for each
  // fault it found (at most the number asked for).
  auto st = db_.prepare_uncached("PRAGMA quick_check(1)");
  bool sound = false;
  if (st.ok()) {
    auto row = st->step();
    if (row.ok() && *row) {
      sound = st->text_view(0) == "ok";
      if (!sound) found_damage_ = true;
    }
  }
  if (found_damage_) db_.damage_watch()->mark();
  else if (db_.damage_watch()->damaged()) found_damage_ = !stop_.load(std::memory_order_acquire);
  (void)db_.exec("COMMIT");
  return sound && !found_damage_;
}

void IntegrityCheck::interrupt() {
  stop_.store(true, std::memory_order_release);
  if (db_.raw() != nullptr) sqlite3_interrupt(db_.raw());
}

}  // namespace kavro::catalog
