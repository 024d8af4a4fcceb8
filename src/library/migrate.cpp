/*
 * Creates the library's tables, adds columns that older catalogs lack, then fills in two derived
 * values: each photo's relative path and each folder's volume label. The fills first read their
 * rows into a vector, let the statement go, and only then write. The column steps must run before
 * the fills that name those columns. No transaction is opened here, and the first error ends the
 * run, so whether earlier steps stay is up to the caller.
 */
#include "library/migrate.h"

#include <string>
#include <utility>
#include <vector>

#include "catalog/open.h"
#include "util/env.h"
#include "util/text.h"
#include "util/volumes.h"

namespace kavro::library {

using catalog::Database;

namespace {

Error migration_failed(const std::string& detail) {
  return fail(util::text::with_detail("Database migration failed: {}", detail));
}

// IF NOT EXISTS leaves a table that is already there untouched, so a column added here reaches
// older catalogs only through add_missing_columns in migrate. The cascades take effect only on a
// connection with foreign keys switched on.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  volume_label TEXT NOT NULL DEFAULT 'This computer',
  availability TEXT NOT NULL DEFAULT 'unknown',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS photos (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE,
  source_relative_path TEXT,
  file_name TEXT NOT NULL,
  size_bytes INTEGER,
  modified_at TEXT,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'processing', 'complete', 'failed')),
  failure_reason TEXT,
  thumbnail_path TEXT,
  thumbnail_version TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS scan_issues (
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  stage TEXT NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (folder_id, path, stage)
);
CREATE INDEX IF NOT EXISTS photos_folder_id ON photos(folder_id, id);
)sql";

// The photos that still lack their relative path, and only those: once the
// values are filled (and the scan writes them for every photo it finds), a
// start reads no photo row for the fill, however large the library.
constexpr const char* kMissingRelativeIndex =
    "CREATE INDEX IF NOT EXISTS photos_relative_missing ON photos(folder_id) WHERE source_relative_path IS NULL";

// Goes folder by folder, as a relative path depends on the folder's own path; a catalog with
// nothing missing costs one index lookup per folder.
Status fill_relative_paths(Database& db) {
  if (auto st = db.exec(kMissingRelativeIndex); !st.ok()) return migration_failed(st.error());
  std::vector<std::pair<int64_t, std::string>> folders;
  {
    auto st = db.prepare("SELECT id,path FROM folders");
    if (!st.ok()) return migration_failed(st.error());
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return migration_failed(row.error());
      if (!*row) break;
      folders.emplace_back(st->int64(0), st->text(1));
    }
  }
  for (const auto& [fid, fpath] : folders) {
    std::vector<std::pair<int64_t, std::string>> updates;
    {
      // INDEXED BY makes the prepare fail if that index cannot serve the query, where SQLite could
      // otherwise quietly read the whole table. The condition must keep IS NULL, since the index
      // holds only such rows.
      auto st = db.prepare(
          "SELECT id,path FROM photos INDEXED BY photos_relative_missing"
          " WHERE folder_id=?1 AND source_relative_path IS NULL");
      if (!st.ok()) return migration_failed(st.error());
      st->bind(1, fid);
      for (;;) {
        auto row = st->step();
        if (!row.ok()) return migration_failed(row.error());
        if (!*row) break;
        // With the folder /p, the photo /p/2024/a.jpg gets 2024/a.jpg. A photo for which
        // path_below gives nothing stays NULL and is tried again on the next start.
        if (auto rel = util::volumes::path_below(util::text::path_from_text(fpath),
                                                 util::text::path_from_text(st->text(1))))
          updates.emplace_back(st->int64(0), util::text::path_text(*rel));
      }
    }
    // Each update takes its row out of the partial index that the query above walks, so the writes
    // wait until that statement is closed.
    for (const auto& [pid, rel] : updates) {
      auto st = db.prepare("UPDATE photos SET source_relative_path=?1 WHERE id=?2");
      if (!st.ok()) return migration_failed(st.error());
      st->bind(1, rel).bind(2, pid);
      auto r = st->run();
      if (!r.ok()) return migration_failed(r.error());
    }
  }
  return {};
}

}  // namespace

Status migrate(Database& db) {
  if (auto st = db.exec(kTables); !st.ok()) return migration_failed(st.error());
  // Columns of catalogs older than the tables above.
  KAVRO_TRY(catalog::add_missing_columns(db, "photos", {{"thumbnail_version", "TEXT"}, {"source_relative_path", "TEXT"}}));
  KAVRO_TRY(fill_relative_paths(db));
  KAVRO_TRY(catalog::add_missing_columns(db, "folders",
                                         {{"volume_label", "TEXT NOT NULL DEFAULT 'This computer'"},
                                          {"availability", "TEXT NOT NULL DEFAULT 'unknown'"}}));
  return backfill_volume_labels(db);
}

Status backfill_volume_labels(Database& db) {
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    auto st = db.prepare("SELECT id, path FROM folders");
    if (!st.ok()) return migration_failed(st.error());
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return migration_failed(row.error());
      if (!*row) break;
      rows.emplace_back(st->int64(0), st->text(1));
    }
  }
  const auto mounts = util::volumes::parse_mountinfo(util::env::default_env()->mount_table());
  for (const auto& [id, path] : rows) {
    // The second condition skips a row whose label is already right, so a start with unchanged
    // mounts rewrites no folder.
    auto st = db.prepare("UPDATE folders SET volume_label=?1 WHERE id=?2 AND volume_label IS NOT ?1");
    if (!st.ok()) return migration_failed(st.error());
    st->bind(1, catalog::volume_label(util::text::path_from_text(path), mounts)).bind(2, id);
    auto r = st->run();
    if (!r.ok()) return migration_failed(r.error());
  }
  return {};
}

}  // namespace kavro::library
