/*
 * Checks the face index state against a real catalog: rows are written with plain SQL and the
 * support helpers, then the derived size, version, status, counts and pending flag are compared
 * with what those rows imply. Cases in a table run one after another on the same database, so
 * their order matters wherever nothing resets the rows between them. The tests that call the
 * functions directly hold the catalog lock throughout, while the command test gives it up before
 * its call. The last test runs the migration on an older form of the state table.
 */
#include "indexing/state.h"

#include <gtest/gtest.h>

#include "indexing/migrate.h"
#include "recognition/models.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::indexing {
namespace {

// Both versions come from face_model_version, so the tests follow its wording. While the stored
// size is 640, v640 is the active version and v1280 marks a photo as stale.
class FaceState : public testing::AppFixture {
 protected:
  std::string v640 = recognition::face_model_version(640);
  std::string v1280 = recognition::face_model_version(1280);
};

TEST_F(FaceState, DetectorSizeReadsOnly1280AsHighDetail) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  struct Case {
    const char* sql;
    uint32_t size;
  };
  // The DELETE has to come last: an UPDATE after it would find no row to change, and the checks
  // after the loop rely on the row being gone.
  const Case cases[] = {
      {"UPDATE face_index_state SET detector_size=1280", 1280},
      {"UPDATE face_index_state SET detector_size=800", 640},
      {"UPDATE face_index_state SET detector_size=640", 640},
      {"DELETE FROM face_index_state", 640},
  };
  for (const auto& c : cases) {
    testing::exec_ok(db, c.sql);
    EXPECT_EQ(*detector_size(db), c.size) << c.sql;
    EXPECT_EQ(*active_model_version(db), recognition::face_model_version(c.size)) << c.sql;
  }
  // Spelled out by hand, so that a change to the detector or grouping part of the version, which
  // would make stored analyses stale, shows up here.
  EXPECT_EQ(v640, "yunet-2023mar-640-t60+" + std::string(recognition::kRecognizerName) + "+grouping-v7");
  // The same missing row that detector_size answers with 640 is a failure for the whole record.
  auto r = state_with_counts(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Query returned no rows");
}

TEST_F(FaceState, StaleVersionsTurnCompleteIntoIdle) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  int64_t folder = testing::add_folder(db, "/lib");
  testing::add_photo(db, folder, "/lib/never.jpg");
  struct Case {
    const char* stored;
    bool stale_photo;
    const char* reported;
  };
  // The first case must run before the stale photo exists, because that photo stays in the catalog
  // for all the cases after it.
  const Case cases[] = {
      {"complete", false, "complete"},  // never-analysed photos do not count
      {"complete", true, "idle"},
      {"failed", true, "failed"},
      {"indexing", true, "indexing"},
  };
  int64_t stale = 0;
  for (const auto& c : cases) {
    // Zero means the photo has not been added yet; later cases reuse it, so the path is inserted
    // only once.
    if (c.stale_photo && !stale) stale = testing::add_photo(db, folder, "/lib/old.jpg", "complete", v1280);
    testing::exec_ok(db, std::string("UPDATE face_index_state SET status='") + c.stored + "'");
    auto s = state_with_counts(db);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->status, c.reported) << c.stored;
  }
  // The same photo out of the library does not make the state stale.
  testing::orphan_photo(db, stale);
  // The last case left 'indexing' behind, which would be reported unchanged with or without a
  // stale photo; only a stored 'complete' can show the difference.
  testing::exec_ok(db, "UPDATE face_index_state SET status='complete'");
  EXPECT_EQ(state_with_counts(db)->status, "complete");
}

// Seven faces are added; the ignored one and the one in the orphaned photo drop out, leaving 5. Of
// the people, the first has faces in photos a and b and counts. The second has two in a and one in
// the orphaned c, so one photo remains. The third's face in b is ignored, which also leaves one
// photo. That makes 1.
TEST_F(FaceState, CountsVisibleFacesAndPeopleOfTwoPhotos) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  int64_t folder = testing::add_folder(db, "/lib");
  int64_t a = testing::add_photo(db, folder, "/lib/a.jpg");
  int64_t b = testing::add_photo(db, folder, "/lib/b.jpg");
  int64_t c = testing::add_photo(db, folder, "/lib/c.jpg");
  int64_t two = testing::add_person(db);
  int64_t one = testing::add_person(db);
  int64_t hidden = testing::add_person(db);
  testing::add_face(db, {.photo = a, .person = two});
  testing::add_face(db, {.photo = b, .person = two});
  testing::add_face(db, {.photo = a, .person = one});
  testing::add_face(db, {.photo = a, .person = one});
  testing::add_face(db, {.photo = a, .person = hidden});
  testing::add_face(db, {.photo = b, .person = hidden, .ignored = 1});
  testing::add_face(db, {.photo = c, .person = one});
  testing::orphan_photo(db, c);
  auto s = state_with_counts(db);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->faces, 5);
  EXPECT_EQ(s->people, 1);
  // 70 and 8 match nothing in the catalog, so seeing them returned proves that given counts
  // replace the recount.
  auto given = state_with_counts(db, FaceCounts{70, 8});
  EXPECT_EQ(given->faces, 70);
  EXPECT_EQ(given->people, 8);
}

