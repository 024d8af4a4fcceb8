/*
 * Exercises adding, listing and removing source folders through the app's commands, and
 * path_is_under and source_name directly. The fixture's tests use directories below temp_ and a
 * catalog reached under its lock; after a command they check the reply, the rows, the files on
 * disk or the busy flag. An added folder can leave an availability probe running, so the teardown
 * waits for probes first. The tests about hung shares put in a fake environment with a hand-moved
 * clock, run the command on a second thread, and advance the clock only once the lookup hangs.
 */
#include "library/folders.h"

#include <gtest/gtest.h>

#include <future>

#include "catalog/schema.h"
#include "support/catalog_fixture.h"
#include "support/fake_env.h"

namespace kavro::library {
namespace {

namespace fs = std::filesystem;
using testing::rows;
using testing::scalar;

// Helpers shared by the command tests. sql1 and exec take the catalog lock themselves, so a test
// that already holds it has to work through its own lock instead.
class LibraryFolders : public testing::AppFixture {
 protected:
  std::string sql1(const std::string& q) {
    auto lock = state().lock_catalog();
    return scalar(lock.db(), q);
  }
  // The assertion ends only this helper, not the calling test: after a failed statement the test
  // is marked failed and runs on.
  void exec(const std::string& q) {
    auto lock = state().lock_catalog();
    auto st = lock->exec(q);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  // Made first because fs::canonical needs an existing path. The canonical form keeps comparisons
  // with replies exact even if temp_ lies behind a link.
  fs::path dir(const std::string& rel) {
    fs::path p = temp_ / rel;
    fs::create_directories(p);
    return fs::canonical(p);
  }
  // Gives the id of the last folder in the reply, which is the new one as long as the list is in
  // order of adding. A refusal marks the test failed and gives 0, which no automatically assigned
  // row id is.
  int64_t add(const fs::path& p) {
    auto r = call("set_library_folder", {{"folder", p.string()}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return 0;
    return r->at("folders").back().at("id").get<int64_t>();
  }
  std::string folder_count() { return sql1("SELECT COUNT(*) FROM folders"); }
  // Polls for at most 12000 rounds of 5 ms, about 60 seconds, then records a failure instead of
  // hanging the run.
  void wait_probes_idle() {
    for (int i = 0; i < 12000; ++i) {
      {
        // Held for one look only: the inner block ends before the sleep, so a probe that needs the
        // mutex to report its end can take it.
        std::lock_guard lock(state().source_probes->mutex);
        bool busy = false;
        for (auto& [id, p] : state().source_probes->probes) busy |= p.probing;
        if (!busy) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "probes still running";
  }
  // The order matters: a probe still running could use state that the base fixture is about to
  // take down.
  void TearDown() override {
    wait_probes_idle();
    AppFixture::TearDown();
  }
};

TEST_F(LibraryFolders, AddingAFolderReturnsTheStateWithKeysInOrder) {
  fs::path photos = dir("photos");
  std::string revision = sql1("SELECT value FROM settings WHERE key='catalog_revision'");
  // The blanks and the tab around the path must be gone from the reply.
  auto r = call("set_library_folder", {{"folder", "  " + photos.string() + "\t"}});
  ASSERT_TRUE(r.ok()) << r.error();

  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"folders", "catalogPath", "scan"}));
  EXPECT_EQ(r->at("catalogPath"), (data_dir_ / "catalog.sqlite").string());
  ASSERT_EQ(r->at("folders").size(), 1u);
  const auto& f = r->at("folders")[0];
  // Compared as text to cover key order too. The id is taken from the reply itself, so its value
  // is not checked here. Availability is still unknown right after adding, which this JSON gives
  // as not available.
  EXPECT_EQ(f.dump(), core::Json({{"id", f.at("id")},
                                 {"path", photos.string()},
                                 {"volumeLabel", std::string(catalog::kLocalVolumeLabel)},
                                 {"available", false},
                                 {"availability", "unknown"},
                                 {"photoCount", 0}})
                          .dump());
  std::vector<std::string> scan_keys;
  for (auto& [k, v] : r->at("scan").items()) scan_keys.push_back(k);
  EXPECT_EQ(scan_keys, (std::vector<std::string>{"status", "stage", "totalKnown", "total", "completed", "failed",
                                                 "currentFile", "error", "message", "startedAt", "revision",
                                                 "chainRunning"}));
  EXPECT_EQ(sql1("SELECT folder_id FROM scan_state"), std::to_string(f.at("id").get<int64_t>()));
  EXPECT_EQ(sql1("SELECT value FROM settings WHERE key='catalog_revision'"), revision);
  EXPECT_FALSE(state().busy->load());
}

TEST_F(LibraryFolders, RefusedFoldersStoreNothing) {
  fs::path lib = dir("lib");
  fs::path nested = dir("lib/2024/summer");
  // Has to exist, since the file system resolves sibling/../lib only through a real directory.
  dir("sibling");
  testing::write_file(temp_ / "file.jpg", "x");
  fs::create_directory_symlink(lib, temp_ / "lib-link");
  ASSERT_NE(add(dir("top/lib")), 0);  // a source nested one level down
  ASSERT_NE(add(lib), 0);

  const std::string already = "That folder is already in this library";
  const std::string contains =
      "That folder already contains a folder in this library. Remove the nested folder first, or keep using the "
      "existing one.";
  const std::string unavailable = "Choose an available folder on this computer";
  // The cases built on lib and lib-link spell that directory with extra slashes, a link or
  // dot-dot, or name a place inside it; each counts as already there. Only top gets the other
  // message, because it would enclose the source top/lib. The last two are a file and a missing
  // path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "A photo folder is required"},
      {" \t\n ", "A photo folder is required"},
      {lib.string(), already},
      {lib.string() + "/", already},
      {lib.string() + "//", already},
      {(temp_ / "lib-link").string(), already},
      {(lib / "2024" / "..").string(), already},
      {(temp_ / "sibling" / ".." / "lib").string(), already},
      {nested.string(), already},
      {(temp_ / "lib-link" / "2024").string(), already},
      {(temp_ / "top").string(), contains},
      {(temp_ / "file.jpg").string(), unavailable},
      {(temp_ / "absent").string(), unavailable},
  };
  for (const auto& [given, message] : cases) {
    auto r = call("set_library_folder", {{"folder", given}});
    ASSERT_FALSE(r.ok()) << given;
    EXPECT_EQ(r.error(), message) << given;
    EXPECT_EQ(folder_count(), "2") << given;
    EXPECT_FALSE(state().busy->load());
  }
  EXPECT_NE(add(temp_ / "sibling"), 0);  // a sibling is fine
  EXPECT_EQ(folder_count(), "3");
}

TEST_F(LibraryFolders, BusyFlagRefusesAddAndRemove) {
  int64_t id = add(dir("a"));
  state().busy->store(true);
  auto r = call("set_library_folder", {{"folder", dir("b").string()}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), core::kBusyMessage);
  r = call("remove_library_folder", {{"folderId", id}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), core::kBusyMessage);
  EXPECT_EQ(folder_count(), "1");
  EXPECT_TRUE(state().busy->load());  // the refusals leave the owner's flag alone
  state().busy->store(false);
}

// The scan-state pointer is written together with the row; a failure of either
// is reported and leaves no folder behind.
TEST_F(LibraryFolders, AFailedSaveLeavesNoFolderRow) {
  // Each trigger breaks one of the two writes. With AFTER INSERT the folder row has been written
  // when the abort comes, so a count of 0 shows that it was undone.
  for (const char* trigger : {"BEFORE UPDATE ON scan_state", "AFTER INSERT ON folders"}) {
    // A temp trigger belongs to the connection that made it; it can stop the command because that
    // works on the same connection.
    exec(std::string("CREATE TEMP TRIGGER refuse ") + trigger + " BEGIN SELECT RAISE(ABORT, 'refused here'); END");
    auto r = call("set_library_folder", {{"folder", dir("photos").string()}});
    ASSERT_FALSE(r.ok()) << trigger;
    EXPECT_EQ(r.error(), "Could not save library folder: refused here") << trigger;
    EXPECT_EQ(folder_count(), "0") << trigger;
    EXPECT_EQ(sql1("SELECT folder_id FROM scan_state"), "NULL");
    EXPECT_FALSE(state().busy->load());
    exec("DROP TRIGGER temp.refuse");
  }
  // The same path goes in once the trigger is gone; a row left behind would have it refused.
  EXPECT_NE(add(dir("photos")), 0);
}

TEST_F(LibraryFolders, ListingLabelsAndCounts) {
  int64_t a = add(dir("a"));
  int64_t b = add(dir("b"));
  exec("UPDATE folders SET volume_label='' WHERE id=" + std::to_string(a));
  exec("UPDATE folders SET volume_label='CARD', availability='available' WHERE id=" + std::to_string(b));
  for (const char* status : {"pending", "complete", "failed"})
    exec("INSERT INTO photos (folder_id, path, file_name, status, created_at, updated_at) VALUES (" +
         std::to_string(b) + ", '/x/" + status + ".jpg', 'p.jpg', '" + status + "', 't', 't')");
  // Held to the end of the test, which is why exec is used only above this line.
  auto lock = state().lock_catalog();
  auto list = library_folders(lock.db());
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].volume_label, catalog::kLocalVolumeLabel);
  EXPECT_EQ((*list)[0].photo_count, 0);
  EXPECT_EQ((*list)[1].volume_label, "CARD");
  EXPECT_EQ((*list)[1].photo_count, 3);
  EXPECT_EQ(to_json((*list)[1]).at("available"), true);
  // Uncounted, the same folders with the same fields but no count.
  auto uncounted = library_folders_uncounted(lock.db());
  ASSERT_TRUE(uncounted.ok()) << uncounted.error();
  ASSERT_EQ(uncounted->size(), list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    auto counted = (*list)[i];
    counted.photo_count = 0;
    EXPECT_EQ(to_json((*uncounted)[i]), to_json(counted));
    EXPECT_EQ((*uncounted)[i].photo_count, 0);
  }
  auto has = library_has_folder(lock.db());
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
}

// Two sources with photos, faces, people and covers; removing one takes what
// hangs on it and leaves the other's. Named people stay, faces or not.
TEST_F(LibraryFolders, RemovingASourceRemovesWhatHangsOnIt) {
  int64_t a = add(dir("a"));
  int64_t b = add(dir("b"));
  fs::path thumbs = state().thumbnails_dir, faces = state().faces_dir, custom = state().custom_dir;
  for (auto p : {thumbs / "p1.jpg", thumbs / "p2.jpg", thumbs / "p3.jpg", faces / "f1.jpg", faces / "f3.jpg",
                 custom / "c1.jpg", custom / "c2.jpg", custom / "c5.jpg"})
    testing::write_file(p, "jpeg");
  // Makes an SQL text literal; it does not double quotes, so it suits only paths that contain no
  // single quote.
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  exec("INSERT INTO photos (id, folder_id, path, file_name, thumbnail_path, created_at, updated_at) VALUES "
       "(1, " + std::to_string(a) + ", '/a/1.jpg', '1.jpg', " + q(thumbs / "p1.jpg") + ", 't', 't'),"
       "(2, " + std::to_string(a) + ", '/a/2.jpg', '2.jpg', " + q(thumbs / "p2.jpg") + ", 't', 't'),"
       "(3, " + std::to_string(b) + ", '/b/3.jpg', '3.jpg', " + q(thumbs / "p3.jpg") + ", 't', 't')");
  exec("INSERT INTO people (id, name, created_at, updated_at, user_cover_path, representative_source) VALUES "
       "(1, NULL, 't', 't', " + q(custom / "c1.jpg") + ", 'user'),"            // only in a
       "(2, NULL, 't', 't', " + q(custom / "c2.jpg") + ", 'user'),"            // only in b
       "(3, NULL, 't', 't', NULL, 'automatic'),"                              // an ignored face only
       "(4, 'in both', 't', 't', NULL, 'automatic'),"
       "(5, 'named, only in a', 't', 't', " + q(custom / "c5.jpg") + ", 'user'),"
       "(6, 'named, an ignored face only', 't', 't', NULL, 'automatic')");
  // Photos 1 and 2 lie in a, photo 3 in b. Persons 3 and 6 have just an ignored face in b, the
  // folder that stays: what tells them apart is the name. Person 4 has one face in each folder.
  exec("INSERT INTO faces (photo_id, box_x, box_y, box_width, box_height, person_id, ignored, thumbnail_path, "
       "created_at) VALUES "
       "(1, 0, 0, 1, 1, 1, 0, " + q(faces / "f1.jpg") + ", 't'),"
       "(3, 0, 0, 1, 1, 2, 0, " + q(faces / "f3.jpg") + ", 't'),"
       "(3, 0, 0, 1, 1, 3, 1, NULL, 't'),"
       "(1, 0, 0, 1, 1, 4, 0, NULL, 't'),"
       "(3, 0, 0, 1, 1, 4, 0, NULL, 't'),"
       "(2, 0, 0, 1, 1, 5, 0, NULL, 't'),"
       "(3, 0, 0, 1, 1, 6, 1, NULL, 't')");
  exec("INSERT INTO scan_issues (folder_id, path, stage, reason) VALUES (" + std::to_string(a) +
       ", '/a/x', 'Discovery', 'r')");
  exec("UPDATE scan_state SET status='complete', total=3, completed=3, started_at='s', finished_at='f'");
  exec("UPDATE face_index_state SET status='complete', total=3, completed=3, detector_size=1280");
  int64_t rev = std::stoll(sql1("SELECT value FROM settings WHERE key='catalog_revision'"));

  auto r = call("remove_library_folder", {{"folderId", a}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->at("folders").size(), 1u);
  EXPECT_EQ(r->at("folders")[0].at("id"), b);
  EXPECT_EQ(r->at("scan").at("revision"), rev + 1);
  EXPECT_EQ(sql1("SELECT group_concat(id) FROM photos"), "3");
  // Person 1 lost the only face and has no name. Person 3 goes although its photo stays, since an
  // ignored face does not keep an unnamed person. Person 5 has no face left but a name.
  EXPECT_EQ(sql1("SELECT group_concat(id) FROM (SELECT id FROM people ORDER BY id)"), "2,4,5,6");
  EXPECT_EQ(sql1("SELECT name || '|' || representative_source || '|' || user_cover_path FROM people WHERE id=5"),
            "named, only in a|user|" + (custom / "c5.jpg").string());
  EXPECT_EQ(sql1("SELECT COUNT(*) FROM scan_issues"), "0");
  for (auto p : {thumbs / "p1.jpg", thumbs / "p2.jpg", faces / "f1.jpg", custom / "c1.jpg"})
    EXPECT_FALSE(fs::exists(p)) << p;
  for (auto p : {thumbs / "p3.jpg", faces / "f3.jpg", custom / "c2.jpg", custom / "c5.jpg"})
    EXPECT_TRUE(fs::exists(p)) << p;
  // One of several: the job states stay as they were.
  EXPECT_EQ(sql1("SELECT status || total FROM scan_state"), "complete3");
  EXPECT_EQ(sql1("SELECT status || total FROM face_index_state"), "complete3");

  r = call("remove_library_folder", {{"folderId", b}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->at("folders").empty());
  EXPECT_EQ(r->at("scan").at("status"), "idle");
  EXPECT_EQ(r->at("scan").at("revision"), rev + 2);
  // quote() turns NULL into the word, where a bare NULL would make the whole concatenation NULL.
  // Read in order: no folder, idle, three zeros, then no current file, error, start or finish.
  EXPECT_EQ(sql1("SELECT quote(folder_id)||status||total||completed||failed||quote(current_file)||quote(error)||"
                 "quote(started_at)||quote(finished_at) FROM scan_state"),
            "NULLidle000NULLNULLNULLNULL");
  EXPECT_EQ(sql1("SELECT status||total||completed||failed||detector_size FROM face_index_state"), "idle0001280");
  // Person 2 goes with b, and so does the cover c2. Persons 4 and 6 stay because they have names.
  EXPECT_EQ(sql1("SELECT group_concat(id) FROM (SELECT id FROM people ORDER BY id)"), "4,5,6");
  EXPECT_FALSE(fs::exists(custom / "c2.jpg"));
  EXPECT_TRUE(fs::exists(custom / "c5.jpg"));
  EXPECT_FALSE(state().busy->load());
}

TEST_F(LibraryFolders, FailedRemovalChangesNothing) {
  int64_t a = add(dir("a"));
  fs::path thumb = state().thumbnails_dir / "p1.jpg";
  testing::write_file(thumb, "jpeg");
  exec("INSERT INTO photos (id, folder_id, path, file_name, thumbnail_path, created_at, updated_at) VALUES (1, " +
       std::to_string(a) + ", '/a/1.jpg', '1.jpg', '" + thumb.string() + "', 't', 't')");
  // Has neither name nor face, so the removal has to delete this row, which is what fires the
  // trigger below.
  exec("INSERT INTO people (id, created_at, updated_at) VALUES (1, 't', 't')");
  std::string rev = sql1("SELECT value FROM settings WHERE key='catalog_revision'");

  auto r = call("remove_library_folder", {{"folderId", a + 100}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "That folder is no longer in this library");

  exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON people BEGIN SELECT RAISE(ABORT, 'kept'); END");
  r = call("remove_library_folder", {{"folderId", a}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not clean empty people: kept");
  EXPECT_EQ(folder_count(), "1");
  EXPECT_EQ(sql1("SELECT COUNT(*) FROM photos"), "1");
  // A deleted file could not be rolled back, so files may go only once the catalog change has
  // succeeded.
  EXPECT_TRUE(fs::exists(thumb));
  EXPECT_EQ(sql1("SELECT value FROM settings WHERE key='catalog_revision'"), rev);
  EXPECT_FALSE(state().busy->load());
  exec("DROP TRIGGER temp.refuse");
}

// A folder on a share that stopped answering holds the command no longer than
// the availability probe waits: it is then not an available folder, and the
// busy flag is free again.
TEST_F(LibraryFolders, AFolderThatDoesNotAnswerIsNotAvailableAfterTheDeadline) {
  fs::path share = dir("share");
  auto env = std::make_shared<testing::FakeEnv>();
  env->use_manual_clock();
  app().manage<util::env::Env>(env);
  env->hang_path(share);

  // On a second thread, because the command blocks until the deadline and this thread has to move
  // the clock.
  auto added = std::async(std::launch::async, [&] { return call("set_library_folder", {{"folder", share.string()}}); });
  // The clock must not move before the lookup hangs: a deadline taken after the advance would lie
  // later than the test counts on.
  ASSERT_TRUE(env->wait_hanging_on(share));
  // 7 of the 8 seconds: the zero wait below shows the command still waiting, and one second more
  // ends it.
  env->advance(std::chrono::seconds(7));
  ASSERT_TRUE(env->wait_deadlines_ahead());
  EXPECT_EQ(added.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  env->advance(std::chrono::seconds(1));
  ASSERT_EQ(added.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = added.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Choose an available folder on this computer");
  EXPECT_EQ(folder_count(), "0");
  EXPECT_FALSE(state().busy->load());

  env->release();
  EXPECT_NE(add(share), 0);
}

// An existing source whose share hangs is compared by its stored path alone
// once the deadline has passed, so another folder can still be added, and a
// folder inside the hung source's stored path is still refused.
TEST_F(LibraryFolders, AHungSourceIsComparedByItsStoredPathAfterTheDeadline) {
  fs::path nas = dir("nas");
  ASSERT_NE(add(nas), 0);
  fs::path local = dir("local");
  fs::path inside = dir("nas/2019");
  auto env = std::make_shared<testing::FakeEnv>();
  env->use_manual_clock();
  app().manage<util::env::Env>(env);
  env->hang_path(nas);

  auto added = std::async(std::launch::async, [&] { return call("set_library_folder", {{"folder", local.string()}}); });
  ASSERT_TRUE(env->wait_hanging_on(nas));
  env->advance(std::chrono::seconds(8));
  ASSERT_EQ(added.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = added.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("folders").size(), 2u);

  // By components, without a look at the hung share.
  auto refused = call("set_library_folder", {{"folder", inside.string()}});
  // This call ran on the test's own thread with the clock at rest, so its return shows that it
  // waited for no deadline.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "That folder is already in this library");
  // Lets the hung lookups end; otherwise a probe still on the share could keep wait_probes_idle in
  // the teardown busy.
  env->release();
}

TEST(LibraryPaths, PathIsUnderAndSourceName) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "lib" / "sub");
  fs::create_directory_symlink(tmp / "lib", tmp / "alias");
  EXPECT_TRUE(path_is_under(tmp / "lib", tmp / "lib"));
  EXPECT_TRUE(path_is_under(tmp / "lib" / "sub", tmp / "lib/"));
  EXPECT_TRUE(path_is_under(tmp / "alias" / "sub", tmp / "lib"));  // through the link
  EXPECT_TRUE(path_is_under("/anything", "/"));
  EXPECT_FALSE(path_is_under(tmp / "lib", tmp / "lib" / "sub"));
  // Whole components are compared: libx begins with the letters of lib but is another directory.
  EXPECT_FALSE(path_is_under(tmp / "libx", tmp / "lib"));
  EXPECT_FALSE(path_is_under(tmp / "gone" / "x", tmp / "gone2"));

  // The last component is the name, a closing slash aside. Where there is none to use, as with /
  // or a final dot-dot, the path is given whole.
  EXPECT_EQ(source_name("/"), "/");
  EXPECT_EQ(source_name("/photos/2024/"), "2024");
  EXPECT_EQ(source_name("/photos/.."), "/photos/..");
  EXPECT_EQ(source_name("/photos/Caf\xC3\xA9"), "Caf\xC3\xA9");
  // The byte FF can never occur in UTF-8 and becomes U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(source_name("/photos/bad\xFF"), "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kavro::library
