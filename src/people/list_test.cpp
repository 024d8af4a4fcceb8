/*
 * Checks the people list from its cursor parser up to whole command calls. The fixture writes rows
 * straight into the catalog under a lock it takes on first use and keeps between helper calls.
 * That lock must be released before a command runs, since commands take the catalog lock
 * themselves; page() does so, and tests that use call() directly unlock first or follow a page()
 * call. The tests then compare ids, totals and cursors with the rows they inserted.
 */
#include "people/list.h"

#include <gtest/gtest.h>

#include "covers/faces.h"
#include "imaging/derivatives.h"
#include "people/records.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::people {
namespace {

using testing::add_face;
using testing::add_folder;
using testing::add_person;
using testing::add_photo;
using testing::FaceRow;

class PeopleListTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    folder_ = add_folder(db(), "/lib");
  }
  // Releases the lock before the base fixture is torn down. As a member it would otherwise live
  // until the test object is destroyed, after that teardown.
  void TearDown() override {
    unlock();
    AppFixture::TearDown();
  }
  catalog::Database& db() { return conn().db(); }
  core::CatalogLock& conn() {
    // Takes the lock on first use and then keeps it, so consecutive db() calls share one lock
    // instead of trying to take it again.
    if (!lock_) lock_.emplace(state().lock_catalog());
    return *lock_;
  }
  void unlock() { lock_.reset(); }

  // A person with one visible face on each of `photos` new library photos.
  int64_t person_with(int photos, std::optional<std::string> name = std::nullopt) {
    // Each photo gets a fresh path from the shared counter, so the person's photo count comes out
    // as exactly the number asked for.
    const int64_t p = add_person(db(), name);
    for (int i = 0; i < photos; ++i) {
      const int64_t ph = add_photo(db(), folder_, "/lib/p" + std::to_string(++n_) + ".jpg");
      add_face(db(), FaceRow{.photo = ph, .person = p});
    }
    return p;
  }

  // Fills in the two required arguments when a test leaves them out. The arguments are a copy, so
  // a caller that loops with its own object, changing only the cursor, is not affected. The lock
  // stays released on return until the next db() call.
  nlohmann::json page(nlohmann::json args) {
    unlock();
    if (!args.contains("includeSingles")) args["includeSingles"] = true;
    if (!args.contains("search")) args["search"] = "";
    auto r = call("get_people_page", args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // The expectation above does not stop the test, so a failed call yields a null value here
    // rather than reading a result that is not there.
    return r.ok() ? nlohmann::json(*r) : nlohmann::json();
  }
  std::vector<int64_t> ids(const nlohmann::json& p) {
    std::vector<int64_t> out;
    for (const auto& i : p["items"]) out.push_back(i["id"]);
    return out;
  }

  int64_t folder_ = 0;
  int n_ = 0;
  std::optional<core::CatalogLock> lock_;
};

TEST(PeopleCursorTest, ParsesBySort) {
  struct Case {
    PeopleSort sort;
    std::optional<std::string> cursor;
    bool ok;
    int64_t first;
    std::string name;
    int64_t id;
  };
  // The same text means different things by sort: 12:7 is count 12 and id 7 for photos, but id 12
  // and name 7 for names. Signs are accepted, while an empty part, a lone sign or a number beyond
  // 64 bits is refused.
  const Case cases[] = {
      {PeopleSort::Photos, std::nullopt, true, INT64_MAX, "", 0},
      {PeopleSort::Photos, "12:7", true, 12, "", 7},
      {PeopleSort::Photos, "+12:-7", true, 12, "", -7},
      {PeopleSort::Photos, "12", false, 0, "", 0},
      {PeopleSort::Photos, "12:", false, 0, "", 0},
      {PeopleSort::Photos, ":7", false, 0, "", 0},
      {PeopleSort::Photos, "12:7:1", false, 0, "", 0},
      {PeopleSort::Photos, "x:7", false, 0, "", 0},
      {PeopleSort::Photos, "-:7", false, 0, "", 0},
      {PeopleSort::Photos, "99999999999999999999:1", false, 0, "", 0},
      {PeopleSort::Name, std::nullopt, true, 0, "", 0},
      {PeopleSort::Name, "7", true, 1, "", 7},
      {PeopleSort::Name, "7:Ana", true, 0, "Ana", 7},
      {PeopleSort::Name, "7:", true, 0, "", 7},
      {PeopleSort::Name, "7:a:b", true, 0, "a:b", 7},
      {PeopleSort::Name, "12:7", true, 0, "7", 12},
      {PeopleSort::Name, "x", false, 0, "", 0},
      {PeopleSort::Name, ":Ana", false, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("<none>"));
    auto k = parse_people_cursor(c.sort, c.cursor);
    ASSERT_EQ(k.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(k.error(), "Invalid page cursor");
      // A failed parse holds no key, so the field checks below must be skipped.
      continue;
    }
    EXPECT_EQ(k->count_or_unnamed, c.first);
    EXPECT_EQ(k->name, c.name);
    EXPECT_EQ(k->id, c.id);
  }
}

