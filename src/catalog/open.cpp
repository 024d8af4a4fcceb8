#include "catalog/open.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include "catalog/changes.h"
#include "catalog/files.h"
#include "catalog/schema.h"
#include "catalog/view.h"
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

// The system's text of a failed file operation, a full disk (or quota) in
// the words the catalog's own failures use.
std::string system_text(const std::error_code& ec) {
  if (ec.value() == ENOSPC || ec.value() == EDQUOT) return std::string(kDiskFullText);
  return ec.message();
}

bool is_backup_name(const std::string& name) {
  return util::text::is_valid_utf8(name) && util::text::starts_with(name, "catalog-v") &&
         util::text::ends_with(name, ".sqlite");
}

// Whether the file at `path` is a whole Kavro catalog: it passes the quick
// check, read through a view that makes no working file beside it.
bool sound_copy(const fs::path& path) {
  auto view = open_view(path);
  if (!view.ok()) return false;
  if (look_at(*view).kind != Look::Kind::kKavro) return false;
  auto st = view->prepare_uncached("PRAGMA quick_check(1)");
  if (!st.ok()) return false;
  auto row = st->step();
  return row.ok() && *row && st->text_view(0) == "ok";
}

// Keeps the three newest catalog backups that are sound copies; unreadable
// entries sort last. A backup that is no sound copy is never a reason to
// delete one that is: it neither counts among the three nor goes before
// three sound ones are kept. The copies an earlier run left unfinished go.
Status prune_backups(const fs::path& dir, const fs::path& fresh, util::env::Env& env) {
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
  size_t sound = 0;
  for (const auto& e : entries) {
    if (sound >= 3) (void)env.remove_file(e.path);  // one that stays is no failure
    else if (e.path == fresh || sound_copy(e.path)) ++sound;
  }
  return {};
}

Status backup_step(Database& db, const fs::path& backups_dir, util::env::Env& env) {
  auto version = query_int(db, "PRAGMA user_version");
  if (!version.ok()) return fail(util::text::with_detail("Could not read the catalog: {}", version.error()));
  int64_t v = version->value_or(0);
  if (v > kSchemaVersion)
    return fail("This catalog was written by a newer version of Kavro. Update Kavro to open it.");
  auto has_folders = query_int(
      db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='folders')");
  if (!has_folders.ok())
    return fail(util::text::with_detail("Could not read the catalog: {}", has_folders.error()));
  if (v == kSchemaVersion || has_folders->value_or(0) == 0) return {};

  if (auto ec = env.create_directories(backups_dir))
    return fail(util::text::with_detail("Could not create the backups folder: {}", system_text(ec)));
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  fs::path target = backups_dir / backup_name(v, util::timefmt::compact_stamp(now));
  fs::path partial = target;
  partial += kPartialSuffix;
  auto failed = [&](const std::string& detail) {
    return fail(util::text::with_detail("Could not back up the catalog: {}", detail));
  };
  if (auto st = online_backup(db, partial, env); !st.ok()) return failed(st.error());
  if (std::error_code ec = env.sync_file(partial)) {
    (void)env.remove_file(partial);
    return failed(system_text(ec));
  }
  // A copy that does not pass the check, as the disk holds it, is no backup.
  if (!sound_copy(partial)) {
    (void)env.remove_file(partial);
    return failed("the copy did not pass its check");
  }
  if (std::error_code ec = env.rename_file(partial, target)) {
    (void)env.remove_file(partial);
    return failed(system_text(ec));
  }
  // The name itself on the disk too; a folder that cannot tell loses nothing
  // it had before.
  (void)env.sync_directory(backups_dir);
  return prune_backups(backups_dir, target, env);
}

// The tables every catalog of the current version holds: one that lacks any
// of them lost it, which is damage, not a first start of that table.
constexpr const char* kCurrentTables[] = {
    "settings",         "folders",          "photos",
    "people",           "faces",            "scan_state",
    "scan_issues",      "albums",           "album_photos",
    "album_exclusions", "album_rule_history", "album_rule_refs",
    "face_index_state", "dismissed_merge_suggestions", "photo_metadata",
    "photo_keywords",   "photo_subjects",   "photo_composition_overrides",
    "photo_descriptions",
};

