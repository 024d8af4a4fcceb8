// What lies in the catalog's place and beside it, made in the test from real
// catalogs and real databases of another program, and what a start makes of
// it: a log written for the file is applied; a log or journal that was not
// (a copy of the catalog put back beside the log of a later run, the log of
// another database, a file that is no log) is moved aside and kept, the user
// is told, and Try again opens the file as it holds it; another program's
// database is refused untouched; a file or folder the user may not change is
// refused with its name before SQLite makes anything beside it; and a closed
// program leaves the catalog whole, without a log.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "app/dispatch.h"
#include "app/setup.h"
#include "catalog/files.h"
#include "core/state.h"
#include "shell/headless.h"
#include "support/catalog_fixture.h"
#include "support/folder_state.h"
#include "support/library_rows.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace kavro::app {
namespace catalog_files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Paths = std::vector<std::string>;

Result<core::Json> call(const shell::AppHandle& app, const std::string& name) {
  auto r = call_command(app, name, nlohmann::json::object());
  if (!r) return fail("not handled: " + name);
  return std::move(*r);
}

Paths folders(core::AppState& state) {
  auto lock = state.lock_catalog();
  Paths out;
  for (auto& row : testing::rows(lock.db(), "SELECT path FROM folders ORDER BY id")) out.push_back(row[0]);
  return out;
}

// The files of a catalog as a kill leaves them: the file and its log, as they
// lie on the disk while the program runs. Empty text for a file not there.
struct Files {
  std::string main, wal;
  std::string shm = {};  // the log's index, where a test keeps one
};

std::string bytes_or_empty(const fs::path& p) { return fs::exists(p) ? testing::read_file(p) : std::string(); }

void place(const fs::path& data, const Files& files) {
  fs::create_directories(data);
  testing::write_file(data / "catalog.sqlite", files.main);
  if (!files.wal.empty()) testing::write_file(data / "catalog.sqlite-wal", files.wal);
  if (!files.shm.empty()) testing::write_file(data / "catalog.sqlite-shm", files.shm);
}

// Where the last frame of a log begins, and its page's bytes.
size_t last_frame(const std::string& wal) {
  const size_t page = (size_t(uint8_t(wal[8])) << 24) | (size_t(uint8_t(wal[9])) << 16) |
                      (size_t(uint8_t(wal[10])) << 8) | size_t(uint8_t(wal[11]));
  const size_t frame = 24 + page;
  EXPECT_GE(wal.size(), 32 + frame);
  return 32 + ((wal.size() - 32) / frame - 1) * frame;
}

// One run of the program on the catalog of `data`: it opens, adds each of
// `paths` as a source and `filler_rows` settings of 1000 bytes in one
// transaction, and is either killed (the files as they are then) or
// closed (the files it leaves).
Files run(const fs::path& data, const Paths& paths, bool killed, int filler_rows = 0) {
  Files files;
  auto shell = std::make_unique<shell::HeadlessShell>(data);
  EXPECT_TRUE(setup(shell->handle()).ok());
  auto state = shell->handle().state<core::AppState>();
  EXPECT_TRUE(state) << (shell->handle().state<CatalogUnavailable>()
                             ? shell->handle().state<CatalogUnavailable>()->message
                             : "");
  if (!state) return files;
  {
    auto lock = state->lock_catalog();
    testing::library::run(lock.db(), "BEGIN");
    for (const auto& p : paths) testing::library::folder(lock.db(), p);
    for (int i = 0; i < filler_rows; ++i)
      testing::library::run(lock.db(), "INSERT INTO settings(key,value) VALUES('filler " + std::to_string(i) + "','" +
                                           std::string(1000, 'x') + "')");
    testing::library::run(lock.db(), "COMMIT");
    if (killed) files = {testing::read_file(data / "catalog.sqlite"), bytes_or_empty(data / "catalog.sqlite-wal")};
  }
  shell.reset();
  if (!killed) {
    EXPECT_FALSE(fs::exists(data / "catalog.sqlite-wal"));
    EXPECT_FALSE(fs::exists(data / "catalog.sqlite-shm"));
    files = {testing::read_file(data / "catalog.sqlite"), ""};
  }
  return files;
}