TEST_F(PeopleListTest, CountsDistinctLibraryPhotosOfVisibleFaces) {
  const int64_t single = person_with(1);
  const int64_t pair = person_with(1);
  // A second face on the same photo counts once; an ignored face and a photo
  // outside the library not at all.
  const int64_t shared = add_photo(db(), folder_, "/lib/shared.jpg");
  // Both faces lie on one photo, which must count once. With the person's own first photo that
  // makes 2; the ignored face and the photo outside the library leave it there.
  add_face(db(), FaceRow{.photo = shared, .person = pair});
  add_face(db(), FaceRow{.photo = shared, .person = pair});
  add_face(db(), FaceRow{.photo = add_photo(db(), folder_, "/lib/ign.jpg"), .person = pair, .ignored = 1});
  const int64_t outside = add_photo(db(), folder_, "/lib/out.jpg");
  add_face(db(), FaceRow{.photo = outside, .person = pair});
  testing::orphan_photo(db(), outside);
  // Their only face is ignored, although its photo is in the library, so this person must be
  // absent from the list and from the total.
  const int64_t ignored_only = add_person(db());
  add_face(db(), FaceRow{.photo = shared, .person = ignored_only, .ignored = 1});

  auto all = page({{"includeSingles", true}});
  // Two photos sort before one, so the pair comes first although it was created later.
  EXPECT_EQ(ids(all), (std::vector<int64_t>{pair, single}));
  EXPECT_EQ(all["items"][0]["photoCount"], 2);
  EXPECT_EQ(all["total"], 2);
  // Without singles the least count is 2, which removes the person with one photo from the items
  // and the total alike.
  auto multi = page({{"includeSingles", false}});
  EXPECT_EQ(ids(multi), (std::vector<int64_t>{pair}));
  EXPECT_EQ(multi["total"], 1);

  // Loading one person follows the same rule of presence as the list: someone with only ignored
  // faces is as gone as an id that was never used.
  EXPECT_EQ(load_person(db(), ignored_only).error(), kPersonGone);
  EXPECT_EQ(load_person(db(), 9999).error(), kPersonGone);
  EXPECT_EQ(load_person(db(), pair)->photo_count, 2);
}

