/*
 * Runs the person photo commands by name against a catalog and checks the JSON they return. The
 * fixture prepares one folder and one person; helpers add photos, faces and subjects under a short
 * lock, and page and counts fill in the current person before calling the command. The tests cover
 * tile choice, source state, cursors, missing references and composition. Together they also
 * record where the page and the counts deliberately differ in what they accept.
 */
#include "people/photos.h"

#include <gtest/gtest.h>

#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::people {
namespace {

using testing::add_face;
using testing::add_folder;
using testing::add_person;
using testing::add_photo;
using testing::exec_ok;
using testing::FaceRow;

class PersonPhotosTest : public testing::AppFixture {
 protected:
  // The base setup comes first because state() is used right after it. The lock taken here ends
  // with this function, before a test calls a command.
  void SetUp() override {
    AppFixture::SetUp();
    auto lock = state().lock_catalog();
    folder_ = add_folder(lock.db(), "/lib");
    person_ = add_person(lock.db(), "Ana");
  }
  // Runs `f` on the catalog under its lock, released before any command runs.
  template <class F>
  auto with_db(F f) {
    auto lock = state().lock_catalog();
    return f(lock.db());
  }
  // Folder 0 means the fixture's own folder. The path starts with /lib/ even when another folder
  // is given, so only the folder id ties the photo to it.
  int64_t photo(const std::string& name, int64_t folder = 0) {
    return with_db([&](auto& db) { return add_photo(db, folder ? folder : folder_, "/lib/" + name); });
  }
  // Without an explicit person the face goes to person_ as it stands at the time of the call.
  int64_t face(int64_t ph, recognition::Bounds box = {0.1f, 0.1f, 0.2f, 0.2f}, double confidence = 0.9,
               std::optional<int64_t> person = std::nullopt) {
    return with_db([&](auto& db) {
      return add_face(
          db, FaceRow{.photo = ph, .person = person.value_or(person_), .box = box, .confidence = confidence});
    });
  }
  // Box, confidence and detail are fixed, so tests vary only whether the subject is clear and
  // which face it belongs to.
  void subject(int64_t ph, std::optional<int64_t> face_id, bool clear) {
    with_db([&](auto& db) {
      auto st = db.prepare(
          "INSERT INTO "
          "photo_subjects(photo_id,box_x,box_y,box_width,box_height,confidence,face_pixels,detail,clear,"
          "face_id) VALUES(?1,0.1,0.1,0.2,0.2,0.9,100,0.5,?2,?3)");
      st->bind(1, ph).bind(2, clear).bind(3, face_id);
      EXPECT_TRUE(st->run().ok());
      return 0;
    });
  }
  void sql(const std::string& s) {
    with_db([&](auto& db) {
      exec_ok(db, s);
      return 0;
    });
  }
  // Overwrites any personId in the arguments; a test that needs another person changes person_ or
  // uses call directly.
  Result<core::Json> page(nlohmann::json args = nlohmann::json::object()) {
    args["personId"] = person_;
    return call("get_person_photos_page", args);
  }
  std::vector<int64_t> photo_ids(const core::Json& p) {
    std::vector<int64_t> out;
    for (const auto& t : p["items"]) out.push_back(t["photoId"]);
    return out;
  }
  core::Json counts(std::optional<int64_t> collection = std::nullopt) {
    nlohmann::json args = {{"personId", person_}};
    if (collection) args["collectionId"] = *collection;
    auto r = call("get_person_composition_counts", args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : core::Json();
  }

  int64_t folder_ = 0;
  int64_t person_ = 0;
};

// Three photos cover the choice of tile. In the first, the face with an area of 0.16 beats the one
// of 0.0025 although its id is higher. In the second, two identical faces tie and the lower id
// stays. In the third, the only face has no confidence and still gets its tile.
TEST_F(PersonPhotosTest, OneTilePerPhotoMarkedByTheMostProminentFace) {
  const int64_t both = photo("both.jpg");
  face(both, {0.45f, 0.1f, 0.05f, 0.05f});
  const int64_t big = face(both, {0.3f, 0.3f, 0.4f, 0.4f});
  const int64_t tie = photo("tie.jpg");
  const int64_t first = face(tie);
  face(tie);
  const int64_t lone = photo("lone.jpg");
  const int64_t null_conf = with_db([&](auto& db) {
    // Written by hand because the face helper always supplies a confidence, and this row must
    // leave the column out.
    auto st = db.prepare(
        "INSERT INTO faces(photo_id,box_x,box_y,box_width,box_height,embedding,model_version,"
        "person_id,created_at) VALUES(?1,0.1,0.1,0.2,0.2,x'',' ',?2,'t')");
    st->bind(1, lone).bind(2, person_);
    EXPECT_TRUE(st->run().ok());
    return db.last_insert_rowid();
  });
  auto p = page();
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ((*p)["items"].size(), 3u);
  EXPECT_EQ((*p)["items"][0]["id"], big);
  EXPECT_EQ((*p)["items"][1]["id"], first);
  EXPECT_EQ((*p)["items"][2]["id"], null_conf);
  EXPECT_EQ((*p)["total"], 3);
  const auto& t = (*p)["items"][0];
  // Comparing the dumped text fixes the key order too. The long decimals come from widening float
  // to double: 0.3f prints as 0.30000001192092896.
  EXPECT_EQ(
      t.dump(),
      R"({"id":)" + std::to_string(big) + R"(,"photoId":)" + std::to_string(both) +
          R"(,"fileName":"f.jpg","path":"/lib/both.jpg","thumbnail":null,"bounds":[0.30000001192092896,0.30000001192092896,0.4000000059604645,0.4000000059604645],"originalAvailable":true,"originalStatus":"available","volumeLabel":"This computer","folderPath":"/lib"})");
}

// The pending photo is missing from the page and its total of 3, yet the person's photoCount is 4,
// because that count does not depend on the photo's status.
TEST_F(PersonPhotosTest, ListsCompletePhotosWithTheirSourceState) {
  const int64_t done = photo("done.jpg");
  face(done);
  const int64_t pending = photo("pending.jpg");
  face(pending);
  sql("UPDATE photos SET status='pending' WHERE id=" + std::to_string(pending));
  struct Case {
    std::string availability, label;
    bool available;
    std::string shown_label;
  };
  // A disconnected folder makes the original unavailable and keeps its label. An unknown one still
  // counts as available, and its empty label is shown as the local volume's.
  const Case cases[] = {{"disconnected", "Disk", false, "Disk"}, {"unknown", "", true, "This computer"}};
  for (const auto& c : cases) {
    const int64_t f = with_db([&](auto& db) { return add_folder(db, "/" + c.availability, c.availability); });
    sql("UPDATE folders SET volume_label='" + c.label + "' WHERE id=" + std::to_string(f));
    face(photo(c.availability + ".jpg", f));
  }
  auto p = page();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ((*p)["total"], 3);
  ASSERT_EQ((*p)["items"].size(), 3u);
  EXPECT_EQ((*p)["items"][0]["photoId"], done);
  // Item 0 is the complete photo from the fixture's folder, so case i is item i + 1; the photos
  // were added in case order and the page sorts by photo id.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].availability);
    const auto& t = (*p)["items"][i + 1];
    EXPECT_EQ(t["originalAvailable"], cases[i].available);
    EXPECT_EQ(t["originalStatus"], cases[i].availability);
    EXPECT_EQ(t["volumeLabel"], cases[i].shown_label);
  }
  auto listed = call("get_people", {{"ids", {person_}}});
  EXPECT_EQ((*listed)[0]["photoCount"], 4);
}

// With a limit of 2 the first page ends at the second photo, whose id becomes the next cursor.
// Without a limit all five fit on one page and no cursor follows.
TEST_F(PersonPhotosTest, PagesByPhotoIdCursor) {
  std::vector<int64_t> photos;
  for (int i = 0; i < 5; ++i) {
    photos.push_back(photo("p" + std::to_string(i)));
    face(photos.back());
  }
  auto first = page({{"limit", 2}});
  EXPECT_EQ(photo_ids(*first), (std::vector<int64_t>{photos[0], photos[1]}));
  EXPECT_EQ((*first)["nextCursor"], std::to_string(photos[1]));
  struct Case {
    std::string cursor;
    std::optional<std::vector<int64_t>> ids;
  };
  // A cursor has to be a whole int64 number. "-5" is valid and lies below every id, so it lists
  // everything. Empty text is an error, not a first page, and the last entry is one above the
  // largest int64 value.
  const Case cases[] = {
      {std::to_string(photos[3]), std::vector<int64_t>{photos[4]}},
      {"-5", photos},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"person-photos:1", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    auto p = page({{"cursor", c.cursor}});
    if (!c.ids) {
      EXPECT_EQ(p.error(), "Invalid page cursor");
      continue;
    }
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(photo_ids(*p), *c.ids);
    EXPECT_TRUE((*p)["nextCursor"].is_null());
  }
}

// Album 5 is manual, album 6 has a rule and album 77 does not exist. The page refuses the last two
// with different messages, while the counts accept both: 1 for album 6, which holds the photo, and
// zeros for 77.
TEST_F(PersonPhotosTest, MissingReferencesFailThePageButCountZero) {
  const int64_t ph = photo("a.jpg");
  face(ph);
  sql("INSERT INTO albums(id,name,created_at,updated_at) VALUES(5,'Trip','t','t');"
      "INSERT INTO albums(id,name,created_at,updated_at,rule) VALUES(6,'Auto','t','t','{}');"
      "INSERT INTO album_photos(album_id,photo_id,added_at) VALUES(5," +
      std::to_string(ph) + ",'t'),(6," + std::to_string(ph) + ",'t')");
  EXPECT_EQ((*page({{"filter", {{"collectionId", 5}}}}))["total"], 1);
  EXPECT_EQ(page({{"filter", {{"collectionId", 77}}}}).error(),
            "An album or event in this filter was deleted");
  EXPECT_EQ(page({{"filter", {{"collectionId", 6}}}}).error(),
            "Automatic albums cannot be used inside another filter; choose a manual album or event");
  EXPECT_EQ(counts(6)["all"], 1);
  EXPECT_EQ(counts(77).dump(), R"({"all":0,"single":0,"group":0,"unclassified":0})");

  // A person who exists but has no photos gives an empty page, unlike the unknown id below, which
  // is an error.
  const int64_t empty = with_db([](auto& db) { return add_person(db); });
  auto none = call("get_person_photos_page", {{"personId", empty}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)["total"], 0);
  // page and counts read this field on each call, so from here on they ask for a person who does
  // not exist.
  person_ = 4242;
  EXPECT_EQ(page().error(), "A person in this filter is no longer in the catalog");
  EXPECT_EQ(counts().dump(), R"({"all":0,"single":0,"group":0,"unclassified":0})");
  EXPECT_FALSE(call("get_person_photos_page", {{"personId", 1}, {"filter", {{"composition", "solo"}}}}).ok());
  EXPECT_FALSE(call("get_person_photos_page", nlohmann::json::object()).ok());
}

// The photo named mixed matches both single and unclassified: it has one clear subject and one
// unclear face of the person. The counts are therefore 6, 3, 2 and 2, and the last three add up to
// 7 for six photos.
TEST_F(PersonPhotosTest, CompositionFollowsClearSubjectsAndOverrides) {
  const int64_t other = with_db([](auto& db) { return add_person(db); });
  // alone: the person is the only clear subject.
  const int64_t alone = photo("alone.jpg");
  subject(alone, face(alone), true);
  // group: another clear subject.
  const int64_t group = photo("group.jpg");
  subject(group, face(group), true);
  // This face belongs to someone else, so it makes the photo a group without being a face of the
  // person under test.
  subject(group, face(group, {0.5f, 0.5f, 0.2f, 0.2f}, 0.9, other), true);
  // mixed: one clear and one unclear face of the person.
  const int64_t mixed = photo("mixed.jpg");
  subject(mixed, face(mixed), true);
  subject(mixed, face(mixed, {0.6f, 0.6f, 0.1f, 0.1f}), false);
  // forced_group: alone but overridden to group; forced_single: not analysed, overridden to single.
  const int64_t forced_group = photo("fg.jpg");
  subject(forced_group, face(forced_group), true);
  const int64_t forced_single = photo("fs.jpg");
  face(forced_single);
  const int64_t fresh = photo("fresh.jpg");
  subject(fresh, face(fresh), true);
  // The two excluded photos stay unanalysed. One is unclassified despite its clear subject; the
  // other is single purely through its override.
  sql("UPDATE photos SET composition_status='complete' WHERE id<>" + std::to_string(forced_single) +
      " AND id<>" + std::to_string(fresh));
  sql("INSERT INTO photo_composition_overrides(photo_id,composition,created_at) VALUES(" +
      std::to_string(forced_group) + ",'group','t'),(" + std::to_string(forced_single) + ",'single','t')");

  struct Case {
    std::string composition;
    std::vector<int64_t> photos;
  };
  // Ids are listed in creation order, which is the order of the page.
  const Case cases[] = {
      {"any", {alone, group, mixed, forced_group, forced_single, fresh}},
      {"single", {alone, mixed, forced_single}},
      {"group", {group, forced_group}},
      {"unclassified", {mixed, fresh}},
  };
  auto c = counts();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.composition);
    auto p = page({{"filter", {{"composition", k.composition}}}});
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(photo_ids(*p), k.photos);
    // The filter calls the unrestricted choice "any", but the counts return it under "all".
    EXPECT_EQ(c[k.composition == "any" ? "all" : k.composition], k.photos.size());
  }
}

}  // namespace
}  // namespace kavro::people
