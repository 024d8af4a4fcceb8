/*
 * Runs setup() on temporary data folders through a headless shell and checks what it leaves:
 * files, registered state, repaired rows, or an error. The default options open the catalog on the
 * calling thread, so the outcome is settled when setup() returns. Tests that need an existing
 * catalog make it in an inner block, whose end closes that connection before setup() opens the
 * same file. Later tests send commands as the page would, to see how a failed open is told and
 * tried again.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "app/dispatch.h"

#include "core/state.h"
#include "catalog/open.h"
#include "describe/model.h"
#include "photo_search/engine.h"
#include "support/catalog_file.h"
#include "support/catalog_fixture.h"
#include "updates/state.h"

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using testing::rows;
using testing::scalar;
using testing::TempDir;

Status run_setup(const fs::path& data_dir, std::unique_ptr<shell::HeadlessShell>& shell) {
  shell = std::make_unique<shell::HeadlessShell>(data_dir);
  return setup(shell->handle());
}

TEST(Setup, EmptyDataDirectoryGetsThumbnailsAndACatalogOnly) {
  TempDir t;
  std::unique_ptr<shell::HeadlessShell> shell;
  ASSERT_TRUE(run_setup(t / "nested/data", shell).ok());
  std::set<std::string> entries;
  for (auto& e : fs::directory_iterator(t / "nested/data")) entries.insert(e.path().filename());
  // The catalog's write-ahead-log files come with it.
  entries.erase("catalog.sqlite-wal");
  entries.erase("catalog.sqlite-shm");
  // An exact match: a backups, faces or custom folder made too early would fail here. The state
  // below only holds the paths of the last two.
  EXPECT_EQ(entries, (std::set<std::string>{"catalog.sqlite", "thumbnails"}));

  auto app = shell->handle();
  auto state = app.state<core::AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->catalog_path, t / "nested/data/catalog.sqlite");
  EXPECT_EQ(state->faces_dir, t / "nested/data/faces");
  EXPECT_EQ(state->custom_dir, t / "nested/data/custom");
  EXPECT_FALSE(state->busy->load());
  EXPECT_FALSE(state->cancel->load());
  EXPECT_EQ(state->analysis_progress->value.stage, "idle");
  EXPECT_EQ(state->export_progress->value.status, "idle");
  EXPECT_TRUE(app.state<updates::UpdateState>());
  ASSERT_TRUE(app.state<describe::DescribeModel>());
  EXPECT_EQ(app.state<describe::DescribeModel>()->folder(),
            t / "nested/data/models/embeddinggemma-2-q8-1");
  EXPECT_FALSE(app.state<describe::DescribeModel>()->paths());
  EXPECT_TRUE(app.state<photo_search::SearchEngine>());
}

TEST(Setup, RepairsWhatAPreviousRunLeftRunning) {
  TempDir t;
  fs::path data = t / "data";
  {
    fs::create_directories(data);
    auto db = testing::open_catalog(data / "catalog.sqlite", data / "backups");
    ASSERT_TRUE(db.ok());
    // UPDATE is enough for the two state tables, since opening the catalog already made their
    // single row. Both rows name a current file, which the repairs must clear to NULL.
    ASSERT_TRUE(db->exec("INSERT INTO folders (path, availability, created_at) VALUES ('/a', 'available', 't'),"
                         " ('/b', 'missing', 't');"
                         "UPDATE scan_state SET status='scanning', current_file='/a/x.jpg';"
                         "UPDATE face_index_state SET status='indexing', current_file='/a/x.jpg';")
                    .ok());
  }
  std::unique_ptr<shell::HeadlessShell> shell;
  ASSERT_TRUE(run_setup(data, shell).ok());
  auto lock = shell->handle().state<core::AppState>()->lock_catalog();
  EXPECT_EQ(rows(lock.db(), "SELECT status, current_file, error FROM scan_state"),
            (std::vector<std::vector<std::string>>{
                {"failed", "NULL", "Scan interrupted. Run the scan again to retry."}}));
  EXPECT_EQ(rows(lock.db(), "SELECT status, current_file, error FROM face_index_state"),
            (std::vector<std::vector<std::string>>{
                {"failed", "NULL", "Face indexing interrupted. Resume to continue unfinished photos."}}));
  // The folder marked missing is reset as well as the available one. As both values are equal, the
  // order in which group_concat joins them does not matter.
  EXPECT_EQ(scalar(lock.db(), "SELECT group_concat(availability) FROM folders"), "unknown,unknown");
  EXPECT_EQ(scalar(lock.db(), "SELECT value FROM settings WHERE key='catalog_revision'"), "0");
}

TEST(Setup, FinishedStatesAreLeftAsTheyAre) {
  TempDir t;
  fs::path data = t / "data";
  {
    fs::create_directories(data);
    auto db = testing::open_catalog(data / "catalog.sqlite", data / "backups");
    ASSERT_TRUE(db.ok());
    // Neither status is a running one, so the repairs must pass them by. The failed index has an
    // error text of its own, which would be lost if the interruption text replaced it.
    ASSERT_TRUE(db->exec("UPDATE scan_state SET status='complete', error=NULL;"
                         "UPDATE face_index_state SET status='failed', error='disk full';")
                    .ok());
  }
  std::unique_ptr<shell::HeadlessShell> shell;
  ASSERT_TRUE(run_setup(data, shell).ok());
  auto lock = shell->handle().state<core::AppState>()->lock_catalog();
  EXPECT_EQ(scalar(lock.db(), "SELECT status FROM scan_state"), "complete");
  EXPECT_EQ(scalar(lock.db(), "SELECT error FROM face_index_state"), "disk full");
}

TEST(Setup, SweepsOrphanedCoversOnly) {
  TempDir t;
  fs::path data = t / "data";
  fs::create_directories(data / "custom");
  testing::write_file(data / "custom/1-100.jpg", "kept");
  testing::write_file(data / "custom/2-200.jpg", "orphan");
  {
    // Gives the catalog content before setup() sees it. A catalog of zero bytes beside a filled
    // custom folder would count as damaged, and no cover would be swept.
    auto db = testing::open_catalog(data / "catalog.sqlite", data / "backups");
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("INSERT INTO people (name, user_cover_path, representative_source, created_at, updated_at)"
                          " VALUES ('Ada', ?1, 'user', 't', 't')");
    ASSERT_TRUE(st.ok());
    st->bind(1, (data / "custom/1-100.jpg").string());
    ASSERT_TRUE(st->run().ok());
  }
  std::unique_ptr<shell::HeadlessShell> shell;
  ASSERT_TRUE(run_setup(data, shell).ok());
  EXPECT_TRUE(fs::exists(data / "custom/1-100.jpg"));
  EXPECT_FALSE(fs::exists(data / "custom/2-200.jpg"));
}

TEST(Setup, FailuresStopStartUp) {
  // Each case fails before the catalog is opened, so setup() itself returns the error; a catalog
  // that cannot be opened would let it succeed.
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> prepare;  // returns the data directory
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"data directory is a file",
       [](const TempDir& t) {
         testing::write_file(t / "data", "x");
         return t / "data";
       },
       "Could not create the data folder: "},
      {"data directory below a file",
       [](const TempDir& t) {
         testing::write_file(t / "file", "x");
         return t / "file/data";
       },
       "Could not create the data folder: "},
      {"thumbnails is a file",
       [](const TempDir& t) {
         testing::write_file(t / "data/thumbnails", "x");
         return t / "data";
       },
       "Could not create the thumbnails folder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path data = c.prepare(t);
    std::unique_ptr<shell::HeadlessShell> shell;
    auto st = run_setup(data, shell);
    ASSERT_FALSE(st.ok());
    // Only the start is compared, since the rest is the system's own error text.
    EXPECT_EQ(st.error().substr(0, c.expected_prefix.size()), c.expected_prefix) << st.error();
    EXPECT_FALSE(shell->handle().state<core::AppState>());
  }
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Turns a missing answer into a failure: an unregistered name gives the error "no answer", which a
// check of the error text can tell from the failure a command is expected to give.
Result<Json> call(const shell::AppHandle& app, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  auto answer = call_command(app, name, args);
  if (!answer) return fail("no answer");
  return std::move(*answer);
}

// A catalog that cannot be opened leaves start-up running: no application
// state, every command answering the catalog's own failure, and the file as
// it was (nothing written, backed up or created beside it).
TEST(Setup, CatalogThatCannotOpenLeavesTheWindowToShowIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& catalog)> prepare;
    std::string expected;
  };
  // A marker, not the text itself: the sentence is built from the data folder, which is known only
  // inside the loop, so the check there puts damaged_catalog_message(data) in its place.
  const std::string kDamaged = "damaged";
  const std::vector<Case> cases = {
      // A file that is no database counts as a damaged catalog.
      {"text instead of a database",
       [](const fs::path& catalog) { testing::write_file(catalog, "these are my notes, not a catalog\n"); },
       kDamaged},
      {"a page of random bytes",
       [](const fs::path& catalog) {
         std::string bytes(4096, '\0');
         // A fixed start gives the same bytes on each run. It must not be 0, because shifts and
         // exclusive-ors of 0 stay 0 and the page would hold nothing but zeros.
         uint32_t x = 2463534242u;
         for (char& c : bytes) {
           x ^= x << 13, x ^= x >> 17, x ^= x << 5;
           c = static_cast<char>(x);
         }
         testing::write_file(catalog, bytes);
       },
       kDamaged},
      {"written by a newer version",
       [](const fs::path& catalog) {
         // The connection ends with the lambda, before the test reads the file's bytes. A failed
         // ASSERT here leaves only the lambda, not the test around it.
         auto db = catalog::Database::open(catalog.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
         ASSERT_TRUE(db.ok());
         ASSERT_TRUE(db->exec("CREATE TABLE folders (id INTEGER PRIMARY KEY); PRAGMA user_version = 9; PRAGMA application_id = 1264678514;").ok());
       },
       "This catalog was written by a newer version of Kavro. Update Kavro to open it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path data = t / "data";
    fs::create_directories(data);
    c.prepare(data / "catalog.sqlite");
    const std::string before = file_bytes(data / "catalog.sqlite");
    const auto entries_before = entries_of(data);

    std::unique_ptr<shell::HeadlessShell> shell;
    // Success, although the catalog did not open: the failure is kept in CatalogUnavailable for
    // the commands to answer with.
    ASSERT_TRUE(run_setup(data, shell).ok());
    auto app = shell->handle();
    EXPECT_FALSE(app.state<core::AppState>());
    // The page's first reads, a read the page makes beside them, a write and
    // the stop button: all answer the catalog's failure, unchanged.
    for (const char* name : {"get_library_state", "get_face_index_state", "get_analysis_state", "get_people_page",
                             "clear_catalog", "stop_operation"}) {
      // Each name is asked once. The two first reads try the open again only from their second
      // call, since the first insertion into told succeeds, so each answer here is the failure met
      // at start-up.
      auto answer = call(app, name);
      ASSERT_FALSE(answer.ok()) << name;
      EXPECT_EQ(answer.error(), c.expected == kDamaged ? damaged_catalog_message(data) : c.expected) << name;
    }
    EXPECT_EQ(file_bytes(data / "catalog.sqlite"), before);
    auto expected_entries = entries_before;
    expected_entries.insert("thumbnails");
    EXPECT_EQ(entries_of(data), expected_entries);
    EXPECT_FALSE(fs::exists(data / "backups"));
  }
}

TEST(Setup, TheFirstReadsOpenTheCatalogOnceItWasMovedAway) {
  TempDir t;
  fs::path data = t / "data";
  fs::create_directories(data);
  testing::write_file(data / "catalog.sqlite", "not a database, but the user's file");
  std::unique_ptr<shell::HeadlessShell> shell;
  ASSERT_TRUE(run_setup(data, shell).ok());
  auto app = shell->handle();
  // The page's first reads, as it starts, are told the failure.
  ASSERT_FALSE(call(app, "get_library_state").ok());
  ASSERT_FALSE(call(app, "get_face_index_state").ok());

  // The user moves the file aside (and keeps it); other commands do not try
  // again, the page's first reads do.
  fs::rename(data / "catalog.sqlite", t / "kept.sqlite");
  // Not one of the two first reads, so it gets the stored message although the bad file is gone;
  // the absent file below shows that no open was tried.
  auto analysis = call(app, "get_analysis_state");
  ASSERT_FALSE(analysis.ok());
  EXPECT_EQ(analysis.error(), damaged_catalog_message(data));
  EXPECT_FALSE(fs::exists(data / "catalog.sqlite"));

  // Both first reads at once, as the page sends them: both answer.
  std::optional<Result<Json>> library, index;
  // Both names are already in told, so either thread may make the attempt. The mutex in
  // catalog_ready() lets one in, which opens the catalog and sets opened; the other finds it set
  // and does not open the catalog a second time.
  std::thread a([&] { library = call_command(app, "get_library_state", nlohmann::json::object()); });
  std::thread b([&] { index = call_command(app, "get_face_index_state", nlohmann::json::object()); });
  a.join();
  b.join();
  ASSERT_TRUE(library && library->ok()) << (library ? library->error() : "no answer");
  ASSERT_TRUE(index && index->ok()) << (index ? index->error() : "no answer");
  // No folders: the answer comes from a new, empty catalog, not from the file moved aside.
  EXPECT_EQ((**library)["folders"], Json::array());
  EXPECT_TRUE(app.state<core::AppState>());
  EXPECT_TRUE(app.state<updates::UpdateState>());
  EXPECT_TRUE(app.state<describe::DescribeModel>());
  EXPECT_TRUE(app.state<photo_search::SearchEngine>());
  EXPECT_TRUE(call(app, "get_analysis_state").ok());
  EXPECT_EQ(file_bytes(t / "kept.sqlite"), "not a database, but the user's file");
}

TEST(Setup, StartUpRepairsThatFailLeaveTheCatalogClosed) {
  TempDir t;
  fs::path data = t / "data";
  fs::create_directories(data);
  {
    auto db = testing::open_catalog(data / "catalog.sqlite", data / "backups");
    ASSERT_TRUE(db.ok());
    // A trigger that refuses the availability reset stands for a catalog the
    // repairs cannot write.
    ASSERT_TRUE(db->exec("INSERT INTO folders (path, availability, created_at) VALUES ('/a', 'available', 't');"
                         "CREATE TRIGGER refuse BEFORE UPDATE ON folders BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .ok());
  }
  std::unique_ptr<shell::HeadlessShell> shell;
  ASSERT_TRUE(run_setup(data, shell).ok());
  auto app = shell->handle();
  // The state is registered only after the repairs, so a failed one leaves none.
  EXPECT_FALSE(app.state<core::AppState>());
  auto answer = call(app, "get_library_state");
  ASSERT_FALSE(answer.ok());
  // The trigger's text comes through unchanged, as it reports neither damage nor a full disk.
  EXPECT_EQ(answer.error(), "refused");
}

}  // namespace
}  // namespace kavro::app
