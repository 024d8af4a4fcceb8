/*
 * Runs the clear_catalog command against a filled catalog, an empty one, and one that refuses. The
 * fixture's fill puts rows in the tables and files in the image folders; each test then notes the
 * revision, calls the command and compares rows, files and revision with what it noted. The SQL
 * helpers take the catalog lock for one statement at a time, so the command can take it in
 * between.
 */
#include "library/clear.h"

#include <gtest/gtest.h>

#include "support/catalog_fixture.h"

namespace kavro::library {
using catalog::Database;
namespace {

namespace fs = std::filesystem;

class ClearCatalog : public testing::AppFixture {
 protected:
  std::string sql1(const std::string& q) {
    auto lock = state().lock_catalog();
    return testing::scalar(lock.db(), q);
  }
  // ASSERT_TRUE returns from this helper alone: a failed statement marks the test as failed, but
  // the test body runs on.
  void exec(const std::string& q) {
    auto lock = state().lock_catalog();
    auto st = lock->exec(q);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  int64_t revision() { return std::stoll(sql1("SELECT value FROM settings WHERE key='catalog_revision'")); }
  // Rows go in parents first: the folder before its photo, people 1 and 2 before the dismissed
  // pair that names them. The two state tables are updated rather than inserted into, so their
  // rows must already exist. No photo row names a thumbnail, so the files written below are tied
  // to no row.
  void fill() {
    exec("INSERT INTO folders (id, path, created_at) VALUES (1, '/photos', 't');"
         "INSERT INTO photos (id, folder_id, path, file_name, created_at, updated_at) VALUES "
         "(1, 1, '/photos/a.jpg', 'a.jpg', 't', 't');"
         "INSERT INTO people (id, created_at, updated_at) VALUES (1, 't', 't'), (2, 't', 't');"
         "INSERT INTO faces (photo_id, box_x, box_y, box_width, box_height, person_id, created_at) VALUES "
         "(1, 0, 0, 1, 1, 1, 't');"
         "INSERT INTO dismissed_merge_suggestions (left_id, right_id, created_at) VALUES (1, 2, 't');"
         "INSERT INTO albums (id, name, created_at, updated_at) VALUES (1, 'Summer', 't', 't');"
         "INSERT INTO album_photos (album_id, photo_id, added_at) VALUES (1, 1, 't');"
         "INSERT INTO photo_keywords (photo_id, keyword) VALUES (1, 'beach');"
         "INSERT INTO photo_composition_overrides (photo_id, composition, created_at) VALUES (1, 'single', 't');"
         "INSERT INTO scan_issues (folder_id, path, stage, reason) VALUES (1, '/photos/x', 'Discovery', 'r');"
         "INSERT INTO settings (key, value) VALUES ('update_check', 'false');"
         "UPDATE scan_state SET folder_id=1, status='complete', total=4, completed=4, failed=1, "
         "started_at='s', finished_at='f';"
         "UPDATE face_index_state SET status='failed', total=4, completed=2, error='e', detector_size=1280;");
    // Three files lie in the folders the command removes; the fourth, under backups, lies outside
    // them and must survive.
    for (auto p : {state().thumbnails_dir / "a.jpg", state().faces_dir / "f.jpg", state().custom_dir / "c.jpg",
                   data_dir_ / "backups" / "catalog-v4-x.sqlite"})
      testing::write_file(p, "x");
  }
};

TEST_F(ClearCatalog, EmptiesEverythingButSettingsBackupsAndDetectorSize) {
  fill();
  int64_t before = revision();
  auto r = call("clear_catalog");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  for (const char* table : {"folders", "photos", "people", "faces", "dismissed_merge_suggestions", "albums",
                            "album_photos", "photo_keywords", "photo_composition_overrides", "scan_issues"})
    EXPECT_EQ(sql1(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(sql1("SELECT value FROM settings WHERE key='update_check'"), "false");
  // quote() turns a null into the text NULL; without it one null would make the whole joined value
  // null. The expected text reads as folder_id NULL, status idle, three zero counts, then two NULL
  // times.
  EXPECT_EQ(sql1("SELECT quote(folder_id)||status||total||completed||failed||quote(started_at)||quote(finished_at) "
                 "FROM scan_state"),
            "NULLidle000NULLNULL");
  // Status, three counts and error start over, while detector_size keeps the 1280 that fill wrote.
  EXPECT_EQ(sql1("SELECT status||total||completed||failed||quote(error)||detector_size FROM face_index_state"),
            "idle000NULL1280");
  EXPECT_TRUE(fs::is_directory(state().thumbnails_dir));
  EXPECT_TRUE(fs::is_empty(state().thumbnails_dir));
  EXPECT_FALSE(fs::exists(state().faces_dir));
  EXPECT_FALSE(fs::exists(state().custom_dir));
  EXPECT_TRUE(fs::exists(data_dir_ / "backups" / "catalog-v4-x.sqlite"));
  // The claim ends with the command, so the flag must be free again once the call has returned.
  EXPECT_FALSE(state().busy->load());

  auto lib = call("get_library_state");
  ASSERT_TRUE(lib.ok()) << lib.error();
  EXPECT_TRUE(lib->at("folders").empty());
  EXPECT_EQ(lib->at("scan").at("status"), "idle");
  EXPECT_EQ(lib->at("scan").at("revision"), before + 1);
}

TEST_F(ClearCatalog, AnEmptyCatalogWithoutDerivativeFoldersStillCountsARevision) {
  int64_t before = revision();
  // Checks the starting point: with no face folder, and the thumbnail folder removed on the next
  // line, the command has to get past missing folders.
  ASSERT_FALSE(fs::exists(state().faces_dir));
  fs::remove_all(state().thumbnails_dir);
  ASSERT_TRUE(call("clear_catalog").ok());
  // Deleting no rows still counts as a change, since the bump does not depend on what the owners
  // found.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_TRUE(fs::is_directory(state().thumbnails_dir));
}

TEST_F(ClearCatalog, RefusedOrFailedClearingChangesNothing) {
  fill();
  int64_t before = revision();
  // Plays the part of a running job, so the command is refused before it reaches the catalog. The
  // flag is put back by hand afterwards, or the second attempt would be refused as well.
  state().busy->store(true);
  auto r = call("clear_catalog");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Wait for the current scan, face index, or export to finish");
  state().busy->store(false);

  // A temporary trigger belongs to the connection that made it, and the command works through the
  // same one. It fires per row, so it needs the album that fill added.
  exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON albums BEGIN SELECT RAISE(ABORT, 'albums stay'); END");
  r = call("clear_catalog");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not clear catalog: albums stay");
  exec("DROP TRIGGER temp.refuse");
  EXPECT_FALSE(state().busy->load());

  // These checks cover both attempts: the one refused at the flag, and the one whose transaction
  // had begun and was undone.
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(sql1("SELECT COUNT(*) FROM photos"), "1");
  EXPECT_EQ(sql1("SELECT COUNT(*) FROM dismissed_merge_suggestions"), "1");
  EXPECT_EQ(sql1("SELECT status FROM scan_state"), "complete");
  EXPECT_TRUE(fs::exists(state().thumbnails_dir / "a.jpg"));
  EXPECT_TRUE(fs::exists(state().custom_dir / "c.jpg"));
}

}  // namespace
}  // namespace kavro::library
