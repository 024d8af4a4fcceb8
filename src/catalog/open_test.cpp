/*
 * Runs the catalog's opening against real SQLite files in temporary folders and checks both what
 * it returns and what it leaves on disk. Fixtures write a version 3 catalog or a damaged file
 * straight to disk, the opening then runs over it, and a raw connection or a byte comparison shows
 * the outcome. Three orders of steps in the opening carry most of the expectations: the check
 * comes before the backup, the backup before the migration, and the new copy is whole and renamed
 * before older ones are pruned. Steps that a real disk rarely fails are made to fail through a
 * fake environment handed in with the options. The last test is apart from these and covers only
 * the volume names derived from paths.
 */
#include "catalog/open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <fstream>
#include <set>
#include <thread>

#include "catalog/schema.h"
#include "support/catalog_file.h"
#include "support/catalog_fixture.h"
#include "support/fake_env.h"
#include "support/folder_state.h"
#include "support/temp_dir.h"

namespace kavro::catalog {
namespace {

namespace fs = std::filesystem;
using testing::rows;
using testing::scalar;
using testing::TempDir;

// Goes straight to SQLite, past open_catalog, so no check, mark, backup or migration runs and a
// test can build or inspect a file without the opening changing it. It uses EXPECT because ASSERT
// returns without a value and so cannot stand in a function that returns one.
Database open_raw(const fs::path& p) {
  auto db = Database::open(p.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

// Everything a reopen could change: the schema and every row of every table
// but the mark, which every open writes anew (see catalog/files.h).
std::string snapshot(const fs::path& p) {
  // A raw connection, since going through open_catalog would write new marks and could migrate the
  // very content being recorded.
  Database db = open_raw(p);
  std::string out;
  // The fixed order makes two snapshots comparable as plain strings. The SQL text is part of it,
  // so a reopen that rebuilt a table, index or trigger with another definition would show.
  for (auto& r : rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
    for (auto& c : r) out += c + "|";
    out += "\n";
  }
  for (auto& t : rows(db, "SELECT name FROM sqlite_master WHERE type='table' AND name<>'catalog_mark' ORDER BY name")) {
    for (auto& r : rows(db, "SELECT * FROM \"" + t[0] + "\"")) {
      out += t[0] + ":";
      for (auto& c : r) out += c + "|";
      out += "\n";
    }
  }
  // The version lies in the file's header and in no table, so the rows above cannot show a change
  // of it.
  out += "version=" + scalar(db, "PRAGMA user_version");
  return out;
}

// An old catalog as an earlier build wrote it: version 3, folders without
// labels or availability, photos without the relative path.
void make_v3_catalog(const fs::path& p) {
  // The file gets no application id, so it has to be recognised as Kavro's by its tables. Photo 2
  // is the trap for deriving relative paths: its path begins with the text of folder 1's path, but
  // "/media/me/Archived" is a sibling and not inside "/media/me/Archive". An ASSERT that fails
  // here leaves only this function; the calling test goes on.
  Database db = open_raw(p);
  ASSERT_TRUE(db.exec(R"sql(
    CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
    CREATE TABLE folders (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL);
    CREATE TABLE photos (id INTEGER PRIMARY KEY, folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
      path TEXT NOT NULL UNIQUE, file_name TEXT NOT NULL, size_bytes INTEGER, modified_at TEXT,
      status TEXT NOT NULL DEFAULT 'pending', failure_reason TEXT, thumbnail_path TEXT,
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE TABLE scan_state (id INTEGER PRIMARY KEY CHECK (id = 1), folder_id INTEGER, status TEXT NOT NULL DEFAULT 'idle',
      total INTEGER NOT NULL DEFAULT 0, completed INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0,
      current_file TEXT, error TEXT, started_at TEXT, finished_at TEXT);
    INSERT INTO scan_state (id, status) VALUES (1, 'complete');
    CREATE TABLE face_index_state (id INTEGER PRIMARY KEY CHECK(id=1), status TEXT NOT NULL DEFAULT 'idle',
      total INTEGER NOT NULL DEFAULT 0, completed INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0,
      current_file TEXT, error TEXT);
    INSERT INTO face_index_state (id) VALUES (1);
    INSERT INTO folders VALUES (1, '/media/me/Archive', '2024-01-01T00:00:00+00:00');
    INSERT INTO folders VALUES (2, '/home/me/Pictures', '2024-01-01T00:00:00+00:00');
    INSERT INTO photos (id, folder_id, path, file_name, created_at, updated_at) VALUES
      (1, 1, '/media/me/Archive/2019/beach/a.jpg', 'a.jpg', 'x', 'x'),
      (2, 1, '/media/me/Archived/b.jpg', 'b.jpg', 'x', 'x'),
      (3, 2, '/home/me/Pictures/c.jpg', 'c.jpg', 'x', 'x');
    PRAGMA user_version = 3;
  )sql").ok());
}

TEST(OpenCatalog, NewFileGetsFullSchemaAndNoBackup) {
  TempDir t;
  auto db = testing::open_catalog(t / "catalog.sqlite", t / "backups");
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), "5");
  EXPECT_EQ(scalar(*db, "SELECT value FROM settings WHERE key='catalog_revision'"), "0");
  EXPECT_EQ(scalar(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), "1");
  // backup_step returns before it creates the folder when the file has no folders table, so a
  // first start leaves no empty backups folder behind.
  EXPECT_FALSE(fs::exists(t / "backups"));
  // The same names as kCurrentTables in open.cpp. check_catalog refuses a file of the current
  // version that lacks one of them as damaged, so a table missing after the first start would make
  // the second start fail.
  for (const char* table :
       {"settings", "folders", "photos", "people", "faces", "scan_state", "scan_issues", "albums", "album_photos",
        "album_exclusions", "album_rule_history", "album_rule_refs", "face_index_state",
        "dismissed_merge_suggestions", "photo_metadata", "photo_keywords", "photo_subjects",
        "photo_composition_overrides", "photo_descriptions"}) {
    EXPECT_EQ(scalar(*db, std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='") + table +
                              "'"),
              "1")
        << table;
  }
  for (const char* trigger : {"rules_lose_person", "rules_lose_collection", "rules_lose_folder"})
    EXPECT_EQ(scalar(*db, std::string("SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name='") +
                              trigger + "'"),
              "1");
  // The two state tables start out with their single row in place, so code that updates the row
  // has one to find.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM scan_state"), "1");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM face_index_state"), "1");
  EXPECT_EQ(scalar(*db, "SELECT value FROM settings WHERE key='clear_rule_version'"), "2");
}

// Guards the promise that the whole migration sequence, which runs on every start, does nothing
// where the schema is current.
TEST(OpenCatalog, ReopeningACurrentCatalogChangesNothing) {
  TempDir t;
  {
    // The block ends the first connection before the snapshot is taken, so the reopen below starts
    // from a closed catalog.
    auto db = testing::open_catalog(t / "catalog.sqlite", t / "backups");
    ASSERT_TRUE(db.ok());
    // The photo already has its relative path, because the opening fills in a missing one and the
    // snapshots would then differ for a good reason.
    ASSERT_TRUE(db->exec("INSERT INTO folders (path, volume_label, created_at) VALUES ('/mnt/share', 'share', 't');"
                         "INSERT INTO photos (folder_id, path, source_relative_path, file_name, created_at, updated_at)"
                         " VALUES (1, '/mnt/share/a.jpg', 'a.jpg', 'a.jpg', 't', 't');"
                         "INSERT INTO people (name, created_at, updated_at) VALUES ('Ada', 't', 't');")
                    .ok());
  }
  std::string before = snapshot(t / "catalog.sqlite");
  std::string mark;
  {
    Database raw = open_raw(t / "catalog.sqlite");
    mark = scalar(raw, "SELECT mark FROM catalog_mark");
  }
  // The result is a temporary, so its connection is gone by the end of this statement and the file
  // can be read again below.
  ASSERT_TRUE(testing::open_catalog(t / "catalog.sqlite", t / "backups").ok());
  EXPECT_EQ(snapshot(t / "catalog.sqlite"), before);
  EXPECT_FALSE(fs::exists(t / "backups"));
  // The open's one write: new marks (the file's, then its log's, based on
  // it), neither of them the mark before.
  Database raw = open_raw(t / "catalog.sqlite");
  // If the mark before was A, begin_log writes (B, based on A) and folds it into the file, then
  // writes (C, based on B) into the new log. The raw connection reads the file with its log and so
  // sees C and B. With only one of the two stretches the base would still be A, and the comparison
  // of base with the earlier mark would fail.
  const std::string now = scalar(raw, "SELECT mark FROM catalog_mark");
  const std::string base = scalar(raw, "SELECT base FROM catalog_mark");
  EXPECT_EQ(now.size(), 32u);
  EXPECT_NE(now, mark);
  EXPECT_NE(base, mark);
  EXPECT_NE(base, now);
}

TEST(OpenCatalog, OldCatalogIsBackedUpThenMigrated) {
  TempDir t;
  make_v3_catalog(t / "catalog.sqlite");
  // Five older backups and two files that only look similar.
  fs::create_directories(t / "backups");
  auto now = fs::file_time_type::clock::now();
  // Names and ages run in opposite directions: i = 0 is one day old and i = 4 five days old,
  // though its name sorts last. Pruning by name instead of by modification time would keep the
  // wrong files. They are real version 3 catalogs because pruning counts only copies that pass
  // sound_copy.
  for (int i = 0; i < 5; ++i) {
    auto p = t / "backups" / ("catalog-v2-2020010" + std::to_string(i) + "T000000.000Z.sqlite");
    make_v3_catalog(p);
    fs::last_write_time(p, now - std::chrono::hours(24 * (i + 1)));
  }
  // Neither name passes is_backup_name: the first lacks the "catalog-v" start, the second has it
  // but does not end in ".sqlite". Pruning has to leave both where they are.
  testing::write_file(t / "backups" / "notes.txt", "keep");
  testing::write_file(t / "backups" / "catalog-v3.db", "keep");

  auto db = testing::open_catalog(t / "catalog.sqlite", t / "backups");
  ASSERT_TRUE(db.ok()) << db.error();

  std::vector<std::string> backups;
  for (auto& e : fs::directory_iterator(t / "backups")) backups.push_back(e.path().filename());
  std::sort(backups.begin(), backups.end());
  ASSERT_EQ(backups.size(), 5u);  // three kept backups and the two other files
  EXPECT_TRUE(std::count(backups.begin(), backups.end(), "notes.txt"));
  EXPECT_TRUE(std::count(backups.begin(), backups.end(), "catalog-v3.db"));
  // The new copy carries the version the file had before the migration, read by backup_step, so it
  // is "catalog-v3-" and not v5. It is the newest and counts first; the v2 copies aged one and two
  // days fill the other two places, and the three older ones go.
  auto fresh = std::find_if(backups.begin(), backups.end(),
                            [](const std::string& n) { return n.rfind("catalog-v3-", 0) == 0; });
  ASSERT_NE(fresh, backups.end());
  EXPECT_TRUE(std::count(backups.begin(), backups.end(), "catalog-v2-20200100T000000.000Z.sqlite"));
  EXPECT_TRUE(std::count(backups.begin(), backups.end(), "catalog-v2-20200101T000000.000Z.sqlite"));

  // The backup is a complete copy of the old catalog.
  Database copy = open_raw(t / "backups" / *fresh);
  EXPECT_EQ(scalar(copy, "PRAGMA user_version"), "3");
  EXPECT_EQ(scalar(copy, "SELECT count(*) FROM photos"), "3");

  // The migrated catalog.
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), "5");
  // The path of a photo below its folder's path, without the separator:
  // "/media/me/Archive/2019/beach/a.jpg" in folder "/media/me/Archive" becomes "2019/beach/a.jpg".
  auto rel = rows(*db, "SELECT id, source_relative_path FROM photos ORDER BY id");
  EXPECT_EQ(rel[0][1], "2019/beach/a.jpg");
  EXPECT_EQ(rel[1][1], "NULL");  // a sibling folder whose name only starts alike
  EXPECT_EQ(rel[2][1], "c.jpg");
  auto labels = rows(*db, "SELECT volume_label, availability FROM folders ORDER BY id");
  // The label comes from the path's own components, so the volume need not be mounted on the
  // machine that runs the test.
  EXPECT_EQ(labels[0][0], "Archive");
  EXPECT_EQ(labels[1][0], std::string(kLocalVolumeLabel));
  EXPECT_EQ(labels[0][1], "unknown");
  EXPECT_EQ(scalar(*db, "SELECT detector_size FROM face_index_state"), "640");
  // The two columns are joined into one string: the stage "idle" followed by 1 for total_known.
  EXPECT_EQ(scalar(*db, "SELECT stage || total_known FROM scan_state"), "idle1");
  EXPECT_EQ(scalar(*db, "SELECT face_status FROM photos WHERE id=1"), "pending");
  EXPECT_EQ(scalar(*db, "SELECT capture_key FROM photos WHERE id=1"), "~");
}

// A current catalog whose rows lost the relative path (a scan of an earlier
// build, a folder moved by hand) gets it back on the next start, and only the
// photos outside their folder keep none, start after start.
TEST(OpenCatalog, PhotosWithoutTheirRelativePathGetItOnTheNextStart) {
  TempDir t;
  {
    auto db = testing::open_catalog(t / "catalog.sqlite", t / "backups");
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->exec("INSERT INTO folders (id, path, created_at) VALUES (1, '/home/me/Pictures', 't'),"
                         " (2, '/media/me/Disk', 't');"
                         "INSERT INTO photos (id, folder_id, path, source_relative_path, file_name, created_at,"
                         " updated_at) VALUES"
                         " (1, 1, '/home/me/Pictures/a.jpg', 'a.jpg', 'a.jpg', 't', 't'),"
                         " (2, 1, '/home/me/Pictures/2020/May/b.jpg', NULL, 'b.jpg', 't', 't'),"
                         " (3, 1, '/home/me/Elsewhere/c.jpg', NULL, 'c.jpg', 't', 't'),"
                         " (4, 2, '/media/me/Disk/d.jpg', NULL, 'd.jpg', 't', 't');")
                    .ok());
  }
  // The first round does the filling in, the second proves that a further start neither alters the
  // filled paths nor gives photo 3 one, whose path lies outside its folder. The connection closes
  // at the end of each round.
  for (int start = 0; start < 2; ++start) {
    auto db = testing::open_catalog(t / "catalog.sqlite", t / "backups");
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(rows(*db, "SELECT id, source_relative_path FROM photos ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "a.jpg"}, {"2", "2020/May/b.jpg"}, {"3", "NULL"},
                                                     {"4", "d.jpg"}}))
        << start;
  }
}

