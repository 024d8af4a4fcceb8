/*
 * Checks how subjects are judged clear, linked to faces, stored, read back as single or group,
 * overridden by the user, analyzed in a backfill and migrated from an older table. The first two
 * tests call pure functions on values built in place; the rest work on the fixture's catalog.
 * Tests that use a Database directly hold the catalog lock for it, while those that go through
 * commands, revision() or the backfill keep such access in inner blocks, so the lock is free again
 * before the call. Expected revisions are counted from a value read beforehand, so they depend on
 * the order of the calls.
 */
#include "composition/composition.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalog/revision.h"
#include "composition/migrate.h"
#include "recognition/models.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"
#include "support/paths.h"

namespace kavro::composition {
namespace {

using recognition::Subject;

// Every value lies well above its limit (0.9 against 0.75, 80 against 40, 0.5 against 0.24), so a
// test can make the subject unclear by changing a single field.
Subject clear_subject(recognition::Bounds b = {0.1f, 0.1f, 0.2f, 0.2f}) {
  Subject s;
  s.bounds = b;
  s.confidence = 0.9f;
  s.face_pixels = 80;
  s.detail = 0.5f;
  return s;
}

// The limits are inclusive and compared as floats. 0.24f widened to double is 0.23999999463558197,
// so a comparison with the double 0.24 would refuse the first row, which sits exactly on all three
// limits.
TEST(ClearRule, ThresholdsInSinglePrecision) {
  struct Case {
    float confidence, pixels, detail;
    bool reprint, clear;
  };
  // After the row on the limits, three rows miss one limit each: detail, confidence, then face
  // pixels. The last passes all three by far and is still not clear, because a reprint rules it
  // out whatever its numbers.
  const Case cases[] = {
      {0.75f, 40.0f, 0.24f, false, true},   {0.75f, 40.0f, 0.2399f, false, false},
      {0.7499f, 40.0f, 0.5f, false, false}, {0.9f, 39.9f, 0.5f, false, false},
      {0.99f, 200.0f, 0.9f, true, false},
  };
  for (const auto& c : cases) {
    Subject s;
    s.confidence = c.confidence;
    s.face_pixels = c.pixels;
    s.detail = c.detail;
    s.reprint = c.reprint;
    EXPECT_EQ(is_clear(s), c.clear) << c.confidence << " " << c.pixels << " " << c.detail;
  }
}

// Subjects choose in the order given, and a record once taken is gone. Subject a overlaps 10 and
// 11 by 0.038 / 0.042, about 0.9, and takes 11. Subject b would match 11 perfectly but comes
// later, so it gets 10. Subject c finds only 12 left, which it does not touch, and stays unlinked.
TEST(LinkFaces, HighestOverlapFirstComeFirstServed) {
  std::vector<FaceRecord> records{
      {10, {0.1f, 0.1f, 0.2f, 0.2f}}, {11, {0.1f, 0.1f, 0.2f, 0.2f}}, {12, {0.6f, 0.6f, 0.2f, 0.2f}}};
  std::vector<recognition::IndexedFace> faces(1);
  // This box equals that of record 12, while subject d's own box in the corner overlaps no record.
  // Link 12 can therefore only come from following d.face, an index into this vector.
  faces[0].bounds = {0.6f, 0.6f, 0.2f, 0.2f};
  Subject a = clear_subject({0.11f, 0.1f, 0.2f, 0.2f});  // equal IoU with 10 and 11: the later wins
  Subject b = clear_subject({0.1f, 0.1f, 0.2f, 0.2f});   // overlaps both; 10 is left for it
  Subject c = clear_subject({0.1f, 0.1f, 0.2f, 0.2f});   // nothing left
  Subject d = clear_subject({0.0f, 0.0f, 0.01f, 0.01f});
  d.face = 0;  // the face's box, not the subject's, is matched
  auto links = link_existing_faces({a, b, c, d}, faces, records);
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0], 11);
  EXPECT_EQ(links[1], 10);
  EXPECT_EQ(links[2], std::nullopt);
  EXPECT_EQ(links[3], 12);
  // Two empty boxes have a union of zero; the result must be 0 and not the NaN that 0/0 would
  // give, which would fail this check.
  EXPECT_FLOAT_EQ(box_iou({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
}

// Gives each test one photo with no composition stored yet. The lock taken in SetUp ends with it,
// so the test body can take it again.
class Composition : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto lock = state().lock_catalog();
    folder_ = testing::add_folder(lock.db(), "/lib");
    photo_ = testing::add_photo(lock.db(), folder_, "/lib/a.jpg");
  }
  // Takes the catalog lock for itself, so the tests call it only where they hold none.
  int64_t revision() {
    auto lock = state().lock_catalog();
    return *catalog::catalog_revision(lock.db());
  }
  int64_t folder_ = 0;
  int64_t photo_ = 0;
};

TEST_F(Composition, StoredSubjectsAndTheirReading) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  int64_t person = testing::add_person(db, "Ana");
  int64_t face = testing::add_face(db, {.photo = photo_, .person = person});
  int64_t rejected = testing::add_face(db, {.photo = photo_, .rejected = 1});
  // Two ways of being detected without being clear: too little detail, and a reprint whose numbers
  // are all good enough.
  Subject unclear = clear_subject();
  unclear.detail = 0.1f;
  Subject reprint = clear_subject();
  reprint.reprint = true;
  // The last subject has no face id entry and is not stored.
  ASSERT_TRUE(store_subjects(db, photo_,
                             {clear_subject(), unclear, reprint, clear_subject(), clear_subject()},
                             {face, std::nullopt, std::nullopt, rejected})
                  .ok());
  // Five subjects go in and three rows come out: besides the one without an entry, the clear
  // subject linked to the rejected face is left out too.
  EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM photo_subjects"), "3");
  // Storing subjects also stamps the photo itself with the rule version and the status, so no
  // separate call marks it as done.
  EXPECT_EQ(testing::rows(db,
                          "SELECT composition_version,composition_status,composition_failure_reason "
                          "FROM photos")[0],
            (std::vector<std::string>{"2", "complete", "NULL"}));
  auto c = photo_composition(db, photo_, std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error();
  // Single depends on the clear people alone. The unclear subject and the reprint raise the
  // detected count to 3 but do not make the photo a group.
  EXPECT_EQ(c->automatic, "single");
  EXPECT_EQ(c->clear_people, 1);
  EXPECT_EQ(c->detected_people, 3);
  EXPECT_TRUE(c->analyzed);
  EXPECT_EQ(c->reason, "One person is clearly visible.");
  // Re-storing replaces the subjects as a whole; a face-less subject can be clear.
  ASSERT_TRUE(store_subjects(db, photo_, {clear_subject(), clear_subject(), clear_subject()},
                             {face, std::nullopt, std::nullopt})
                  .ok());
  // Asked for a person, the sentence counts the others: three clear subjects less Ana make 2 more.
  // Asked for no one, as in the last check below, it counts all the clear ones.
  auto group = photo_composition(db, photo_, person);
  EXPECT_EQ(group->automatic, "group");
  EXPECT_EQ(group->reason, "This person is clear, with 2 clear people more.");
  // One other person is the boundary between the singular and the plural wording.
  ASSERT_TRUE(store_subjects(db, photo_, {clear_subject(), clear_subject()}, {face, std::nullopt}).ok());
  EXPECT_EQ(photo_composition(db, photo_, person)->reason, "This person is clear, with 1 clear person more.");
  EXPECT_EQ(photo_composition(db, photo_, std::nullopt)->reason, "2 clear people are visible.");
}

TEST_F(Composition, ReadingTable) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  int64_t person = testing::add_person(db, "Ana");
  int64_t other = testing::add_person(db);
  int64_t face = testing::add_face(db, {.photo = photo_, .person = person});
  // The subject linked to this face passes the clear rule, yet the reading for its person must
  // come out as not clearly visible, because the face is ignored.
  int64_t ignored = testing::add_face(db, {.photo = photo_, .person = other, .ignored = 1});
  Subject unclear = clear_subject();
  unclear.confidence = 0.5f;
  struct Case {
    std::vector<Subject> subjects;
    std::vector<std::optional<int64_t>> faces;
    std::optional<int64_t> person;
    const char* status;  // nullptr: leave as stored
    const char* automatic;
    const char* reason;
    bool analyzed;
  };
  // The first three cases ask about a person, the others about the photo as a whole. The last two
  // keep a clear subject in place, so only the photo's status can turn their reading into
  // unclassified.
  const Case cases[] = {
      {{clear_subject()},
       {face},
       person,
       nullptr,
       "single",
       "This person is clear and no one else is.",
       true},
      {{unclear},
       {face},
       person,
       nullptr,
       "unclassified",
       "This person is not clearly visible here, so it is not labeled Single or Group for them.",
       true},
      {{clear_subject()},
       {ignored},
       other,
       nullptr,
       "unclassified",
       "This person is not clearly visible here, so it is not labeled Single or Group for them.",
       true},
      {{unclear}, {std::nullopt}, std::nullopt, nullptr, "unclassified", "No one is clearly visible.", true},
      {{clear_subject()},
       {face},
       std::nullopt,
       "failed",
       "unclassified",
       "This photo could not be analyzed.",
       false},
      {{clear_subject()},
       {face},
       std::nullopt,
       "",
       "unclassified",
       "This photo has not been analyzed yet.",
       false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_subjects(db, photo_, c.subjects, c.faces).ok());
    // store_subjects leaves the status at complete, so another status has to be written after it.
    // The same call at the top of the loop undoes that for the next case, which keeps the cases
    // independent.
    if (c.status) {
      testing::exec_ok(db, *c.status ? std::string("UPDATE photos SET composition_status='") + c.status + "'"
                                     : "UPDATE photos SET composition_status=NULL");
    }
    auto r = photo_composition(db, photo_, c.person);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->automatic, c.automatic) << c.reason;
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->analyzed, c.analyzed) << c.reason;
  }
  // An unknown photo id is a failure with its own message, not a reading with zero people.
  auto missing = photo_composition(db, 9999, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "That photo is no longer in the catalog");
}

