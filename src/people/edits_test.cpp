/*
 * Drives the people edits through their commands and checks the result with SQL on the catalog.
 * Each test builds people and faces with the fixture helpers, calls commands such as merge_people
 * by name, then reads back rows, the catalog revision and the edit generation. The two counters
 * answer different questions: in these tests a refused or no-op edit leaves the revision alone,
 * while the generation moves on every merge, removal, move or person rejection, refused or not.
 * Helpers take the catalog lock only for their own work, because the commands lock it themselves.
 */
#include "people/edits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::people {
namespace {

using testing::add_face;
using testing::add_folder;
using testing::add_person;
using testing::add_photo;
using testing::FaceRow;

class PeopleEditsTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The lock is a local, so it is released when SetUp returns; a command called while it was
    // held could not take the catalog lock for its own run.
    auto lock = state().lock_catalog();
    folder_ = add_folder(lock.db(), "/lib");
  }
  int64_t person(std::optional<std::string> name = std::nullopt) {
    return with_db([&](auto& db) { return add_person(db, name); });
  }
  // Puts every face on a new photo of its own, so a person's photoCount equals the number of their
  // visible faces. The default row is a visible, automatic face with confidence 0.9.
  int64_t face(int64_t p, double confidence = 0.9, std::string assignment = "automatic", int ignored = 0) {
    return with_db([&](auto& db) {
      // The counter is raised before use, giving /lib/1.jpg, /lib/2.jpg and so on, so no two faces
      // in a test share a path.
      const int64_t ph = add_photo(db, folder_, "/lib/" + std::to_string(++n_) + ".jpg");
      return add_face(db, FaceRow{.photo = ph,
                                  .person = p,
                                  .ignored = ignored,
                                  .assignment = assignment,
                                  .confidence = confidence});
    });
  }
  // Compared only as text, for equal or different; no test relies on its size or on how far one
  // edit advances it.
  std::string revision() { return q("SELECT value FROM settings WHERE key='catalog_revision'"); }
  // Read from the running state rather than the catalog, so it counts edits even when their
  // transaction changed nothing.
  uint64_t generation() { return state().edit_generation->load(); }
  std::string source_of(int64_t f) {
    return q("SELECT assignment_source FROM faces WHERE id=" + std::to_string(f));
  }

  int64_t folder_ = 0;
  int n_ = 0;
};

TEST_F(PeopleEditsTest, NamingTrimsCountsScalarsAndMarksAutomaticFaces) {
  const int64_t p = person();
  const int64_t automatic = face(p);
  const int64_t moved = face(p, 0.9, "moved");
  // Holds 79 letters despite its name, so one more character reaches the limit of 80 and two more
  // pass it.
  const std::string eighty(79, 'a');
  struct Case {
    std::string name;
    std::optional<std::string> error;
    std::string stored;
  };
  // The cases run in order on one person, and a refused name must leave the one before it: the
  // third case expects the emoji name stored by the second. That emoji is four bytes but one
  // scalar, so 79 letters plus it make 83 bytes and still fit in 80 characters.
  const Case cases[] = {
      {"  " + eighty + "b  ", std::nullopt, eighty + "b"},
      {eighty + "\xF0\x9F\x98\x80", std::nullopt, eighty + "\xF0\x9F\x98\x80"},
      {eighty + "bc", kNameTooLong, eighty + "\xF0\x9F\x98\x80"},
      {" Ana\xE2\x80\x83", std::nullopt, "Ana"},
      {"   ", std::nullopt, "NULL"},
      // Control characters count as white space.
      {std::string("Ann\0Lee", 7), std::nullopt, "Ann Lee"},
      {"Bo\r\n\tKim\x1b", std::nullopt, "Bo Kim"},
      {std::string("\0", 1), std::nullopt, "NULL"},
      {"\x01\x7f\xC2\x85", std::nullopt, "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = revision();
    auto r = call("name_person", {{"personId", p}, {"name", c.name}});
    // A refusal must leave the revision as it was, while each accepted name must change it,
    // including one that trims to nothing and is stored as NULL.
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(revision(), before);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->is_null());
      EXPECT_NE(revision(), before);
    }
    EXPECT_EQ(q("SELECT name FROM people WHERE id=" + std::to_string(p)), c.stored);
  }
  // Clearing the name leaves named faces named; other sources never change.
  EXPECT_EQ(source_of(automatic), "named");
  // Naming turns only automatic faces into named ones; a face the user moved keeps its own source.
  EXPECT_EQ(source_of(moved), "moved");
  const auto before = revision();
  EXPECT_EQ(call("name_person", {{"personId", 9999}, {"name", "X"}}).error(), kPersonGone);
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(generation(), 0u);  // naming never reloads samples
}