TEST_F(FaceState, PendingPhotos) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  EXPECT_FALSE(*has_pending_photos(db));
  int64_t folder = testing::add_folder(db, "/lib");
  int64_t p = testing::add_photo(db, folder, "/lib/a.jpg", "complete", v640);
  EXPECT_FALSE(*has_pending_photos(db));
  struct Case {
    const char* set;
    bool pending;
  };
  // The first four cases each break one condition of a finished analysis. The last also has no
  // model version, yet is not pending, because the test on the scan status comes before any test
  // on the faces.
  const Case cases[] = {
      {"face_status='pending'", true},
      {"face_status='failed'", true},
      {"face_status='complete', face_model_version=NULL", true},
      {"face_model_version='yunet-2023mar-1280-t60+x+grouping-v7'", true},
      {"face_model_version=NULL, status='pending'", false},  // not scanned yet
  };
  for (const auto& c : cases) {
    // Puts the photo back to fully analysed before each case, so that no case passes because of
    // what an earlier one left behind.
    testing::exec_ok(
        db, "UPDATE photos SET status='complete', face_status='complete', face_model_version='" + v640 + "'");
    testing::exec_ok(db, std::string("UPDATE photos SET ") + c.set);
    EXPECT_EQ(*has_pending_photos(db), c.pending) << c.set;
  }
  // Analysed, with faces whose crops are of an earlier form: waiting too;
  // without a face that has a crop, or with current crops, not.
  testing::exec_ok(
      db, "UPDATE photos SET status='complete', face_status='complete', face_model_version='" + v640 + "'");
  // The photo has no crop version, but with no thumbnail on its face there is nothing to cut
  // again.
  testing::add_face(db, {.photo = p, .model_version = v640});
  EXPECT_FALSE(*has_pending_photos(db)) << "no crop";
  // One face with a thumbnail is enough, although the other face still has none.
  testing::add_face(db, {.photo = p, .model_version = v640, .thumbnail = "/faces/1-1-0.jpg"});
  EXPECT_TRUE(*has_pending_photos(db)) << "crops of no form";
  testing::exec_ok(db, "UPDATE photos SET face_crop_version='" + std::string(kFaceCropVersion) + "'");
  EXPECT_FALSE(*has_pending_photos(db)) << "current crops";
  testing::exec_ok(db, "UPDATE photos SET face_crop_version='an earlier form'");
  EXPECT_TRUE(*has_pending_photos(db)) << "crops of an earlier form";
  // Leaves the photo pending by its face status as well, so the final false can come only from its
  // having left the library.
  testing::exec_ok(db, "UPDATE photos SET status='complete', face_status='pending'");
  testing::orphan_photo(db, p);
  EXPECT_FALSE(*has_pending_photos(db));
}

TEST_F(FaceState, CommandReturnsTheRecordInOrder) {
  {
    // The block releases the lock before the call, since the command takes the catalog lock
    // itself.
    auto lock = state().lock_catalog();
    testing::exec_ok(lock.db(),
                     "UPDATE face_index_state SET detector_size=1280, total=4, completed=2, failed=1, "
                     "current_file='/lib/a.jpg'");
  }
  auto r = call("get_face_index_state");
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> keys;
  // Walks the keys in the order they were written, which a comparison of whole objects by key
  // would not check.
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "total", "completed", "failed", "faces", "people",
                                      "currentFile", "error", "modelVersion", "detectorSize", "revision"}));
  // The version follows the stored 1280, although no photo has been analysed with it.
  EXPECT_EQ((*r)["modelVersion"], v1280);
  EXPECT_EQ((*r)["detectorSize"], 1280);
  EXPECT_EQ((*r)["currentFile"], "/lib/a.jpg");
  EXPECT_TRUE((*r)["error"].is_null());
  EXPECT_EQ((*r)["completed"], 2);
}

}  // namespace
}  // namespace kavro::indexing

namespace kavro::indexing {
namespace {

class FaceMigration : public testing::AppFixture {};

TEST_F(FaceMigration, OlderStateTableGainsTheDetectorSizeAndRerunsAreHarmless) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  // Rebuilds the table without a detector_size column and with one filled row, so the migration
  // has both a column to add and values to preserve.
  testing::exec_ok(
      db,
      "DROP TABLE face_index_state; CREATE TABLE face_index_state (id INTEGER PRIMARY KEY CHECK(id=1), "
      "status TEXT NOT NULL DEFAULT 'idle', total INTEGER NOT NULL DEFAULT 0, completed INTEGER NOT NULL "
      "DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0, current_file TEXT, error TEXT); "
      "INSERT INTO face_index_state(id,status,total) VALUES(1,'complete',7);");
  ASSERT_TRUE(migrate(db).ok());
  EXPECT_EQ(testing::rows(db, "SELECT status,total,detector_size FROM face_index_state")[0],
            (std::vector<std::string>{"complete", "7", "640"}));
  // The text of the whole schema is taken after the first run; an equal text after the second
  // shows that nothing was added twice.
  const std::string schema = testing::scalar(db, "SELECT group_concat(sql, ';') FROM sqlite_master");
  ASSERT_TRUE(migrate(db).ok());
  EXPECT_EQ(testing::scalar(db, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  // The row with id 1 was there beforehand, so the reruns must neither remove it nor add another.
  EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM face_index_state"), "1");
}

}  // namespace
}  // namespace kavro::indexing