TEST(OpenCatalog, RefusalsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"newer version",
       [](const TempDir& t) {
         Database db = open_raw(t / "catalog.sqlite");
         // 1264678514 is kApplicationId (0x4B617672) in decimal. With it the file counts as
         // Kavro's own, so the refusal comes from version 6 being above the current 5 and not from
         // the file being taken for another program's database.
         ASSERT_TRUE(db.exec("CREATE TABLE folders (id INTEGER PRIMARY KEY); PRAGMA user_version = 6; PRAGMA application_id = 1264678514;").ok());
       },
       "This catalog was written by a newer version of Kavro. Update Kavro to open it."},
      {"not a database",
       [](const TempDir& t) { testing::write_file(t / "catalog.sqlite", std::string(4096, 'x')); },
       "Could not open the catalog: the catalog file is damaged"},
      {"backups location is a file",
       [](const TempDir& t) {
         // An older version with a folders table is what makes backup_step want a backup at all;
         // only then does the plain file in the folder's place get in the way.
         make_v3_catalog(t / "catalog.sqlite");
         testing::write_file(t / "backups", "a file where the folder should be");
       },
       "Could not create the backups folder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.prepare(t);
    const std::string before = testing::read_file(t / "catalog.sqlite");
    auto db = testing::open_catalog(t / "catalog.sqlite", t / "backups");
    ASSERT_FALSE(db.ok());
    // Only the start is compared, since the last case ends in the system's own text for the
    // failure.
    EXPECT_EQ(db.error().substr(0, c.expected_prefix.size()), c.expected_prefix) << db.error();
    // Compares the raw bytes, which is stricter than comparing rows: a change of journal mode or
    // application id in the header would show as well.
    EXPECT_EQ(testing::read_file(t / "catalog.sqlite"), before);
    // Asks for a directory and not for mere existence, because in the last case a plain file
    // stands at that place and stays there.
    EXPECT_FALSE(fs::is_directory(t / "backups"));
  }
}