TEST_F(PeopleListTest, SearchMatchesNamesAndUnknownLabels) {
  // Ids are given explicitly so that "Unknown 42" can be searched.
  testing::exec_ok(db(), "INSERT INTO people(id,name,created_at,updated_at) VALUES(42,NULL,'t','t')");
  const int64_t ana = person_with(1, "Ana");
  const int64_t banana = person_with(1, "Banana");
  const int64_t emil = person_with(1, "Émil");
  add_face(db(), FaceRow{.photo = add_photo(db(), folder_, "/lib/u.jpg"), .person = 42});
  struct Case {
    std::string search;
    std::vector<int64_t> found;
  };
  // Named people are not found by the unknown label or by id. A search of only spaces trims to
  // nothing and matches everyone. SQLite's lower() folds ASCII letters only, so ANA finds Ana, but
  // a small é does not find Émil.
  const Case cases[] = {
      {"unknown", {42}},
      {"Unknown 4", {42}},
      {"42", {42}},
      {"ana", {ana, banana}},
      {"   ", {42, ana, banana, emil}},
      {"  ANA ", {ana, banana}},
      {"émil", {}},
      {"Émil", {emil}},
      // The Arabic label «مجهول ٤٢», in Arabic-Indic, Eastern Arabic-Indic or
      // Latin digits, and the digits alone.
      {"\u0645\u062c\u0647\u0648\u0644 \u0664\u0662", {42}},
      {"\u0645\u062c\u0647\u0648\u0644", {42}},
      {"\u0645\u062c\u0647\u0648\u0644 42", {42}},
      {"\u0664\u0662", {42}},
      {"\u06f4\u06f2", {42}},
      {"Unknown \u0664", {42}},
      {"\u0645\u062c\u0647\u0648\u0644 \u0665", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    auto p = page({{"search", c.search}, {"limit", 100}});
    auto got = ids(p);
    // Everyone here has one photo, so the page order depends on ids. Sorting both sides makes this
    // a test of who matches, not of order.
    std::sort(got.begin(), got.end());
    auto want = c.found;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(p["total"], want.size());
  }
}

TEST_F(PeopleListTest, SortsAndPagesByName) {
  // Inserted out of order, with two names equal but for case, two unnamed people and one empty
  // name, so each part of the sort key decides at least one place.
  testing::exec_ok(
      db(),
      "INSERT INTO people(id,name,created_at,updated_at) VALUES(9,'alice','t','t'),(3,'Alice','t','t'),"
      "(5,NULL,'t','t'),(2,NULL,'t','t'),(7,'Bob','t','t'),(8,'','t','t')");
  for (int64_t id : {9, 3, 5, 2, 7, 8})
    add_face(db(), FaceRow{.photo = add_photo(db(), folder_, "/lib/n" + std::to_string(id)), .person = id});
  auto whole = page({{"sort", "name"}});
  // The empty name comes first, as it is not NULL. Alice and alice tie once lowered, so id 3
  // precedes 9; Bob follows, and the unnamed 2 and 5 end the list by id.
  EXPECT_EQ(ids(whole), (std::vector<int64_t>{8, 3, 9, 7, 2, 5}));
  EXPECT_TRUE(whole["nextCursor"].is_null());

  std::vector<int64_t> walked;
  std::vector<std::string> cursors;
  nlohmann::json args = {{"sort", "name"}, {"limit", 2}};
  // With a limit of 2 the pages are 8 and 3, then 9 and 7, then 2 and 5. The first cursor
  // therefore falls between the two tied names, where a key without the id would skip or repeat
  // one.
  for (;;) {
    auto p = page(args);
    for (auto id : ids(p)) walked.push_back(id);
    if (p["nextCursor"].is_null()) break;
    cursors.push_back(p["nextCursor"]);
    args["cursor"] = p["nextCursor"];
  }
  EXPECT_EQ(walked, (std::vector<int64_t>{8, 3, 9, 7, 2, 5}));
  // Only two cursors for three pages: the last page is full, but nothing follows it. The cursor
  // keeps the name's own case.
  EXPECT_EQ(cursors, (std::vector<std::string>{"3:Alice", "7:Bob"}));
  // The trailing colon marks an empty name, so all the others follow. Without a colon, the cursor
  // 2 stands for an unnamed person, and only 5 remains.
  EXPECT_EQ(ids(page({{"sort", "name"}, {"cursor", "8:"}})), (std::vector<int64_t>{3, 9, 7, 2, 5}));
  EXPECT_EQ(ids(page({{"sort", "name"}, {"cursor", "2"}})), (std::vector<int64_t>{5}));
  unlock();
  auto bad =
      call("get_people_page", {{"includeSingles", true}, {"search", ""}, {"sort", "name"}, {"cursor", "x"}});
  EXPECT_EQ(bad.error(), "Invalid page cursor");
  // An unknown sort is refused rather than replaced by the default, and so is a call that leaves
  // out includeSingles.
  auto unknown = call("get_people_page", {{"includeSingles", true}, {"search", ""}, {"sort", "age"}});
  EXPECT_FALSE(unknown.ok());
  auto missing = call("get_people_page", {{"search", ""}});
  EXPECT_FALSE(missing.ok());
}

TEST_F(PeopleListTest, SortsAndPagesByPhotosWithClampedLimits) {
  std::vector<int64_t> people;
  for (int i = 0; i < 3; ++i) people.push_back(person_with(2));
  const int64_t most = person_with(3);
  // Brings the list to 3 + 1 + 120 = 124 people, more than the largest page of 100, so the upper
  // limit and the default of 60 both show in the page size.
  for (int i = 0; i < 120; ++i) person_with(1);
  auto first = page({{"limit", 2}});
  EXPECT_EQ(ids(first), (std::vector<int64_t>{most, people[0]}));
  // The page ends inside the group of three people with 2 photos. The cursor carries count and id,
  // so the next page goes on with the other two.
  EXPECT_EQ(first["nextCursor"], "2:" + std::to_string(people[0]));
  EXPECT_EQ(first["total"], 124);
  EXPECT_EQ(ids(page({{"limit", 2}, {"cursor", first["nextCursor"]}})),
            (std::vector<int64_t>{people[1], people[2]}));

  struct Case {
    nlohmann::json limit;
    size_t size;
  };
  for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{500, 100}, Case{nullptr, 60}}) {
    SCOPED_TRACE(c.limit.dump());
    EXPECT_EQ(page({{"limit", c.limit}})["items"].size(), c.size);
  }
  // Exactly the remaining people: no further cursor.
  auto tail = page({{"includeSingles", false}, {"limit", 4}});
  // Four people have at least two photos, exactly the limit. The extra row asked for does not
  // exist, so the full page has no next cursor.
  EXPECT_EQ(tail["items"].size(), 4u);
  EXPECT_TRUE(tail["nextCursor"].is_null());
  unlock();
  // A bare number is a valid cursor when sorting by name, but photos are the default sort and need
  // both count and id.
  EXPECT_EQ(call("get_people_page", {{"includeSingles", true}, {"search", ""}, {"cursor", "12"}}).error(),
            "Invalid page cursor");
}