// A database of another program in write-ahead-log mode, as that program
// leaves it when it is killed: its file, its log and the log's index.
Files other_program(const fs::path& dir, int page_size = 4096) {
  fs::create_directories(dir);
  const fs::path p = dir / "notes.db";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  const std::string sql = "PRAGMA page_size=" + std::to_string(page_size) +
                          ";PRAGMA journal_mode=WAL;PRAGMA wal_autocheckpoint=0;"
                          "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
                          "INSERT INTO notes(body) VALUES('milk'),('eggs');";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  Files files{testing::read_file(p), bytes_or_empty(fs::path(p.native() + "-wal")),
              bytes_or_empty(fs::path(p.native() + "-shm"))};
  EXPECT_FALSE(files.shm.empty());
  sqlite3_close(db);
  return files;
}

// A start of the program on `data`: the sentence it refuses with, or empty
// text when the catalog opened.
struct Start {
  std::unique_ptr<shell::HeadlessShell> shell;
  shell::AppHandle app() const { return shell->handle(); }
  std::string refusal() {
    auto answer = call(app(), "get_library_state");
    return answer.ok() ? std::string() : answer.error();
  }
};

Start start(const fs::path& data) {
  Start s{std::make_unique<shell::HeadlessShell>(data)};
  EXPECT_TRUE(setup(s.app()).ok());
  return s;
}

constexpr const char* kNotForThisFile =
    "Beside the catalog was a log that was not written for this catalog file: it belongs to a copy of the catalog "
    "from another time, or to another catalog.";
constexpr const char* kOtherDatabase =
    "Beside the catalog was the log of another database, which would have replaced what the catalog holds.";
constexpr const char* kNotALog = "Beside the catalog, where its log belongs, was a file that is not a log.";
constexpr const char* kJournal = "Beside the catalog was a rollback journal, which Kavro's catalog never uses.";