// The backup is made, synced, renamed into its name, listed and pruned
// through the Env of the options. A step the system refuses stops the open
// with its sentence; the catalog stays as it was, the earlier backups all stay,
// and no copy cut short is left under a backup's name or beside it.
TEST(OpenCatalog, ABackupThatCannotBeMadeWholeLeavesTheEarlierBackups) {
  using Call = testing::FakeEnv::Call;
  // One step of the backup and the way it fails. The suffix picks the call by the end of its path,
  // so that a sync of the partial copy can fail while other calls go through.
  struct Case {
    const char* what;
    Call call;
    std::string suffix;
    int error;
    std::string message;
    // Set where the failure comes after the rename. Listing is the first step of pruning, so by
    // then the new copy is whole, checked and under its final name, and it stays although the open
    // fails.
    bool new_backup_stays = false;
  };
  const std::vector<Case> cases = {
      {"the folder cannot be made", Call::CreateDirectories, "backups", EROFS,
       "Could not create the backups folder: Read-only file system"},
      {"the copy cannot be synced", Call::SyncFile, ".sqlite.partial", EIO,
       "Could not back up the catalog: Input/output error"},
      {"the disk is full at the sync", Call::SyncFile, ".sqlite.partial", ENOSPC,
       "Could not back up the catalog: the disk is full"},
      {"the copy cannot be renamed into its name", Call::Rename, ".sqlite.partial", EACCES,
       "Could not back up the catalog: Permission denied"},
      {"the folder cannot be listed", Call::ReadDirectory, "backups", EIO,
       "Could not list catalog backups: Input/output error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    make_v3_catalog(t / "catalog.sqlite");
    fs::create_directories(t / "backups");
    std::set<std::string> earlier;
    auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 4; ++i) {
      const std::string name = "catalog-v2-2020010" + std::to_string(i) + "T000000.000Z.sqlite";
      // The content names its own file, so a backup that was overwritten or swapped with another
      // is noticed below. These are no catalogs, which does not matter here: in none of the cases
      // does pruning get as far as judging them.
      testing::write_file(t / "backups" / name, "old " + name);
      fs::last_write_time(t / "backups" / name, now - std::chrono::hours(24 * (i + 1)));
      earlier.insert(name);
    }
    const std::string before = testing::read_file(t / "catalog.sqlite");
    auto env = std::make_shared<testing::FakeEnv>();
    // The message expected for ENOSPC differs in kind from the others: system_text replaces the
    // system's wording with the catalog's own text for a full disk and passes other errors
    // through.
    env->fail_call(c.call, c.suffix, c.error);
    auto db = testing::open_catalog(t / "catalog.sqlite", t / "backups", {.env = env});
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), c.message);
    // Shows that the step really went through the given environment, so that the expected message
    // cannot stem from some earlier failure.
    EXPECT_GE(env->count(c.call), 1);
    // Holds because the backup runs before the switch to the write-ahead log, the marks and the
    // migration, which are the steps that write to the file.
    EXPECT_EQ(testing::read_file(t / "catalog.sqlite"), before);
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(t / "backups")) {
      const std::string name = e.path().filename();
      left.insert(name);
      if (earlier.count(name)) {
        EXPECT_EQ(testing::read_file(e.path()), "old " + name);
      }
    }
    std::set<std::string> expected = earlier;
    if (c.new_backup_stays) {
      ASSERT_EQ(left.size(), earlier.size() + 1);
      for (const auto& name : left)
        if (!earlier.count(name)) {
          EXPECT_TRUE(name.starts_with("catalog-v3-") && name.ends_with(".sqlite")) << name;
          expected.insert(name);
        }
    }
    // The set holds every name in the folder, so a leftover ".partial" file would make it differ
    // too.
    EXPECT_EQ(left, expected);
  }
}

