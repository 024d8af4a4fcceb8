// Opening the catalog: judging the files before SQLite may touch them
// (catalog/files.h), checking the catalog before anything is written to it,
// refusing a newer file, backing up an older one, and bringing any catalog to
// the current schema with one idempotent sequence that runs on every start.
// The catalog's own tables come first, then each module's part of the schema,
// handed in by the caller (the catalog names no module), then the change
// counters over all of them. Also closing it, so that no log is left beside
// it, and the small column helpers the module migrations use.
//
// Nothing is written to the file, nor to a log beside it, before it passed
// SQLite's quick check: a damaged catalog is refused as it was found. A
// backup is made only of a catalog that passed it, and kept only when the
// copy passes it too.
//
// Thread-safety: open_catalog runs once at start-up, before any other
// connection exists; the helpers use the connection they are given.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "catalog/sql.h"
#include "util/env.h"
#include "util/result.h"
#include "util/volumes.h"

namespace kavro::catalog {

// The catalog connection's page cache, as PRAGMA cache_size takes it: 64 MB
// (negative: in KiB). Room for the pages that lists of many albums and pages
// of many photos revisit: with SQLite's default of 2 MB, every count and
// member test of a large library reads its pages from the file again (the
// cache grows only as it is used).
inline constexpr int kCatalogCacheSize = -65536;

// One module's part of the schema: creates or brings up to date the tables,
// columns, indexes and triggers the module owns, doing nothing where they are
// current. Failure: "Database migration failed: {}".
using ModuleMigration = Status (*)(Database& db);

// How open_catalog treats the file beyond the steps every open takes.
struct OpenOptions {
  // The damage watch the connection marks and obeys, to be shared with the
  // other connections to the file; a new one when null.
  std::shared_ptr<DamageWatch> damage;
  // What the backup step makes, writes, syncs, renames, lists and deletes
  // its files through; the real system when null.
  std::shared_ptr<util::env::Env> env;
  // Once set (from any thread), the check of the catalog ends soon and the
  // open fails; the program is ending.
  std::shared_ptr<std::atomic<bool>> stop;
};

// The number of frames in the log after which a commit folds it into the file.
inline constexpr int kCheckpointFrames = 1000;

// Opens (creating when missing), backs up when needed and migrates the catalog
// at `catalog_path`; backups go to `backups_dir`. The `modules` run in list
// order after the catalog's own tables (the application's list is
// app::module_migrations). On failure the connection is closed and the
// sentence says which step failed.
Result<Database> open_catalog(const std::filesystem::path& catalog_path, const std::filesystem::path& backups_dir,
                              std::span<const ModuleMigration> modules, const OpenOptions& options = {});

// Folds the log into the file and closes the connection, which (as the last
// one to the file) removes the log and its index. A damaged catalog keeps
// its bytes: nothing is folded in.
void close_catalog(Database& db);

// The sentence of a catalog found damaged: where its last good copies are,
// or that there is none yet.
std::string damaged_catalog_message(const std::filesystem::path& catalog_path,
                                    const std::filesystem::path& backups_dir);

// Column names of a fixed table, in table order.
// Failure: "Database migration failed: {}".
Result<std::vector<std::string>> table_columns(Database& db, std::string_view table);

// Adds each (name, definition) column the table lacks, in list order.
// Failure: table_columns' message, or `failure` with the catalog's text.
Status add_missing_columns(Database& db, std::string_view table,
                           const std::vector<std::pair<std::string, std::string>>& columns,
                           std::string_view failure = "Database migration failed: {}");

// The name of the removable or network volume a path lies on, as the current
// mount table shows it (a mount under /media, /run/media or /mnt, or a network
// file system), else judged from the path's first components
// (/media/USER/NAME, /run/media/USER/NAME, /mnt/NAME) so that a volume that is
// away keeps its name; else kLocalVolumeLabel.
std::string volume_label(const std::filesystem::path& path);

// The same against a mount table already read (util::volumes::parse_mountinfo).
std::string volume_label(const std::filesystem::path& path, const std::vector<util::volumes::MountEntry>& mounts);

// The backup file name for a catalog at `version` taken at `stamp`
// (util::timefmt::compact_stamp).
std::string backup_name(int64_t version, const std::string& stamp);

}  // namespace kavro::catalog
