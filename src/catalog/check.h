// The check of a catalog file's pages that runs beside the program after the
// catalog opened: SQLite's quick_check over the whole file, on a read-only
// connection of its own, so that neither the window nor the first pages wait
// for it. A file that fails it is marked damaged on the watch it shares with
// the program's connection, which from then on refuses every statement.
//
// Thread-safety: begin() runs on the opening thread; run() on the one thread
// that does the check; interrupt() from any thread, at any time before the
// check is destroyed.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::catalog {

class IntegrityCheck {
 public:
  // Opens the read-only connection to `catalog_path` and takes its snapshot
  // of the file now, so that the check reads the catalog as the open left it,
  // not what the program writes meanwhile. Damage met on the way is marked on
  // `damage`. Failure: SQLite's text (kDamagedText for a damaged file).
  static Result<std::unique_ptr<IntegrityCheck>> begin(const std::filesystem::path& catalog_path,
                                                      std::shared_ptr<DamageWatch> damage);

  // Checks every page. True when the file is sound; false when it is damaged
  // (then marked), and also when the check could not finish (interrupted, or
  // failed for another reason), which proves nothing either way.
  bool run();

  // Makes a running check end soon; a check not yet run ends at once.
  void interrupt();

  // Whether the last run ended because the file is damaged.
  bool found_damage() const { return found_damage_; }

 private:
  explicit IntegrityCheck(Database db) : db_(std::move(db)) {}
  Database db_;
  std::atomic<bool> stop_ = false;
  bool found_damage_ = false;
};

}  // namespace kavro::catalog