// An old backup that cannot be deleted stays without a word, and a copy an
// earlier run left unfinished goes at the next backup.
TEST(OpenCatalog, PruningPassesOverWhatCannotBeDeletedAndClearsUnfinishedCopies) {
  TempDir t;
  make_v3_catalog(t / "catalog.sqlite");
  fs::create_directories(t / "backups");
  auto now = fs::file_time_type::clock::now();
  // With the new copy there are five sound backups. Newest first they are the new one, then days
  // 0, 1, 2 and 3; the first three are kept, so days 2 and 3 are due for removal.
  for (int i = 0; i < 4; ++i) {
    auto p = t / "backups" / ("catalog-v2-2020010" + std::to_string(i) + "T000000.000Z.sqlite");
    make_v3_catalog(p);
    fs::last_write_time(p, now - std::chrono::hours(24 * (i + 1)));
  }
  // Cut off ".partial" and a valid backup name remains, so pruning takes it for an unfinished
  // copy. The same cut leaves "notes" of the next file, which is no backup name, and that file
  // stays.
  testing::write_file(t / "backups" / "catalog-v2-20200109T000000.000Z.sqlite.partial", "cut short");
  testing::write_file(t / "backups" / "notes.partial", "keep");
  auto env = std::make_shared<testing::FakeEnv>();
  // The removal of the oldest copy is refused. prune_backups ignores the result of a removal, so
  // the open has to succeed all the same.
  env->fail_call(testing::FakeEnv::Call::RemoveFile, "catalog-v2-20200103T000000.000Z.sqlite", EACCES);
  auto db = testing::open_catalog(t / "catalog.sqlite", t / "backups", {.env = env});
  ASSERT_TRUE(db.ok()) << db.error();
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(t / "backups")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Three kept backups, the one whose removal was refused, and the unrelated notes file.
  ASSERT_EQ(left.size(), 5u);
  EXPECT_EQ(left[0], "catalog-v2-20200100T000000.000Z.sqlite");
  EXPECT_EQ(left[1], "catalog-v2-20200101T000000.000Z.sqlite");
  EXPECT_EQ(left[2], "catalog-v2-20200103T000000.000Z.sqlite");  // refused, so it stays
  EXPECT_TRUE(left[3].starts_with("catalog-v3-") && left[3].ends_with(".sqlite")) << left[3];
  EXPECT_EQ(left[4], "notes.partial");
  // One sync of the copy before its rename, and one of the folder after it so that the new name
  // reaches the disk as well.
  EXPECT_EQ(env->count(testing::FakeEnv::Call::SyncFile, ".sqlite.partial"), 1);
  EXPECT_EQ(env->count(testing::FakeEnv::Call::SyncDirectory, "backups"), 1);
}

