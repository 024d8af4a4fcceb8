#include "catalog/open.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "catalog/changes.h"
#include "catalog/schema.h"
#include "util/env.h"
#include "util/text.h"
#include "util/time.h"
#include "util/volumes.h"

namespace kavro::catalog {

namespace fs = std::filesystem;

namespace {

Error migration_failed(const std::string& detail) {
  return fail(util::text::with_detail("Database migration failed: {}", detail));
}

Status run_or(Database& db, std::string_view sql, std::string_view templ) {
  auto st = db.exec(sql);
  if (!st.ok()) return fail(util::text::with_detail(templ, st.error()));
  return {};
}

// Copies the whole main database into `target` with SQLite's online backup.
// A partial copy is removed through `env`.
Status online_backup(Database& src, const fs::path& target, util::env::Env& env) {
  sqlite3* dst = nullptr;
  int rc = sqlite3_open_v2(target.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = dst ? sqlite3_errmsg(dst) : sqlite3_errstr(rc);
    sqlite3_close_v2(dst);
    return fail(msg);
  }
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src.raw(), "main");
  if (!b) {
    std::string msg = sqlite3_errmsg(dst);
    sqlite3_close_v2(dst);
    (void)env.remove_file(target);
    return fail(msg);
  }
  rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) src.note_result(rc);
  if (rc != SQLITE_DONE) {
    std::string msg = sqlite3_errmsg(dst);
    if (msg == "not an error") msg = sqlite3_errstr(rc);
    sqlite3_close_v2(dst);
    (void)env.remove_file(target);  // a partial copy is no backup
    return fail(msg);
  }
  sqlite3_close_v2(dst);
  return {};
}

// A copy is made under this name beside its final one and renamed only once
// it is whole and on the disk, so that a copy cut short never counts among
// the backups kept.
constexpr std::string_view kPartialSuffix = ".partial";

bool is_backup_name(const std::string& name) {
  return util::text::is_valid_utf8(name) && util::text::starts_with(name, "catalog-v") &&
         util::text::ends_with(name, ".sqlite");
}

// Keeps the three newest catalog backups; unreadable entries sort last. The
// copies an earlier run left unfinished go too.
Status prune_backups(const fs::path& dir, util::env::Env& env) {
  std::vector<util::env::DirEntry> listed;
  if (auto ec = env.read_directory(dir, listed))
    return fail(util::text::with_detail("Could not list catalog backups: {}", ec.message()));
  struct Entry {
    fs::path path;
    std::optional<int64_t> mtime;
  };
  std::vector<Entry> entries;
  for (const auto& e : listed) {
    const fs::path path = dir / e.name;
    if (util::text::ends_with(e.name, kPartialSuffix) &&
        is_backup_name(e.name.substr(0, e.name.size() - kPartialSuffix.size()))) {
      (void)env.remove_file(path);
      continue;
    }
    if (!is_backup_name(e.name)) continue;
    util::env::FileStatus st;
    const bool known = !env.status(path, st) && st.modified_ns;
    entries.push_back({path, known ? st.modified_ns : std::nullopt});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime && b.mtime) return *a.mtime > *b.mtime;
    return a.mtime.has_value() && !b.mtime.has_value();
  });
  for (size_t i = 3; i < entries.size(); ++i) (void)env.remove_file(entries[i].path);  // one that stays is no failure
  return {};
}