TEST_F(Composition, OverridesThroughTheCommands) {
  int64_t before = revision();
  auto r = call("set_photo_composition", {{"photoId", photo_}, {"composition", "group"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["overrideValue"], "group");
  EXPECT_EQ((*r)["automatic"], "unclassified");  // the override never changes the reading
  // The order of the keys is checked as well as their names; an object that sorted its keys would
  // put analyzed before automatic.
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"automatic", "overrideValue", "clearPeople", "detectedPeople",
                                            "analyzed", "reason"}));
  EXPECT_EQ(revision(), before + 1);

  // The value is matched with its case. A refused call must leave both the revision and the
  // override set before it untouched.
  auto bad = call("set_photo_composition", {{"photoId", photo_}, {"composition", "Group"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Choose Single or Group");
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ((*call("get_photo_composition", {{"photoId", photo_}}))["overrideValue"], "group");

  // A null composition removes the override. The first call takes the revision to before + 2 and
  // the second, with nothing left to remove, to before + 3.
  ASSERT_TRUE(call("set_photo_composition", {{"photoId", photo_}, {"composition", nullptr}}).ok());
  ASSERT_TRUE(call("set_photo_composition", {{"photoId", photo_}, {"composition", nullptr}}).ok());
  EXPECT_EQ(revision(), before + 3);  // removing nothing still counts as a change
  EXPECT_TRUE((*call("get_photo_composition", {{"photoId", photo_}}))["overrideValue"].is_null());

  {
    auto lock = state().lock_catalog();
    testing::orphan_photo(lock.db(), photo_);
  }
  // Both the photo and the value are wrong here, and the photo's message is the one that comes
  // back: the photo is checked before the value.
  auto gone = call("set_photo_composition", {{"photoId", photo_}, {"composition", "bad"}});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "That photo is no longer in the catalog");
}

// A reading asked for a person who is not there changes nothing.
TEST_F(Composition, AnOverrideForAPersonWhoIsNotThereIsRefused) {
  int64_t ana = 0;
  {
    auto lock = state().lock_catalog();
    ana = testing::add_person(lock.db(), "Ana");
  }
  const int64_t before = revision();
  // Ana is the only person added, so ana + 1 is an id just past a real one; the others are zero
  // and negative ids, near and far. None may be taken as if no person had been given, which would
  // set the override.
  for (int64_t person : {int64_t{-1}, int64_t{0}, int64_t{-1000000000000000000}, ana + 1}) {
    SCOPED_TRACE(person);
    auto r = call("set_photo_composition", {{"photoId", photo_}, {"composition", "group"}, {"personId", person}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "This person is no longer in the catalog");
    EXPECT_EQ(revision(), before);
    EXPECT_TRUE((*call("get_photo_composition", {{"photoId", photo_}}))["overrideValue"].is_null());
  }
  // The same call with a real person succeeds, so the refusals above were due to the id. Reaching
  // exactly before + 1 also shows that none of them moved the revision.
  auto r = call("set_photo_composition", {{"photoId", photo_}, {"composition", "single"}, {"personId", ana}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["overrideValue"], "single");
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(Composition, PendingAndSummary) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  EXPECT_FALSE(*has_pending_composition(db));  // faces not analysed yet
  testing::exec_ok(db, "UPDATE photos SET face_status='complete'");
  EXPECT_TRUE(*has_pending_composition(db));
  int64_t offline = testing::add_folder(db, "/media/disk", "disconnected");
  testing::add_photo(db, offline, "/media/disk/b.jpg", "complete");
  // Both photos now have their faces analyzed, so the disconnected folder is the only thing that
  // keeps the second one out of the pending count.
  testing::exec_ok(db, "UPDATE photos SET face_status='complete'");
  auto s = summary(db);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->pending, 1);
  ASSERT_TRUE(mark_failed(db, photo_, "broken").ok());
  EXPECT_FALSE(*has_pending_composition(db));  // failed under version 2 is not pending
  // An outdated version makes even a failed photo pending again, so it gets another try under the
  // current rule.
  testing::exec_ok(db, "UPDATE photos SET composition_version=1 WHERE id=" + std::to_string(photo_));
  EXPECT_TRUE(*has_pending_composition(db));
  ASSERT_TRUE(set_override(db, photo_, "single").ok());
  // The counts are not exclusive: the one reachable photo is failed, pending because of its old
  // version, and overridden, all at once. They cannot be added up to a number of photos.
  s = summary(db);
  EXPECT_EQ(s->failed, 1);
  EXPECT_EQ(s->analyzed, 0);
  EXPECT_EQ(s->overrides, 1);
  nlohmann::ordered_json j = *s;
  EXPECT_EQ(j.dump(), R"({"analyzed":0,"pending":1,"failed":1,"overrides":1})");
}

class CompositionPass : public Composition {};

// The fixture's photo has no completed face analysis, so nothing is pending. The run then succeeds
// without even the opening report of zeros.
TEST_F(CompositionPass, EmptyListReportsNothing) {
  int calls = 0;
  auto st = run_composition_backfill(state().catalog_connection, 640, *state().cancel,
                                     [&](int64_t, int64_t, int64_t) { ++calls; });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(calls, 0);
}

TEST_F(CompositionPass, StoresRealSubjectsMarksBrokenFilesAndLeavesGoneOnesPending) {
  namespace fs = std::filesystem;
  const fs::path dir = temp_.path() / "lib";
  fs::create_directories(dir);
  fs::copy_file(testing::source_dir() / "tests/data/downloads/photos/sample1.jpg", dir / "one.jpg");
  std::ofstream(dir / "broken.jpg") << "not a photo";
  int64_t real = 0, broken = 0, gone = 0, face = 0;
  {
    auto lock = state().lock_catalog();
    auto& db = lock.db();
    // The fixture's photo would otherwise become a fourth pending one, since the face_status
    // update below covers the whole table, and the expected totals are 3.
    testing::exec_ok(db, "DELETE FROM photos");
    int64_t folder = testing::add_folder(db, dir.string());
    real = testing::add_photo(db, folder, (dir / "one.jpg").string(), "complete");
    broken = testing::add_photo(db, folder, (dir / "broken.jpg").string(), "complete");
    // No file is made under this name, which stands for a photo whose disk is away while its
    // folder still counts as connected.
    gone = testing::add_photo(db, folder, (dir / "unplugged.jpg").string(), "complete");
    testing::exec_ok(db, "UPDATE photos SET face_status='complete'");
    face = testing::add_face(db, {.photo = real, .box = {0.0f, 0.0f, 1e-3f, 1e-3f}});
  }
  std::vector<std::array<int64_t, 3>> reports;
  int64_t before = revision();
  auto st = run_composition_backfill(state().catalog_connection, 640, *state().cancel,
                                     [&](int64_t c, int64_t f, int64_t t) {
                                       reports.push_back({c, f, t});
                                     });
  ASSERT_TRUE(st.ok()) << st.error();
  // Each triple is completed, failed, total, and completed includes the failures. The broken file
  // gives {2, 1, 3}; the absent one gives {3, 2, 3}, so it counts as failed in this run although
  // its row is not marked.
  EXPECT_EQ(reports, (std::vector<std::array<int64_t, 3>>{{0, 0, 3}, {1, 0, 3}, {2, 1, 3}, {3, 2, 3}}));
  // The whole run raises the revision once, not once for each photo.
  EXPECT_EQ(revision(), before + 1);
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  auto status = [&](int64_t id) {
    return testing::rows(db,
                         "SELECT composition_status, composition_failure_reason IS NOT NULL FROM photos "
                         "WHERE id=" +
                             std::to_string(id))[0];
  };
  EXPECT_EQ(status(real), (std::vector<std::string>{"complete", "0"}));
  EXPECT_EQ(status(broken), (std::vector<std::string>{"failed", "1"}));
  // The status stays NULL so that a later run picks the photo up again once its file is back; a
  // failed status would settle it under this version.
  EXPECT_EQ(status(gone), (std::vector<std::string>{"NULL", "0"}));
  EXPECT_NE(testing::scalar(db, "SELECT COUNT(*) FROM photo_subjects WHERE photo_id=" + std::to_string(real)),
            "0");
  // The tiny face record overlaps nothing, so no subject links to it.
  EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM photo_subjects WHERE face_id=" + std::to_string(face)),
            "0");
  EXPECT_TRUE(*has_pending_composition(db));  // the unplugged one
}

TEST_F(CompositionPass, StopsBetweenPhotos) {
  {
    auto lock = state().lock_catalog();
    testing::exec_ok(lock.db(), "UPDATE photos SET face_status='complete'");
  }
  // The run does not clear this flag itself; claim_job does that when a job starts. Set
  // beforehand, with one photo pending, it must end the run with the stop message as a failure.
  state().cancel->store(true);
  auto st = run_composition_backfill(state().catalog_connection, 640, *state().cancel,
                                     [](int64_t, int64_t, int64_t) {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Stopped by user. Resume to continue.");
}

}  // namespace
}  // namespace kavro::composition

namespace kavro::composition {
namespace {

class CompositionMigration : public testing::AppFixture {};

TEST_F(CompositionMigration, RenamesSharpnessAndRederivesClearOnce) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  int64_t folder = testing::add_folder(db, "/lib");
  int64_t photo = testing::add_photo(db, folder, "/lib/a.jpg");
  // Takes the catalog back to the older form: the column is called sharpness and no rule version
  // is stored. The photo needs composition_version 2, because the recomputation passes over the
  // subjects of photos with another version.
  testing::exec_ok(
      db,
      "DROP TABLE photo_subjects; CREATE TABLE photo_subjects (id INTEGER PRIMARY KEY, photo_id INTEGER "
      "NOT NULL REFERENCES photos(id) ON DELETE CASCADE, box_x REAL NOT NULL, box_y REAL NOT NULL, "
      "box_width REAL NOT NULL, box_height REAL NOT NULL, confidence REAL NOT NULL, face_pixels REAL "
      "NOT NULL, sharpness REAL NOT NULL, reprint INTEGER NOT NULL DEFAULT 0, clear INTEGER NOT NULL, "
      "face_id INTEGER REFERENCES faces(id) ON DELETE SET NULL);"
      "DELETE FROM settings WHERE key='clear_rule_version';"
      "UPDATE photos SET composition_version=2;");
  // Stored exactly as the writer stores single-precision values.
  for (float detail : {0.24f, 0.2399f}) {
    auto st = db.prepare(
        "INSERT INTO photo_subjects(photo_id,box_x,box_y,box_width,box_height,confidence,"
        "face_pixels,sharpness,clear) VALUES(?1,0,0,0.1,0.1,?2,40.0,?3,0)");
    // Widening keeps the float's exact value, so 0.24f arrives as the very number the migration
    // compares with and passes, while 0.2399f falls below it. Both rows start with clear at 0, so
    // a 1 can only come from the recomputation.
    st->bind(1, photo).bind(2, double(0.75f)).bind(3, double(detail));
    ASSERT_TRUE(st->run().ok());
  }
  ASSERT_TRUE(migrate(db).ok());
  // 0.23995 lies between the two stored values, so the first column shows that each row kept its
  // own number through the renaming.
  EXPECT_EQ(testing::rows(db, "SELECT detail>0.23995, clear FROM photo_subjects ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "1"}, {"0", "0"}}));
  EXPECT_EQ(testing::scalar(db, "SELECT value FROM settings WHERE key='clear_rule_version'"), "2");
  // Spoils the flags on purpose: a second recomputation would set the first row back to 1 and the
  // sum to 1. It stays 0 because the stored rule version already matches.
  testing::exec_ok(db, "UPDATE photo_subjects SET clear=0");
  ASSERT_TRUE(migrate(db).ok());
  EXPECT_EQ(testing::scalar(db, "SELECT SUM(clear) FROM photo_subjects"), "0");  // nothing recomputed
}

}  // namespace
}  // namespace kavro::composition