// The backups of a folder as a test compares them: each name with its bytes.
std::map<std::string, std::string> backups_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = testing::read_file(e.path());
  return out;
}

// Three good backups of an earlier version, older first, under `dir`.
void good_backups(const fs::path& dir, int count = 3, int first_day = 1) {
  fs::create_directories(dir);
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < count; ++i) {
    // Only one digit is added for the day, so first_day + i has to stay at 9 or below; the age of
    // 10 - first_day - i days then stays positive too. With the defaults, days 1, 2 and 3 are 9, 8
    // and 7 days old, so here a later name is also the newer file.
    auto p = dir / ("catalog-v2-2020010" + std::to_string(first_day + i) + "T000000.000Z.sqlite");
    make_v3_catalog(p);
    fs::last_write_time(p, now - std::chrono::hours(24 * (10 - first_day - i)));
  }
}

// A damaged catalog of an earlier version is refused before its backup: no
// copy of it is made, none of the good backups goes to make room, and
// nothing is written to it or made beside it.
TEST(OpenCatalog, ADamagedOldCatalogIsNotBackedUpAndLeavesTheGoodBackups) {
  TempDir t;
  make_v3_catalog(t / "catalog.sqlite");
  good_backups(t / "backups");
  int64_t leaf = 0;
  {
    Database raw = open_raw(t / "catalog.sqlite");
    // With three rows the table fits on one page, so its root page is also the leaf that holds the
    // rows. The block closes the connection before the file is overwritten beneath it.
    leaf = std::stoll(scalar(raw, "SELECT rootpage FROM sqlite_master WHERE name='photos'"));
  }
  {
    std::fstream f(t / "catalog.sqlite", std::ios::binary | std::ios::in | std::ios::out);
    // SQLite counts pages from 1, so page n starts at (n - 1) * 4096 with 4096-byte pages: for
    // page 5 that is 16384, and writing starts at 16392. The skipped 8 bytes are the leaf's
    // header, and 4000 bytes end before the next page. The schema stays readable, so the file
    // still passes for a Kavro catalog and it takes the page check to find the damage.
    f.seekp(static_cast<std::streamoff>((leaf - 1) * 4096 + 8));
    const std::string garbage = testing::random_bytes(4000, 11);
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // Taken after the damage and before the open, over the whole temporary folder, so it covers the
  // backups and working files beside the catalog as well as the catalog itself.
  const auto before = testing::folder_state(t.path());
  auto db = testing::open_catalog(t / "catalog.sqlite", t / "backups");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "Could not open the catalog: the catalog file is damaged");
  EXPECT_EQ(testing::folder_state(t.path()), before);
}