TEST_F(PeopleListTest, CoverFollowsSourceAndRepresentativeFace) {
  const int64_t p = add_person(db());
  const std::string crop = (state().faces_dir / "1-2.jpg").string();
  const int64_t face = add_face(
      db(), FaceRow{.photo = add_photo(db(), folder_, "/lib/c.jpg"), .person = p, .thumbnail = crop});
  auto person = load_person(db(), p);
  // Having a visible face is not enough for a cover: until a representative face is set, the
  // thumbnail stays empty and the source is automatic.
  EXPECT_EQ(person->representative_thumbnail, std::nullopt);
  EXPECT_EQ(person->cover_source, "automatic");

  // Needs no WHERE, as this test has a single person. The custom path stays NULL, so the cover
  // must come from the chosen face's crop even though the source is user.
  testing::exec_ok(db(), "UPDATE people SET representative_face_id=" + std::to_string(face) +
                             ",representative_source='user',user_cover_path=NULL");
  person = load_person(db(), p);
  EXPECT_EQ(person->cover_source, "user");
  EXPECT_EQ(person->representative_thumbnail, imaging::derivative_url_at(crop, std::nullopt));
  auto listed = page({});
  // The list and the single lookup must give the same cover for the same person.
  EXPECT_EQ(listed["items"][0]["representativeThumbnail"], *person->representative_thumbnail);
  EXPECT_EQ(listed["items"][0]["coverSource"], "user");

  // Points at a face that does not exist. The person must stay on the page with an empty thumbnail
  // instead of vanishing from it.
  testing::exec_ok(db(), "UPDATE people SET representative_face_id=999999");
  EXPECT_TRUE(page({})["items"][0]["representativeThumbnail"].is_null());
}

TEST_F(PeopleListTest, GetPeopleKeepsOrderRepeatsAndFirstHundred) {
  const int64_t a = person_with(1, "A");
  const int64_t b = person_with(1, "B");
  unlock();
  // Asks for b twice and for an id that does not exist. The answer keeps the order and the repeat
  // and silently drops the missing one.
  auto r = call("get_people", {{"ids", {b, a, b, 777}}});
  ASSERT_TRUE(r.ok());
  std::vector<int64_t> got;
  for (const auto& p : *r) got.push_back(p["id"]);
  EXPECT_EQ(got, (std::vector<int64_t>{b, a, b}));
  EXPECT_EQ((*r)[0].dump(),
            R"({"id":)" + std::to_string(b) +
                R"(,"name":"B","photoCount":1,"representativeThumbnail":null,"coverSource":"automatic"})");
  // The one real person sits in place 101. The list is cut to 100 ids before any lookup, so the
  // answer is empty even though none of those 100 was found.
  std::vector<int64_t> many(100, 777);
  many.push_back(a);
  EXPECT_TRUE(call("get_people", {{"ids", many}})->empty());
}

TEST_F(PeopleListTest, FacePhotoPathFindsIgnoredFacesInTheLibraryOnly) {
  const int64_t ph = add_photo(db(), folder_, "/lib/x.jpg");
  // Ignored and rejected, yet its photo path must still be found. Only a photo outside the library
  // or an unknown face gives the error.
  const int64_t face = add_face(db(), FaceRow{.photo = ph, .ignored = 1, .rejected = 1});
  EXPECT_EQ(*covers::face_photo_path(db(), face), "/lib/x.jpg");
  testing::orphan_photo(db(), ph);
  EXPECT_EQ(covers::face_photo_path(db(), face).error(), kPhotoGone);
  EXPECT_EQ(covers::face_photo_path(db(), 424242).error(), kPhotoGone);
}

}  // namespace
}  // namespace kavro::people