TEST_F(PeopleEditsTest, MergeMovesFacesAndKeepsOrTakesTheName) {
  const int64_t source = person("Ana");
  const int64_t target = person();
  const int64_t a = face(source, 0.5, "automatic");
  const int64_t n = face(source, 0.5, "named");
  const int64_t m = face(source, 0.5, "moved");
  // Has the highest confidence of all, 0.99, but is ignored. It must follow the merge to the
  // target without being counted or becoming the representative face.
  const int64_t ig = face(source, 0.99, "removed", 1);
  const int64_t best = face(target, 0.95);
  auto r = call("merge_people", {{"sourceId", source}, {"targetId", target}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["id"], target);
  EXPECT_EQ((*r)["name"], "Ana");
  // Three visible faces come from the source and one from the target, each on its own photo: 3 + 1
  // = 4. The ignored face adds nothing.
  EXPECT_EQ((*r)["photoCount"], 4);
  // Automatic and moved faces become merged, whereas named and removed ones keep their source.
  EXPECT_EQ(source_of(a), "merged");
  EXPECT_EQ(source_of(n), "named");
  EXPECT_EQ(source_of(m), "merged");
  EXPECT_EQ(source_of(ig), "removed");
  EXPECT_EQ(q("SELECT person_id FROM faces WHERE id=" + std::to_string(ig)), std::to_string(target));
  EXPECT_EQ(q("SELECT COUNT(*) FROM people WHERE id=" + std::to_string(source)), "0");
  // The representative is chosen again over the joined faces: 0.95 beats the three at 0.5, and the
  // ignored 0.99 does not compete.
  EXPECT_EQ(q("SELECT representative_face_id FROM people WHERE id=" + std::to_string(target)),
            std::to_string(best));
  EXPECT_EQ(generation(), 1u);

  // An unnamed source keeps the named target's name.
  const int64_t unnamed = person();
  face(unnamed);
  r = call("merge_people", {{"sourceId", unnamed}, {"targetId", target}});
  EXPECT_EQ((*r)["name"], "Ana");
}

TEST_F(PeopleEditsTest, MergeRefusalsStillCountAsEdits) {
  const int64_t p = person();
  face(p);
  struct Case {
    int64_t source, target;
    std::string error;
  };
  // Covers the same person on both sides, a missing target and a missing source. The first pair
  // names an existing person, so the error comes from the two ids being equal.
  const Case cases[] = {{p, p, kSamePerson}, {p, 999, kPersonGone}, {999, p, kPersonGone}};
  uint64_t expected = 0;
  for (const auto& c : cases) {
    const auto before = revision();
    EXPECT_EQ(call("merge_people", {{"sourceId", c.source}, {"targetId", c.target}}).error(), c.error);
    // The expected value rises before each comparison, so the three refusals must bring the
    // generation to 1, 2 and 3 while the revision stays put.
    EXPECT_EQ(generation(), ++expected);
    EXPECT_EQ(revision(), before);
  }
}

TEST_F(PeopleEditsTest, MergeAnswersWithAFallbackWhenTheTargetIsNotPresent) {
  // The target's only faces lie outside the library, so it cannot be read back.
  const int64_t source = person("Bo");
  const int64_t target = person();
  const int64_t f = face(target);
  // Takes the target's only photo out of the library. The person row remains, so the merge can
  // succeed, but no visible library face is left to load a record from.
  with_db([&](auto& db) {
    testing::orphan_photo(
        db, std::stoll(testing::scalar(db, "SELECT photo_id FROM faces WHERE id=" + std::to_string(f))));
    return 0;
  });
  auto r = call("merge_people", {{"sourceId", source}, {"targetId", target}});
  ASSERT_TRUE(r.ok()) << r.error();
  // Compares the serialized text, so the key order and the explicit null count as well as the
  // values. The name is the one taken over from the source, and the count is 0.
  EXPECT_EQ(r->dump(),
            R"({"id":)" + std::to_string(target) +
                R"(,"name":"Bo","photoCount":0,"representativeThumbnail":null,"coverSource":"automatic"})");
}

TEST_F(PeopleEditsTest, FaceRemovalsRefreshOrDeleteThePerson) {
  for (bool rejected : {false, true}) {
    SCOPED_TRACE(rejected);
    const int64_t p = person();
    const int64_t top = face(p, 0.9);
    // Two faces tie at 0.5 once the top face is gone. The one created first, with the lower id,
    // must become the representative.
    const int64_t tie_low = face(p, 0.5);
    face(p, 0.5);
    // Links a photo subject to the top face, to tell the two commands apart: rejecting the face
    // deletes the row, ignoring it keeps the row.
    with_db([&](auto& db) {
      testing::exec_ok(
          db,
          "INSERT INTO photo_subjects(photo_id,box_x,box_y,box_width,box_height,confidence,"
          "face_pixels,detail,clear,face_id) SELECT photo_id,0,0,1,1,1,100,1,1,id FROM faces WHERE id=" +
              std::to_string(top));
      return 0;
    });
    const char* command = rejected ? "reject_face" : "ignore_face";
    const auto gen = generation();
    ASSERT_TRUE(call(command, {{"faceId", top}}).ok());
    EXPECT_EQ(generation(), gen + 1);
    // Joins four columns into one string: ignored, rejected, source and person, with a dash for no
    // person. Ignoring gives 10removed- and rejecting gives 11removed-.
    EXPECT_EQ(q("SELECT ignored||rejected||assignment_source||COALESCE(person_id,'-') FROM faces WHERE id=" +
                std::to_string(top)),
              std::string("1") + (rejected ? "1" : "0") + "removed-");
    EXPECT_EQ(q("SELECT COUNT(*) FROM photo_subjects WHERE face_id=" + std::to_string(top)),
              rejected ? "0" : "1");
    EXPECT_EQ(q("SELECT representative_face_id FROM people WHERE id=" + std::to_string(p)),
              std::to_string(tie_low));
    // Once removed, a face is no longer in any group.
    EXPECT_EQ(call(command, {{"faceId", top}}).error(), kFaceNotInGroup);
  }
  const int64_t last = person();
  const int64_t only = face(last);
  // Taking away a person's only visible face deletes the person too.
  ASSERT_TRUE(call("ignore_face", {{"faceId", only}}).ok());
  EXPECT_EQ(q("SELECT COUNT(*) FROM people WHERE id=" + std::to_string(last)), "0");

  // A visible library face that belongs to nobody. It must be refused just like an id that does
  // not exist.
  const int64_t loose = with_db(
      [&](auto& db) { return add_face(db, FaceRow{.photo = add_photo(db, folder_, "/lib/loose.jpg")}); });
  const auto before = revision();
  for (const char* command : {"ignore_face", "reject_face"}) {
    EXPECT_EQ(call(command, {{"faceId", loose}}).error(), kFaceNotInGroup);
    EXPECT_EQ(call(command, {{"faceId", 123456}}).error(), kFaceNotInGroup);
  }
  // Both ids are bad here, since this person was deleted above. The expected error shows that the
  // face is checked before the person.
  EXPECT_EQ(call("move_face", {{"faceId", loose}, {"personId", last}}).error(), kFaceNotInGroup);
  EXPECT_EQ(revision(), before);
}

TEST_F(PeopleEditsTest, MovingAFace) {
  const int64_t from = person();
  const int64_t to = person("Cy");
  const int64_t f = face(from);
  face(to, 0.1);
  auto before = revision();
  // Moving a face to the person it already belongs to succeeds without a write: the revision and
  // the automatic source both stay.
  ASSERT_TRUE(call("move_face", {{"faceId", f}, {"personId", from}}).ok());
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(source_of(f), "automatic");
  EXPECT_EQ(call("move_face", {{"faceId", f}, {"personId", 999}}).error(), kPersonGone);
  ASSERT_TRUE(call("move_face", {{"faceId", f}, {"personId", to}}).ok());
  EXPECT_EQ(source_of(f), "moved");
  // The moved face was the only one of its old person, who is deleted. In the new person its 0.9
  // beats the existing 0.1, so it becomes the representative.
  EXPECT_EQ(q("SELECT COUNT(*) FROM people WHERE id=" + std::to_string(from)), "0");
  EXPECT_EQ(q("SELECT representative_face_id FROM people WHERE id=" + std::to_string(to)), std::to_string(f));
  // Three calls were made, and the no-op and the refused one count as much as the real move.
  EXPECT_EQ(generation(), 3u);
}

TEST_F(PeopleEditsTest, RejectingAPerson) {
  const int64_t p = person();
  const int64_t visible = face(p);
  const int64_t ignored = face(p, 0.9, "automatic", 1);
  ASSERT_TRUE(call("reject_person", {{"personId", p}}).ok());
  EXPECT_EQ(q("SELECT rejected||assignment_source FROM faces WHERE id=" + std::to_string(visible)),
            "1removed");
  // Only visible faces are rejected. The ignored one keeps its source and is not marked as not a
  // face, although its person is deleted.
  EXPECT_EQ(q("SELECT rejected||assignment_source FROM faces WHERE id=" + std::to_string(ignored)),
            "0automatic");
  EXPECT_EQ(q("SELECT COUNT(*) FROM people WHERE id=" + std::to_string(p)), "0");

  // A person with nothing but ignored faces counts as gone, so the call is refused, yet it still
  // raises the generation to 2.
  const int64_t all_ignored = person();
  face(all_ignored, 0.9, "automatic", 1);
  EXPECT_EQ(call("reject_person", {{"personId", all_ignored}}).error(), kPersonGone);
  EXPECT_EQ(generation(), 2u);
}

TEST_F(PeopleEditsTest, MergeHandsOverTheChosenCoverAndEveryEditSweeps) {
  std::filesystem::create_directories(state().custom_dir);
  const auto cover = (state().custom_dir / "1-100.jpg").string();
  const auto stray = state().custom_dir / "7-200.jpg";
  // Each temporary stream closes at the end of its statement, so both files are on disk before any
  // sweep runs.
  for (const auto& path : {std::filesystem::path(cover), stray}) std::ofstream(path) << "x";
  const int64_t source = person();
  const int64_t target = person();
  face(source);
  face(target);
  // The cover must be referenced by a person before the first merge call, or the sweep after that
  // call would delete it along with the stray file.
  with_db([&](auto& db) {
    auto st = db.prepare("UPDATE people SET representative_source='user',user_cover_path=?1 WHERE id=?2");
    st->bind(1, cover).bind(2, source);
    EXPECT_TRUE(st->run().ok());
    return 0;
  });
  // A refused merge still sweeps: the stray file goes, the referenced one stays.
  EXPECT_EQ(call("merge_people", {{"sourceId", target}, {"targetId", target}}).error(), kSamePerson);
  EXPECT_FALSE(std::filesystem::exists(stray));
  auto r = call("merge_people", {{"sourceId", source}, {"targetId", target}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["coverSource"], "user");
  // The path has to move to the target within the merge. The source row that held it is deleted,
  // and the sweep that follows keeps only covers still in use.
  EXPECT_EQ(q("SELECT user_cover_path FROM people WHERE id=" + std::to_string(target)), cover);
  EXPECT_TRUE(std::filesystem::exists(cover));
}

TEST_F(PeopleEditsTest, MergeMakesSavedRulesNameTheTarget) {
  const int64_t source = person();
  const int64_t target = person();
  face(source);
  face(target);
  // Stores the source's id in two places, the rule's JSON and the reference table. After the merge
  // the reference must name the target and the rule must not be marked broken.
  with_db([&](auto& db) {
    testing::exec_ok(
        db, "INSERT INTO albums(id,name,created_at,updated_at,rule) VALUES(1,'A','t','t','{\"people\":[" +
                std::to_string(source) + "]}');INSERT INTO album_rule_refs VALUES(1,'person'," +
                std::to_string(source) + ")");
    return 0;
  });
  ASSERT_TRUE(call("merge_people", {{"sourceId", source}, {"targetId", target}}).ok());
  EXPECT_EQ(q("SELECT ref_id FROM album_rule_refs WHERE kind='person'"), std::to_string(target));
  EXPECT_EQ(q("SELECT rule_broken IS NULL FROM albums WHERE id=1"), "1");
  // A refused merge changes no rule.
  with_db([&](auto& db) {
    testing::exec_ok(db, "DROP TABLE album_rule_refs");
    return 0;
  });
  const int64_t other = person();
  face(other);
  // With the reference table dropped, the merge fails partway and its transaction is undone, so
  // the source person still exists afterwards.
  EXPECT_FALSE(call("merge_people", {{"sourceId", other}, {"targetId", target}}).ok());
  EXPECT_EQ(q("SELECT COUNT(*) FROM people WHERE id=" + std::to_string(other)), "1");
}

}  // namespace
}  // namespace kavro::people
