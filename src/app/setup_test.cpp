#include "app/setup.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/state.h"
#include "catalog/open.h"
#include "describe/model.h"
#include "photo_search/engine.h"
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
    auto db = catalog::open_catalog(data / "catalog.sqlite", data / "backups");
    ASSERT_TRUE(db.ok());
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
  EXPECT_EQ(scalar(lock.db(), "SELECT group_concat(availability) FROM folders"), "unknown,unknown");
  EXPECT_EQ(scalar(lock.db(), "SELECT value FROM settings WHERE key='catalog_revision'"), "0");
}

TEST(Setup, FinishedStatesAreLeftAsTheyAre) {
  TempDir t;
  fs::path data = t / "data";
  {
    fs::create_directories(data);
    auto db = catalog::open_catalog(data / "catalog.sqlite", data / "backups");
    ASSERT_TRUE(db.ok());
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
    auto db = catalog::open_catalog(data / "catalog.sqlite", data / "backups");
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
      {"newer catalog",
       [](const TempDir& t) {
         fs::create_directories(t / "data");
         auto db = catalog::Database::open((t / "data/catalog.sqlite").native(),
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
         EXPECT_TRUE(db->exec("PRAGMA user_version = 9;").ok());
         return t / "data";
       },
       "This catalog was written by a newer version of Kavro. Update Kavro to open it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path data = c.prepare(t);
    std::unique_ptr<shell::HeadlessShell> shell;
    auto st = run_setup(data, shell);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().substr(0, c.expected_prefix.size()), c.expected_prefix) << st.error();
    EXPECT_FALSE(shell->handle().state<core::AppState>());
  }
}

}  // namespace
}  // namespace kavro::app