// Before SQLite opens the file (and makes its working files beside it): the
// catalog as it will open, the file with its log, passes SQLite's quick check
// of every page, and is Kavro's catalog of a version this program knows,
// whole. It is read through a view, which writes nothing anywhere. A damaged
// file is marked on `damage`.
Status check_catalog(const fs::path& catalog_path, const std::shared_ptr<DamageWatch>& damage,
                     const OpenOptions& options) {
  fs::path wal = catalog_path;
  wal += "-wal";
  auto log = std::make_shared<LogFile>(read_log(wal));
  auto view = open_view(catalog_path, log, damage);
  if (!view.ok()) return fail(util::text::with_detail("Could not read the catalog: {}", view.error()));
  auto damaged = [&]() {
    damage->mark();
    return fail(util::text::with_detail("Could not open the catalog: {}", kDamagedText));
  };
  const Look look = look_at(*view);
  if (look.kind == Look::Kind::kUnreadable)
    return damage->damaged() ? damaged() : fail(util::text::with_detail("Could not read the catalog: {}", look.error));
  if (look.kind == Look::Kind::kForeign) return fail(foreign_catalog_message(catalog_path, look));
  if (look.version > kSchemaVersion)
    return fail("This catalog was written by a newer version of Kavro. Update Kavro to open it.");
  if (look.kind == Look::Kind::kKavro && look.version == kSchemaVersion) {
    for (const char* table : kCurrentTables)
      if (std::find(look.tables.begin(), look.tables.end(), table) == look.tables.end()) return damaged();
  }
  if (options.stop) {
    sqlite3_progress_handler(
        view->raw(), 1000, [](void* stop) { return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0; },
        options.stop.get());
  }
  auto st = view->prepare_uncached("PRAGMA quick_check(1)");
  if (!st.ok()) return damage->damaged() ? damaged() : fail(util::text::with_detail("Could not read the catalog: {}", st.error()));
  auto row = st->step();
  if (!row.ok()) {
    if (damage->damaged()) return damaged();
    return fail(util::text::with_detail("Could not read the catalog: {}", row.error()));
  }
  if (!*row || st->text_view(0) != "ok") return damaged();
  return {};
}

// Begins this run's stretch of the log (see catalog/files.h): the log that
// the file brought, if any, is folded in whole first; then a new mark is
// folded into the file itself, so that no copy of the catalog from another
// time holds the file's token; then the run's stretch of log begins with a
// mark of its own, based on it. Then every commit that leaves
// kCheckpointFrames or more in the log folds it in, and marks the next
// stretch once it was folded in whole.
Status begin_log(Database& db) {
  auto fold = [&]() {
    int log = -1, done = -1;
    int rc = sqlite3_wal_checkpoint_v2(db.raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
    db.note_result(rc);
    return rc == SQLITE_OK && log == done;
  };
  for (int stretch = 0; stretch < 2 && fold(); ++stretch) {
    if (auto st = write_mark(db.raw()); !st.ok())
      return fail(util::text::with_detail("Could not start the catalog's log: {}", st.error()));
  }
  db.on_commit([damage = db.damage_watch(), folding = false](sqlite3* raw, int frames) mutable {
    if (folding || frames < kCheckpointFrames || damage->damaged()) return;
    folding = true;
    int log = -1, done = -1;
    if (sqlite3_wal_checkpoint_v2(raw, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &done) == SQLITE_OK && log > 0 &&
        log == done)
      (void)write_mark(raw);
    folding = false;
  });
  return {};
}

Status migrate(Database& db, std::span<const ModuleMigration> modules) {
  KAVRO_TRY(run_or(db, kBaseBlock, "Database migration failed: {}"));
  for (const ModuleMigration& module : modules) KAVRO_TRY(module(db));
  KAVRO_TRY(migrate_table_changes(db));
  KAVRO_TRY(run_or(db,
                   "INSERT OR IGNORE INTO settings(key,value) VALUES('catalog_revision','0');"
                   "PRAGMA user_version = 5;"
                   "PRAGMA application_id = " + std::to_string(kApplicationId) + ";",
                   "Database migration failed: {}"));
  return {};
}

}  // namespace

std::string backup_name(int64_t version, const std::string& stamp) {
  return "catalog-v" + std::to_string(version) + "-" + stamp + ".sqlite";
}