TEST(CatalogFiles, ALogNotWrittenForTheFileIsMovedAsideKeptAndNeverApplied) {
  struct Case {
    const char* name;
    // Makes the data folder; gives the sources the file alone holds.
    std::function<Paths(const TempDir&, const fs::path& data)> make;
    const char* found;
    const char* beside = "catalog.sqlite-wal";
  };
  const std::vector<Case> cases = {
      {"a copy put back beside the log of a later run",
       [](const TempDir& t, const fs::path& data) {
         const fs::path live = t / "live";
         const Files copy = run(live, {"/a"}, false);
         const Files later = run(live, {"/b"}, true);
         place(data, {copy.main, later.wal});
         return Paths{"/a"};
       },
       kNotForThisFile},
      {"the file of a later run beside the log of an earlier one",
       [](const TempDir& t, const fs::path& data) {
         const fs::path live = t / "live";
         const Files earlier = run(live, {"/a"}, true);
         place(data, earlier);
         const Files later = run(data, {"/b"}, false);
         place(data, {later.main, earlier.wal});
         return Paths{"/a", "/b"};
       },
       kNotForThisFile},
      {"the log of another Kavro catalog",
       [](const TempDir& t, const fs::path& data) {
         const Files other = run(t / "other", {"/z"}, true);
         place(data, {run(data, {"/a"}, false).main, other.wal});
         return Paths{"/a"};
       },
       kNotForThisFile},
      {"the log of another program's database",
       [](const TempDir& t, const fs::path& data) {
         place(data, {run(data, {"/a"}, false).main, other_program(t / "notes").wal});
         return Paths{"/a"};
       },
       kOtherDatabase},
      {"the log of a database of another page size",
       [](const TempDir& t, const fs::path& data) {
         place(data, {run(data, {"/a"}, false).main, other_program(t / "notes", 8192).wal});
         return Paths{"/a"};
       },
       kOtherDatabase},
      {"a file that is no log",
       [](const TempDir&, const fs::path& data) {
         place(data, {run(data, {"/a"}, false).main, testing::random_bytes(10000, 7)});
         return Paths{"/a"};
       },
       kNotALog},
      {"a log cut off within its header",
       [](const TempDir& t, const fs::path& data) {
         const std::string wal = run(t / "live", {"/b"}, true).wal;
         place(data, {run(data, {"/a"}, false).main, wal.substr(0, 16)});
         return Paths{"/a"};
       },
       kNotALog},
      {"a log whose header was overwritten",
       [](const TempDir& t, const fs::path& data) {
         std::string wal = run(t / "live", {"/b"}, true).wal;
         wal.replace(0, 32, std::string(32, '\xff'));
         place(data, {run(data, {"/a"}, false).main, wal});
         return Paths{"/a"};
       },
       kNotALog},
      {"a rollback journal",
       [](const TempDir&, const fs::path& data) {
         place(data, {run(data, {"/a"}, false).main, ""});
         testing::write_file(data / "catalog.sqlite-journal", testing::random_bytes(4096, 3));
         return Paths{"/a"};
       },
       kJournal, "catalog.sqlite-journal"},
      {"a folder where the log belongs",
       [](const TempDir&, const fs::path& data) {
         place(data, {run(data, {"/a"}, false).main, ""});
         fs::create_directories(data / "catalog.sqlite-wal");
         return Paths{"/a"};
       },
       kNotALog},
      {"a link where the log belongs",
       [](const TempDir& t, const fs::path& data) {
         const Files later = run(t / "live", {"/b"}, true);
         place(data, {run(data, {"/a"}, false).main, ""});
         testing::write_file(t / "elsewhere.wal", later.wal);
         fs::create_symlink(t / "elsewhere.wal", data / "catalog.sqlite-wal");
         return Paths{"/a"};
       },
       kNotALog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path data = t / "data";
    const Paths expected = c.make(t, data);
    fs::create_directories(data / "thumbnails");
    const auto before = testing::folder_state(data);
    ASSERT_TRUE(before.count(c.beside));
    {
      Start s = start(data);
      const std::string refusal = s.refusal();
      const std::string told = std::string(c.found) +
                               " Kavro did not apply it and moved it aside. Choose Try again to open the catalog as "
                               "its file holds it. The file that was moved aside is kept here: ";
      ASSERT_TRUE(refusal.starts_with(told)) << refusal;
      // Nothing but the file beside it changed: it lies under its new name,
      // byte for byte; the catalog keeps its bytes and nothing was made.
      auto after = testing::folder_state(data);
      auto moved = before;
      moved.erase(c.beside);
      std::string kept;
      for (const auto& [name, entry] : after)
        if (!moved.count(name)) kept = name;
      ASSERT_FALSE(kept.empty());
      EXPECT_EQ(refusal, told + (data / kept).native());
      EXPECT_TRUE(kept.starts_with("catalog-set-aside-") && kept.ends_with(c.beside + std::strlen("catalog.sqlite")))
          << kept;
      EXPECT_EQ(after.at(kept), before.at(c.beside));
      moved[kept] = before.at(c.beside);
      EXPECT_EQ(after, moved);

      // Try again opens the file as it holds it.
      EXPECT_EQ(s.refusal(), "");
      auto state = s.app().state<core::AppState>();
      ASSERT_TRUE(state);
      EXPECT_EQ(folders(*state), expected);
    }
    EXPECT_FALSE(fs::exists(data / "catalog.sqlite-wal"));
    EXPECT_FALSE(fs::exists(data / "catalog.sqlite-shm"));
  }
}

TEST(CatalogFiles, ALogWrittenForTheFileIsApplied) {
  struct Case {
    const char* name;
    std::function<Paths(const TempDir&, const fs::path& data)> make;
  };
  const std::vector<Case> cases = {
      {"killed in its first run",
       [](const TempDir&, const fs::path& data) {
         place(data, run(data, {"/a"}, true));
         return Paths{"/a"};
       }},
      {"killed in a later run",
       [](const TempDir&, const fs::path& data) {
         run(data, {"/a"}, false);
         place(data, run(data, {"/b"}, true));
         return Paths{"/a", "/b"};
       }},
      {"killed after its log was folded in during the run",
       [](const TempDir&, const fs::path& data) {
         run(data, {"/a"}, false);
         // More pages than the log holds before it is folded in.
         const Files killed = run(data, {"/b"}, true, 5000);
         EXPECT_GT(killed.main.size(), 5000u * 1000u) << "the log was not folded in";
         place(data, killed);
         return Paths{"/a", "/b"};
       }},
      {"killed, beside the log's index of another database",
       [](const TempDir& t, const fs::path& data) {
         Files killed = run(data, {"/a"}, true);
         killed.shm = other_program(t / "notes").shm;
         place(data, killed);
         return Paths{"/a"};
       }},
      // What a commit cut short leaves: SQLite applies the commits before it.
      {"killed, its log cut off in its last commit",
       [](const TempDir&, const fs::path& data) {
         run(data, {"/a"}, false);
         Files killed = run(data, {"/b"}, true);
         killed.wal.resize(last_frame(killed.wal) + 24 + 100);
         place(data, killed);
         return Paths{"/a"};
       }},
      {"killed, the last frame of its log damaged",
       [](const TempDir&, const fs::path& data) {
         run(data, {"/a"}, false);
         Files killed = run(data, {"/b"}, true);
         killed.wal[last_frame(killed.wal) + 24 + 100] ^= '\x5a';
         place(data, killed);
         return Paths{"/a"};
       }},
      {"a catalog made before catalogs were marked, with its log",
       [](const TempDir&, const fs::path& data) {
         run(data, {"/a"}, false);
         sqlite3* db = nullptr;
         EXPECT_EQ(sqlite3_open((data / "catalog.sqlite").c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db,
                                "PRAGMA wal_autocheckpoint=0;DROP TABLE catalog_mark;PRAGMA application_id=0;"
                                "PRAGMA wal_checkpoint(TRUNCATE);"
                                "INSERT INTO folders(path,volume_label,availability,created_at) "
                                "VALUES('/b','This computer','available','t');",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         Files files{testing::read_file(data / "catalog.sqlite"), testing::read_file(data / "catalog.sqlite-wal")};
         sqlite3_close(db);
         place(data, files);
         return Paths{"/a", "/b"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path data = t / "data";
    const Paths expected = c.make(t, data);
    ASSERT_TRUE(fs::exists(data / "catalog.sqlite-wal"));
    {
      Start s = start(data);
      EXPECT_EQ(s.refusal(), "");
      auto state = s.app().state<core::AppState>();
      ASSERT_TRUE(state);
      EXPECT_EQ(folders(*state), expected);
      auto lock = state->lock_catalog();
      EXPECT_EQ(testing::scalar(lock.db(), "PRAGMA application_id"), std::to_string(catalog::kApplicationId));
    }
    for (const auto& e : fs::directory_iterator(data))
      EXPECT_FALSE(e.path().filename().native().starts_with("catalog-set-aside-")) << e.path();
    EXPECT_FALSE(fs::exists(data / "catalog.sqlite-wal"));
  }
}

TEST(CatalogFiles, AnotherProgramsDatabaseIsRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const fs::path& data)> make;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"with its log, as the program left it when killed",
       [](const TempDir& t, const fs::path& data) { place(data, other_program(t / "notes")); }, "with the table notes"},
      {"of many tables, folded in",
       [](const TempDir&, const fs::path& data) {
         fs::create_directories(data);
         sqlite3* db = nullptr;
         EXPECT_EQ(sqlite3_open((data / "catalog.sqlite").c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db,
                                "CREATE TABLE moz_places(id);CREATE TABLE moz_bookmarks(id);CREATE TABLE moz_keywords(id);"
                                "CREATE TABLE moz_origins(id);CREATE TABLE moz_meta(id);CREATE TABLE moz_items(id);"
                                "CREATE TABLE photos(id);",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       "with the tables moz_places, moz_bookmarks, moz_keywords, moz_origins, moz_meta, …"},
      {"of a program that marks its own files, without tables",
       [](const TempDir&, const fs::path& data) {
         fs::create_directories(data);
         sqlite3* db = nullptr;
         EXPECT_EQ(sqlite3_open((data / "catalog.sqlite").c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "PRAGMA application_id=1196444237;", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
       },
       "without any table"},
      {"of a version beyond Kavro's, unmarked",
       [](const TempDir&, const fs::path& data) {
         fs::create_directories(data);
         sqlite3* db = nullptr;
         EXPECT_EQ(sqlite3_open((data / "catalog.sqlite").c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE notes(id);PRAGMA user_version=12;", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       "with the table notes"},
      {"a Kavro catalog's tables under another program's mark",
       [](const TempDir&, const fs::path& data) {
         run(data, {"/a"}, false);
         sqlite3* db = nullptr;
         EXPECT_EQ(sqlite3_open((data / "catalog.sqlite").c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "PRAGMA application_id=1196444237;PRAGMA journal_mode=DELETE;", nullptr,
                                nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path data = t / "data";
    c.make(t, data);
    fs::create_directories(data / "thumbnails");
    const auto before = testing::folder_state(data);
    {
      Start s = start(data);
      const std::string refusal = s.refusal();
      if (c.what) {
        EXPECT_EQ(refusal, "The catalog file is not a Kavro catalog but another program's database (" +
                               std::string(c.what) +
                               "), so Kavro left it as it is. Move it out of the data folder to start a new catalog, "
                               "or put your catalog back in its place, then choose Try again: " +
                               (data / "catalog.sqlite").native());
      } else {
        EXPECT_TRUE(refusal.starts_with("The catalog file is not a Kavro catalog but another program's database ("))
            << refusal;
      }
      EXPECT_EQ(s.refusal(), refusal);  // Try again finds the same
      EXPECT_FALSE(s.app().state<core::AppState>());
    }
    EXPECT_EQ(testing::folder_state(data), before);
  }
}

// Runs as a user the file modes hold for, even when the tests run as root.
TEST(CatalogFiles, AFileOrFolderTheUserMayNotChangeIsNamedAndNothingIsMadeBesideIt) {
  struct Case {
    const char* name;
    // Makes the data folder of a closed catalog with source /a
    // unusable, as the user may leave it.
    std::function<void(const fs::path& data)> spoil;
    std::function<std::string(const fs::path& data)> sentence;
    std::function<void(const fs::path& data)> mend;
  };
  auto named = [](std::string sentence) {
    return [sentence](const fs::path& data) -> std::string { return sentence + (data / "catalog.sqlite").native(); };
  };
  const std::vector<Case> cases = {
      {"a read-only catalog", [](const fs::path& data) { fs::permissions(data / "catalog.sqlite", fs::perms(0444)); },
       named("The catalog file is read-only, so Kavro cannot keep your library in it. Give yourself permission to "
             "change it, then choose Try again: "),
       [](const fs::path& data) { fs::permissions(data / "catalog.sqlite", fs::perms(0644)); }},
      {"a read-only catalog with the log of a kill beside it",
       [](const fs::path& data) {
         place(data, run(data, {"/b"}, true));
         fs::permissions(data / "catalog.sqlite", fs::perms(0444));
         fs::permissions(data / "catalog.sqlite-wal", fs::perms(0444));
       },
       named("The catalog file is read-only, so Kavro cannot keep your library in it. Give yourself permission to "
             "change it, then choose Try again: "),
       [](const fs::path& data) { fs::permissions(data / "catalog.sqlite", fs::perms(0644)); }},
      {"a catalog the user may not read", [](const fs::path& data) { fs::permissions(data / "catalog.sqlite", fs::perms(0)); },
       named("Kavro may not read the catalog file. Give yourself permission to read and change it, then choose Try "
             "again: "),
       [](const fs::path& data) { fs::permissions(data / "catalog.sqlite", fs::perms(0644)); }},
      {"a read-only data folder", [](const fs::path& data) { fs::permissions(data, fs::perms(0555)); },
       [](const fs::path& data) {
         return "Kavro may not change its data folder, so it cannot keep the catalog there. Give yourself "
                "permission to change the folder, then choose Try again: " +
                data.native();
       },
       [](const fs::path& data) { fs::permissions(data, fs::perms(0755)); }},
      {"a log left read-only by an earlier program",
       [](const fs::path& data) {
         place(data, run(data, {"/b"}, true));
         fs::permissions(data / "catalog.sqlite-wal", fs::perms(0444));
         testing::write_file(data / "catalog.sqlite-shm", std::string(32768, '\0'));
         fs::permissions(data / "catalog.sqlite-shm", fs::perms(0444));
       },
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path data = t / "data";
    run(data, {"/a"}, false);
    fs::create_directories(data / "thumbnails");
    c.spoil(data);
    const auto before = testing::folder_state(data);
    {
      // The shell's threads, made now, keep the lowered permissions; the
      // test's own thread lowers them only while the program acts.
      std::optional<testing::Unprivileged> as_user;
      as_user.emplace();
      Start s = start(data);
      if (c.sentence) {
        EXPECT_EQ(s.refusal(), c.sentence(data));
        as_user.reset();
        EXPECT_EQ(testing::folder_state(data), before);
        c.mend(data);
        as_user.emplace();
      }
      EXPECT_EQ(s.refusal(), "");
      auto state = s.app().state<core::AppState>();
      ASSERT_TRUE(state);
      EXPECT_FALSE(folders(*state).empty());
      struct stat st;
      for (const char* working : {"catalog.sqlite-wal", "catalog.sqlite-shm"}) {
        ASSERT_EQ(::stat((data / working).c_str(), &st), 0) << working;
        EXPECT_EQ(st.st_mode & 0777, 0644u) << working;
      }
    }
    EXPECT_FALSE(fs::exists(data / "catalog.sqlite-wal"));
    EXPECT_FALSE(fs::exists(data / "catalog.sqlite-shm"));
  }
}

// A catalog that is a link: SQLite follows it and keeps the log beside the
// file the link names, so the files are judged there; a link to nothing (a
// disk that is not connected) is refused, and nothing is made where it leads.
TEST(CatalogFiles, ACatalogThatIsALinkIsJudgedWhereItLeads) {
  {
    SCOPED_TRACE("the log of a kill beside the file the link names");
    TempDir t;
    const fs::path disk = t / "disk", data = t / "data";
    place(disk, run(disk, {"/a"}, true));
    fs::create_directories(data / "thumbnails");
    fs::create_symlink(disk / "catalog.sqlite", data / "catalog.sqlite");
    {
      Start s = start(data);
      EXPECT_EQ(s.refusal(), "");
      auto state = s.app().state<core::AppState>();
      ASSERT_TRUE(state);
      EXPECT_EQ(folders(*state), Paths{"/a"});
    }
    EXPECT_TRUE(fs::is_symlink(data / "catalog.sqlite"));
    for (const fs::path& dir : {disk, data})
      for (const char* working : {"catalog.sqlite-wal", "catalog.sqlite-shm"})
        EXPECT_FALSE(fs::exists(dir / working)) << dir / working;
  }
  {
    SCOPED_TRACE("another database's log beside the file the link names");
    TempDir t;
    const fs::path disk = t / "disk", data = t / "data";
    const std::string main = run(disk, {"/a"}, false).main;
    const Files other = other_program(t / "notes");
    place(disk, {main, other.wal});
    fs::create_directories(data / "thumbnails");
    fs::create_symlink(disk / "catalog.sqlite", data / "catalog.sqlite");
    const auto before = testing::folder_state(data);
    Start s = start(data);
    const std::string refusal = s.refusal();
    EXPECT_TRUE(refusal.starts_with(std::string(kOtherDatabase) + " Kavro did not apply it and moved it aside."))
        << refusal;
    EXPECT_EQ(testing::folder_state(data), before);
    EXPECT_EQ(testing::read_file(disk / "catalog.sqlite"), main);
    EXPECT_FALSE(fs::exists(disk / "catalog.sqlite-wal"));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(disk))
      if (e.path().filename().native().starts_with("catalog-set-aside-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(refusal.ends_with(kept[0].native())) << refusal;
    EXPECT_EQ(testing::read_file(kept[0]), other.wal);
    EXPECT_EQ(s.refusal(), "");
    auto state = s.app().state<core::AppState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(folders(*state), Paths{"/a"});
  }
  {
    SCOPED_TRACE("a link to nothing");
    TempDir t;
    const fs::path unplugged = t / "unplugged", data = t / "data";
    fs::create_directories(unplugged);
    fs::create_directories(data / "thumbnails");
    fs::create_symlink(unplugged / "catalog.sqlite", data / "catalog.sqlite");
    const auto before = testing::folder_state(t.path());
    Start s = start(data);
    EXPECT_EQ(s.refusal(), "The catalog file is a link to a file that is not there, so Kavro did not start a new "
                           "catalog in its place. Connect the disk that holds the catalog, or remove the link to "
                           "start a new catalog, then choose Try again: " +
                               (data / "catalog.sqlite").native());
    EXPECT_EQ(testing::folder_state(t.path()), before);
    // The disk is back.
    run(unplugged, {"/a"}, false);
    EXPECT_EQ(s.refusal(), "");
    auto state = s.app().state<core::AppState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(folders(*state), Paths{"/a"});
  }
}

// Something that is no file where SQLite keeps the log's index (a folder, a
// link it would follow) is named, and left as it is.
TEST(CatalogFiles, SomethingThatIsNoFileWhereTheLogsIndexBelongsIsNamed) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a folder");
    TempDir t;
    const fs::path data = t / "data";
    run(data, {"/a"}, false);
    fs::create_directories(data / "thumbnails");
    testing::write_file(t / "precious.txt", "not SQLite's");
    if (link) fs::create_symlink(t / "precious.txt", data / "catalog.sqlite-shm");
    else fs::create_directories(data / "catalog.sqlite-shm");
    const auto before = testing::folder_state(t.path());
    Start s = start(data);
    EXPECT_EQ(s.refusal(), "Beside the catalog, where the catalog keeps a working file, is something that is no "
                           "file. Move it out of the data folder, then choose Try again: " +
                               (data / "catalog.sqlite-shm").native());
    EXPECT_EQ(testing::folder_state(t.path()), before);
    fs::remove(data / "catalog.sqlite-shm");
    EXPECT_EQ(s.refusal(), "");
    EXPECT_EQ(testing::read_file(t / "precious.txt"), "not SQLite's");
  }
}

// A full disk met at the start, where a catalog of the current version takes
// no backup: the sentence names the full disk in the user's words, not a
// step the start never took; nothing is left beside the catalog; and Try
// again opens it once there is space. On a small file system of the test's
// own (a tmpfs, where the test may mount one).
TEST(CatalogFiles, AFullDiskAtTheStartIsToldAsSuchAndTryAgainOpensOnceThereIsSpace) {
  TempDir t;
  const fs::path data = t / "data";
  fs::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{data};
  run(data, {"/a"}, false);
  fs::create_directories(data / "thumbnails");
  {
    std::ofstream filler(data / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  const auto before = testing::folder_state(data);
  {
    Start s = start(data);
    EXPECT_EQ(s.refusal(), "The disk that holds the catalog is full, so Kavro could not open it. Free some space on it, "
                           "then choose Try again: " +
                               data.native());
    EXPECT_EQ(testing::folder_state(data), before);
    fs::remove(data / "filler");
    EXPECT_EQ(s.refusal(), "");
    auto state = s.app().state<core::AppState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(folders(*state), Paths{"/a"});
  }
  EXPECT_FALSE(fs::exists(data / "catalog.sqlite-wal"));
}

}  // namespace
}  // namespace catalog_files
}  // namespace kavro::app