// Pruning keeps the three newest copies that pass their check: copies that
// do not pass it neither count among them nor make a good one go.
TEST(OpenCatalog, BackupsThatFailTheirCheckNeverPushOutTheGoodOnes) {
  TempDir t;
  make_v3_catalog(t / "catalog.sqlite");
  good_backups(t / "backups");
  auto now = fs::file_time_type::clock::now();
  // Random bytes under valid backup names, one and two hours old, so they sort right behind the
  // new copy. If they counted, the new copy and these two would fill the three places and all
  // three good backups would be deleted.
  for (int i = 0; i < 2; ++i) {
    const auto p = t / "backups" / ("catalog-v2-2020020" + std::to_string(i) + "T000000.000Z.sqlite");
    testing::write_file(p, testing::random_bytes(8192, 20 + i));  // newer than the good ones
    fs::last_write_time(p, now - std::chrono::hours(i + 1));
  }
  const auto earlier = backups_of(t / "backups");
  auto db = testing::open_catalog(t / "catalog.sqlite", t / "backups");
  ASSERT_TRUE(db.ok()) << db.error();
  auto left = backups_of(t / "backups");
  std::string fresh;
  for (const auto& [name, bytes] : left)
    if (!earlier.count(name)) fresh = name;
  ASSERT_TRUE(fresh.starts_with("catalog-v3-")) << fresh;
  // The new copy's name holds the time of this run and cannot be written down beforehand, so it is
  // taken out before the comparison. The two unsound files remain in the expected set: they are
  // passed over, not deleted, as long as three sound copies have not been counted before them.
  left.erase(fresh);
  auto expected = earlier;
  expected.erase("catalog-v2-20200101T000000.000Z.sqlite");  // the oldest good copy: three good ones are newer
  EXPECT_EQ(left, expected);
}

