/*
 * Checks that the working file of a dead export is cleared away while files the export did not
 * make survive. The first test goes the whole way: a child process is killed in mid-export, then a
 * new start on the same data folder has to clean up. The fixture tests call reserve, identify and
 * remove_leftovers directly, so they can stage what may happen to a file between two runs. File
 * and record are checked separately, since either can go while the other stays.
 */
#include "exporting/working_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>

#include "exporting/job.h"
#include "support/export_fixture.h"

namespace kavro::exporting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sorted, because a directory iterator gives names in no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The application on `data_dir`, set up by the real hook: what a start of the
// program does.
struct Started {
  explicit Started(const fs::path& data_dir) : shell(data_dir) {
    auto st = app::setup(shell.handle());
    EXPECT_TRUE(st.ok()) << st.error();
  }
  shell::AppHandle app() const { return shell.handle(); }
  core::AppState& state() const { return *app().state<core::AppState>(); }
  std::vector<std::vector<std::string>> records() {
    auto lock = state().lock_catalog();
    return testing::rows(lock.db(), "SELECT path, device IS NOT NULL FROM export_working_files ORDER BY path");
  }
  shell::HeadlessShell shell;
};

constexpr const char* kKilledDir = "KAVRO_TEST_KILLED_EXPORT_DIR";
constexpr size_t kBig = 12 << 20;

// In a process of its own: starts the program on `dir`, exports the one big
// photo and kills the process for real (SIGKILL, nothing unwinds) once the
// export has read 10 MiB of it, when it has written several MiB of the zip.
[[noreturn]] void export_and_die(const fs::path& dir) {
  Started run(dir / "data");
  auto env = std::make_shared<testing::FakeEnv>();
  env->on_read([](const std::string&, uint64_t offset) {
    if (offset >= 10 << 20) ::kill(::getpid(), SIGKILL);
  });
  run.app().manage<util::env::Env>(env);
  auto r = app::call_command(run.app(), "begin_export",
                             {{"scope", {{"type", "photos"}, {"photoIds", {1}}}},
                              {"destination", (dir / "dest" / "Trip.zip").string()},
                              {"nameByDate", false}});
  // Exit codes 3 (the command failed) and 4 (still alive after 60 seconds) are not a death by
  // SIGKILL, so either one fails the EXPECT_EXIT.
  if (!r || !r->ok()) std::_Exit(3);
  std::this_thread::sleep_for(60s);
  std::_Exit(4);
}