Result<Database> open_catalog(const fs::path& catalog_place, const fs::path& backups_dir,
                              std::span<const ModuleMigration> modules, const OpenOptions& options) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path catalog_path, catalog_file(catalog_place));
  KAVRO_TRY(prepare_catalog_files(catalog_path));
  auto damage = options.damage ? options.damage : std::make_shared<DamageWatch>();
  KAVRO_TRY(check_catalog(catalog_path, damage, options));
  const fs::path wal = catalog_path.native() + "-wal", shm = catalog_path.native() + "-shm";
  std::error_code ec;
  const bool had_wal = fs::exists(fs::symlink_status(wal, ec)), had_shm = fs::exists(fs::symlink_status(shm, ec));
  auto db = Database::open(catalog_path.native(),
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, damage);
  auto opened = [&]() -> Status {
    if (!db.ok()) return fail(util::text::with_detail("Could not open the catalog: {}", db.error()));
    // The log is folded in by begin_log's commit hook, not after each commit.
    sqlite3_wal_autocheckpoint(db->raw(), 0);
    sqlite3_busy_timeout(db->raw(), 5000);
    KAVRO_TRY(backup_step(*db, backups_dir, options.env ? *options.env : *util::env::default_env()));
    KAVRO_TRY(run_or(*db, "PRAGMA journal_mode = WAL;", "Database setup failed: {}"));
    KAVRO_TRY(begin_log(*db));
    return migrate(*db, modules);
  }();
  if (!opened.ok()) {
    // SQLite removes the working files it made only when it could fold the
    // log in as it closed; those of this attempt that hold nothing go too
    // (the log's index never holds what its log does not).
    if (db.ok()) db->close();
    if (!had_wal && fs::is_regular_file(fs::symlink_status(wal, ec)) && fs::file_size(wal, ec) == 0 && !ec)
      fs::remove(wal, ec);
    if (!had_shm && !fs::exists(fs::symlink_status(wal, ec)) && fs::is_regular_file(fs::symlink_status(shm, ec)))
      fs::remove(shm, ec);
    return opened.take_error();
  }
  (void)db->exec("PRAGMA cache_size=" + std::to_string(kCatalogCacheSize));
  return std::move(db).value();
}

void close_catalog(Database& db) {
  if (!db.is_open()) return;
  if (!db.damage_watch()->damaged()) {
    int log = -1, done = -1;
    db.note_result(sqlite3_wal_checkpoint_v2(db.raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &done));
  }
  db.close();
}

namespace {

// Whether a file may be a whole copy of a catalog, as its header tells
// without SQLite (the sentence below is made for every command refused): a
// database whose size is the page count its header gives, a count the header
// vouches for (its change counter matches the one the count was written
// with). A copy cut short, emptied or overwritten is none.
bool whole_by_header(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return false;
  const uint32_t page_size = database_page_size(path);
  std::string header(100, '\0');
  {
    std::ifstream in(path, std::ios::binary);
    if (page_size == 0 || !in.read(header.data(), 100)) return false;
  }
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(header[at])) << 24) | (uint32_t(uint8_t(header[at + 1])) << 16) |
           (uint32_t(uint8_t(header[at + 2])) << 8) | uint32_t(uint8_t(header[at + 3]));
  };
  const uint32_t pages = be32(28);
  return pages > 0 && be32(24) == be32(92) && size == uintmax_t(pages) * page_size;
}

}  // namespace

std::string damaged_catalog_message(const fs::path& catalog_path, const fs::path& backups_dir) {
  std::error_code ec;
  bool copies = false;
  for (fs::directory_iterator it(backups_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_backup_name(it->path().filename().native()) && whole_by_header(it->path())) copies = true;
  if (copies)
    return util::text::with_detail(
        "The catalog is damaged, so Kavro stopped using it and left the file as it is. The last good copies of it "
        "are in the backups folder: {}",
        util::text::shown_path(util::text::path_text(backups_dir)));
  return util::text::with_detail(
      "The catalog is damaged, so Kavro stopped using it and left the file as it is. There is no copy of it yet; to "
      "start a new catalog, move the file out of the data folder: {}",
      util::text::shown_path(util::text::path_text(catalog_path)));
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