// A copy that does not pass its check once it is on the disk is not kept,
// and the backups before it all stay.
TEST(OpenCatalog, ABackupThatFailsItsCheckIsNotKept) {
  TempDir t;
  make_v3_catalog(t / "catalog.sqlite");
  good_backups(t / "backups");
  const auto earlier = backups_of(t / "backups");
  const std::string before = testing::read_file(t / "catalog.sqlite");
  auto env = std::make_shared<testing::FakeEnv>();
  // The sync comes after the copying and before sound_copy, so damage done here is what the check
  // reads back. A check made before the sync would miss it.
  env->on_call(testing::FakeEnv::Call::SyncFile, [](const std::string& path) {
    if (!path.ends_with(".sqlite.partial")) return;
    // Every page but the first (the schema's) overwritten, as a disk that lost the writes.
    const std::string garbage = testing::random_bytes(fs::file_size(path) - 4096, 5);
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(4096);
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  });
  auto db = testing::open_catalog(t / "catalog.sqlite", t / "backups", {.env = env});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "Could not back up the catalog: the copy did not pass its check");
  // The map holds every file of the folder with its bytes, so it also shows that the rejected
  // partial copy was removed and that no pruning took place.
  EXPECT_EQ(backups_of(t / "backups"), earlier);
  EXPECT_EQ(testing::read_file(t / "catalog.sqlite"), before);
}