Status backup_step(Database& db, const fs::path& backups_dir, util::env::Env& env) {
  auto version = query_int(db, "PRAGMA user_version");
  if (!version.ok()) return fail(util::text::with_detail("Could not back up the catalog: {}", version.error()));
  int64_t v = version->value_or(0);
  if (v > kSchemaVersion)
    return fail("This catalog was written by a newer version of Kavro. Update Kavro to open it.");
  auto has_folders = query_int(
      db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='folders')");
  if (!has_folders.ok())
    return fail(util::text::with_detail("Could not back up the catalog: {}", has_folders.error()));
  if (v == kSchemaVersion || has_folders->value_or(0) == 0) return {};

  if (auto ec = env.create_directories(backups_dir))
    return fail(util::text::with_detail("Could not create the backups folder: {}", ec.message()));
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  fs::path target = backups_dir / backup_name(v, util::timefmt::compact_stamp(now));
  fs::path partial = target;
  partial += kPartialSuffix;
  auto failed = [&](const std::string& detail) {
    return fail(util::text::with_detail("Could not back up the catalog: {}", detail));
  };
  if (auto st = online_backup(db, partial, env); !st.ok()) return failed(st.error());
  std::error_code ec = env.sync_file(partial);
  if (!ec) ec = env.rename_file(partial, target);
  if (ec) {
    (void)env.remove_file(partial);
    return failed(ec.message());
  }
  // The name itself on the disk too; a folder that cannot tell loses nothing
  // it had before.
  (void)env.sync_directory(backups_dir);
  return prune_backups(backups_dir, env);
}

Status migrate(Database& db, std::span<const ModuleMigration> modules) {
  KAVRO_TRY(run_or(db, "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL;", "Database setup failed: {}"));
  KAVRO_TRY(run_or(db, kBaseBlock, "Database migration failed: {}"));
  for (const ModuleMigration& module : modules) KAVRO_TRY(module(db));
  KAVRO_TRY(migrate_table_changes(db));
  KAVRO_TRY(run_or(db,
                   "INSERT OR IGNORE INTO settings(key,value) VALUES('catalog_revision','0');"
                   "PRAGMA user_version = 5;",
                   "Database migration failed: {}"));
  return {};
}

}  // namespace

std::string backup_name(int64_t version, const std::string& stamp) {
  return "catalog-v" + std::to_string(version) + "-" + stamp + ".sqlite";
}

Result<Database> open_catalog(const fs::path& catalog_path, const fs::path& backups_dir,
                              std::span<const ModuleMigration> modules, const OpenOptions& options) {
  auto db = Database::open(catalog_path.native(),
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           options.damage);
  if (!db.ok()) return fail(util::text::with_detail("Could not open the catalog: {}", db.error()));
  // What the open writes stays in the write-ahead log until the open is
  // over (and, when held, until the file was checked), so that a damaged
  // file found on the way keeps its bytes.
  (void)db->exec("PRAGMA wal_autocheckpoint=0");
  KAVRO_TRY(backup_step(*db, backups_dir, options.env ? *options.env : *util::env::default_env()));
  KAVRO_TRY(migrate(*db, modules));
  if (!options.hold_checkpoints) KAVRO_TRY(resume_checkpoints(*db));
  (void)db->exec("PRAGMA cache_size=" + std::to_string(kCatalogCacheSize));
  return std::move(db).value();
}

Status resume_checkpoints(Database& db) {
  return run_or(db, "PRAGMA wal_autocheckpoint=1000", "Database setup failed: {}");
}

Result<std::vector<std::string>> table_columns(Database& db, std::string_view table) {
  auto st = db.prepare_uncached("PRAGMA table_info(" + std::string(table) + ")");
  if (!st.ok()) return migration_failed(st.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return migration_failed(row.error());
    if (!*row) break;
    names.push_back(st->text(1));
  }
  return names;
}

Status add_missing_columns(Database& db, std::string_view table,
                           const std::vector<std::pair<std::string, std::string>>& columns, std::string_view failure) {
  KAVRO_ASSIGN_OR_RETURN(auto existing, table_columns(db, table));
  for (const auto& [name, def] : columns) {
    if (std::find(existing.begin(), existing.end(), name) != existing.end()) continue;
    auto st = db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + name + " " + def);
    if (!st.ok()) return fail(util::text::with_detail(failure, st.error()));
  }
  return {};
}

std::string volume_label(const fs::path& path, const std::vector<util::volumes::MountEntry>& mounts) {
  auto name = util::volumes::removable_volume_name(path, mounts);
  return name ? *name : std::string(kLocalVolumeLabel);
}

std::string volume_label(const fs::path& path) {
  return volume_label(path, util::volumes::parse_mountinfo(util::env::default_env()->mount_table()));
}

}  // namespace kavro::catalog