TEST(ExportLeftovers, WhatAKilledExportLeftGoesAtTheNextStartButTheUsersFileStays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process that is killed starts this program anew and finds the
  // folder prepared here through the environment.
  std::optional<testing::TempDir> temp;
  fs::path dir;
  if (const char* shared = std::getenv(kKilledDir)) {
    dir = shared;
  } else {
    temp.emplace();
    dir = temp->path();
    {
      // The inner scope ends this start, and lets go of the catalog lock, before the child process
      // opens the same data folder.
      Started first(dir / "data");
      auto lock = first.state().lock_catalog();
      fs::create_directories(dir / "photos");
      testing::write_file(dir / "photos" / "big.jpg", testing::random_bytes(kBig, 11));
      ASSERT_TRUE(lock->exec("INSERT INTO folders(id,path,volume_label,availability,created_at) VALUES(1,'" +
                             (dir / "photos").string() + "','','available','t');" +
                             "INSERT INTO photos(id,folder_id,path,source_relative_path,file_name,size_bytes,status,"
                             "capture_key,created_at,updated_at) VALUES(1,1,'" +
                             (dir / "photos" / "big.jpg").string() + "','big.jpg','big.jpg'," + std::to_string(kBig) +
                             ",'complete','1','t','t')")
                      .ok());
    }
    // Takes the first working name, so the export has to move on to Trip.zip.2.partial and the
    // next start finds an unrecorded file beside the leftover.
    testing::write_file(dir / "dest" / "Trip.zip.partial", "the user's own file");
    ::setenv(kKilledDir, dir.c_str(), 1);
  }
  // In the threadsafe style the child runs this test again from its top up to this statement and
  // then calls export_and_die; the parent waits for its death and goes on below.
  EXPECT_EXIT(export_and_die(dir), ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv(kKilledDir);

  const fs::path leftover = dir / "dest" / "Trip.zip.2.partial";
  ASSERT_EQ(names_in(dir / "dest"), (std::vector<std::string>{"Trip.zip.2.partial", "Trip.zip.partial"}));
  EXPECT_GT(fs::file_size(leftover), 1u << 20);

  Started again(dir / "data");
  // Setup can return while the removal still runs on its own thread, so the folder is looked at
  // after that has ended.
  ASSERT_TRUE(again.app().state<LeftoverRemoval>()->wait_idle(30s));
  EXPECT_EQ(names_in(dir / "dest"), std::vector<std::string>{"Trip.zip.partial"});
  EXPECT_EQ(testing::read_file(dir / "dest" / "Trip.zip.partial"), "the user's own file");
  EXPECT_TRUE(again.records().empty());
}

class ExportLeftoverRemoval : public testing::ExportFixture {
 protected:
  // The lock is released on return, so remove_now can pass the list on to remove_leftovers, which
  // takes the lock itself for each record it forgets.
  std::vector<WorkingFile> recorded_now() {
    auto lock = state().lock_catalog();
    auto r = recorded(lock.db());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<WorkingFile>();
  }
  bool recorded_path(const fs::path& p) {
    for (const auto& f : recorded_now())
      if (f.path == p.native()) return true;
    return false;
  }
  void remove_now() { remove_leftovers(*state().catalog_connection, *env_, recorded_now()); }
};

TEST_F(ExportLeftoverRemoval, OnlyTheFileTheExportMadeGoesAndAFolderOutOfSightKeepsItsRecord) {
  struct Case {
    std::string what;
    bool identified;                              // the run lived long enough to note the file
    std::function<void(const fs::path&)> stage;   // what happened to it since
    bool file_stays;
    bool record_stays;
  };
  // The checks after the first removal pick cases by position (1, 5, 6 and 7), so a new case
  // belongs at the end.
  const std::vector<Case> cases = {
      {"left as the export made it", true, [](const fs::path&) {}, false, false},
      {"replaced by a file of the user's", true,
       [](const fs::path& p) {
         // Written under another name and renamed over the old file, so the path gets a new inode.
         // Writing in place would keep the inode, and the file would still pass for the export's
         // own.
         testing::write_file(p.native() + ".new", "the user's");
         fs::rename(p.native() + ".new", p);
       },
       true, false},
      {"made, but its identity never noted", false, [](const fs::path&) {}, true, false},
      {"deleted already", true, [](const fs::path& p) { fs::remove(p); }, false, false},
      {"a folder in its place", true,
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directories(p);
       },
       true, false},
      {"its folder gone", true, [](const fs::path& p) { fs::rename(p.parent_path(), p.parent_path().native() + ".away"); },
       false, true},
      {"its drive unplugged, the mount point empty", true,
       [this](const fs::path& p) {
         fs::remove(p);
         util::env::FileStatus st;
         ASSERT_FALSE(util::env::default_env()->status(p.parent_path(), st));
         // With the folder on another device than the recorded one, the missing file proves
         // nothing and the record is kept.
         st.device += 1;
         env_->set_status(p.parent_path(), st);
       },
       false, true},
      {"its folder not answering", true, [this](const fs::path& p) { env_->set_status_error(p, EIO); }, true, true},
  };
  std::vector<fs::path> paths;
  for (size_t i = 0; i < cases.size(); ++i) {
    fs::path p = dest_ / ("case" + std::to_string(i)) / "All.zip.partial";
    testing::write_file(p, "a zip in the making");
    auto reserved = reserve(*state().catalog_connection, p.native());
    ASSERT_TRUE(reserved.ok() && *reserved);
    util::env::FileStatus made;
    ASSERT_FALSE(util::env::default_env()->status(p, made));
    // Without this call the record has no device or inode to compare, so the file cannot be shown
    // to be the export's: it stays and its record goes.
    if (cases[i].identified) identify(*state().catalog_connection, p.native(), made);
    cases[i].stage(p);
    paths.push_back(p);
  }
  remove_now();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(fs::exists(paths[i]), cases[i].file_stays) << cases[i].what;
    EXPECT_EQ(recorded_path(paths[i]), cases[i].record_stays) << cases[i].what;
  }
  EXPECT_EQ(testing::read_file(paths[1]), "the user's");

  // Back in sight, the leftovers go at the next try.
  fs::rename(paths[5].parent_path().native() + ".away", paths[5].parent_path());
  // With the real status back, case 6 is missing from a folder on the recorded device, so its
  // record is forgotten; case 7 is seen to be the same file and is deleted.
  env_->clear_status(paths[6].parent_path());
  env_->clear_status(paths[7]);
  EXPECT_TRUE(fs::exists(paths[5]));
  remove_now();
  EXPECT_FALSE(fs::exists(paths[5]));
  EXPECT_TRUE(recorded_now().empty());
}

TEST_F(ExportLeftoverRemoval, ANameStillRecordedIsPassedOver) {
  fs::path p = dest_ / "Trip.zip.partial";
  auto first = reserve(*state().catalog_connection, p.native());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  // The insert ignores a path that is already there and changes no row, which reserve reports as
  // false and not as an error.
  auto second = reserve(*state().catalog_connection, p.native());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  forget(*state().catalog_connection, p.native());
  EXPECT_TRUE(recorded_now().empty());
}

}  // namespace
}  // namespace kavro::exporting