TEST(OpenCatalog, SchemaConstraintsAndRuleTriggers) {
  TempDir t;
  auto opened = testing::open_catalog(t / "catalog.sqlite", t / "backups");
  ASSERT_TRUE(opened.ok());
  Database& db = *opened;
  // Album 1 depends on person 7, album 2 on person 8 and album 3 on folder 1, so each deletion
  // below should break one rule and leave the others. Photo 1 in album 2 gives the deletion of the
  // folder a second level to reach.
  ASSERT_TRUE(db.exec(R"sql(
    INSERT INTO folders (id, path, created_at) VALUES (1, '/p', 't'), (2, '/q', 't');
    INSERT INTO photos (id, folder_id, path, file_name, created_at, updated_at) VALUES (1, 1, '/p/a.jpg', 'a.jpg', 't', 't');
    INSERT INTO people (id, name, created_at, updated_at) VALUES (7, 'Ada', 't', 't'), (8, 'Bo', 't', 't');
    INSERT INTO albums (id, name, created_at, updated_at) VALUES (1, 'names Ada', 't', 't'), (2, 'names Bo', 't', 't'),
      (3, 'names folder 1', 't', 't');
    INSERT INTO album_rule_refs VALUES (1, 'person', 7), (2, 'person', 8), (3, 'folder', 1);
    INSERT INTO album_photos VALUES (2, 1, 't');
  )sql").ok());

  struct Refused {
    const char* sql;
  };
  // In order: a second row in a one-row state table, a photo status outside the permitted ones, a
  // manual face assignment that names no person, and a photo in a folder that does not exist. The
  // last is refused only while foreign keys are enforced on the connection.
  for (const char* sql : {
           "INSERT INTO scan_state (id) VALUES (2)",
           "INSERT INTO photos (folder_id, path, file_name, status, created_at, updated_at) "
           "VALUES (1, '/p/b.jpg', 'b.jpg', 'done', 't', 't')",
           "INSERT INTO faces (photo_id, box_x, box_y, box_width, box_height, assignment_source, created_at) "
           "VALUES (1, 0, 0, 1, 1, 'manual', 't')",
           "INSERT INTO photos (folder_id, path, file_name, created_at, updated_at) VALUES (99, '/x', 'x', 't', 't')",
       }) {
    EXPECT_FALSE(db.exec(sql).ok()) << sql;
  }

  // Album 2 refers to person 8 and has to stay unbroken, which shows that the trigger matches the
  // person and does not mark every rule about people.
  ASSERT_TRUE(db.exec("DELETE FROM people WHERE id=7").ok());
  EXPECT_EQ(scalar(db, "SELECT rule_broken FROM albums WHERE id=1"),
            "A person in this rule is no longer in the catalog. Edit the rule to choose someone else.");
  EXPECT_EQ(scalar(db, "SELECT rule_broken FROM albums WHERE id=2"), "NULL");

  ASSERT_TRUE(db.exec("DELETE FROM folders WHERE id=1").ok());
  EXPECT_EQ(scalar(db, "SELECT rule_broken FROM albums WHERE id=3"),
            "A folder in this rule was removed from the library. Edit the rule to choose another.");
  // Deleting the folder removes its photo, and with the photo goes its row in album_photos, which
  // itself names no folder.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM photos"), "0");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM album_photos"), "0");
}

TEST(VolumeLabel, NamesRemovableAndNetworkVolumes) {
  const std::string local(kLocalVolumeLabel);
  // The edge cases are paths that stop short of a volume name: "/media/me" has the user but no
  // volume after it, and "/mnt" has nothing below it. A relative path does not count even when it
  // contains "mnt".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/media/me/Photos Disk/2024", "Photos Disk"},
      {"/run/media/me/USB/a", "USB"},
      {"/mnt/share/x", "share"},
      {"/home/me/Pictures", local},
      {"/media", local},
      {"/media/me", local},
      {"/mnt", local},
      {"relative/mnt/x", local},
  };
  // The form with one argument reads the machine's current mount table first. These names come out
  // where nothing is mounted at such places because the path's components are judged next.
  for (const auto& [path, label] : cases) EXPECT_EQ(volume_label(path), label) << path;
}

}  // namespace
}  // namespace kavro::catalog
