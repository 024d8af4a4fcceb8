/*
 * Drives the commands that add, remove and restore album photos through the shared fixture, and
 * checks both their answers and the rows behind them. The tests pair albums without a rule with
 * albums whose keyword rule matches a photo, because removal behaves differently in the two.
 * Refusals and a failure forced half way are compared with the album state read beforehand.
 */
#include "albums/edits.h"

#include <gtest/gtest.h>

#include "support/album_fixture.h"

namespace kavro::albums {
namespace {

using json = core::Json;

class MembershipEditsTest : public testing::AlbumFixture {
 protected:
  // The word is pasted into the JSON as it is, so it must not hold quotes or backslashes.
  std::string rule_with_keyword(const std::string& word) {
    return "{\"keywords\":[\"" + word + "\"]}";
  }
  // Goes through the page command, so it shows the members in the order a reader of the album
  // gets.
  json page(int64_t album) { return ok("get_album_page", {{"albumId", album}})["photos"]["items"]; }
};

TEST_F(MembershipEditsTest, AddsEachPhotoOnceInOrderAfterEarlierMembers) {
  const int64_t a = album("A");
  const int64_t first = photo("first.jpg");
  const int64_t p7 = photo("7.jpg");
  const int64_t p9 = photo("9.jpg");
  member(a, first);
  // p7 is listed twice but counts once: one earlier member and two new ones make 3.
  auto r = ok("add_photos_to_album", {{"albumId", a}, {"photoIds", {p7, p7, p9}}});
  EXPECT_EQ(r["photoCount"], 3);
  EXPECT_EQ(r["containsPhoto"], true);
  EXPECT_EQ(ids(page(a)), (std::vector<int64_t>{first, p7, p9}));
}

TEST_F(MembershipEditsTest, AddingAgainKeepsPlaceAndTimeButMovesTheAlbum) {
  const int64_t a = album("A");
  const int64_t x = photo("x.jpg");
  const int64_t y = photo("y.jpg");
  member(a, x);
  member(a, y);
  const int64_t before = revision();
  ok("add_photos_to_album", {{"albumId", a}, {"photoIds", {x}}});
  // The fixture stores “t” as the time, so finding it still there shows that the row was not
  // rewritten. Row order matters too: deleting and inserting x again would put it behind y.
  EXPECT_EQ(lines("SELECT photo_id,added_at FROM album_photos ORDER BY rowid"),
            (std::vector<std::string>{std::to_string(x) + "|t", std::to_string(y) + "|t"}));
  // The album row also starts with “t”, so any other value means it was touched.
  EXPECT_NE(q("SELECT updated_at FROM albums WHERE id=" + std::to_string(a)), "t");
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(MembershipEditsTest, RefusedAdditionsChangeNothing) {
  const int64_t a = album("A");
  const int64_t kept = photo("kept.jpg");
  const int64_t gone = photo("gone.jpg");
  const int64_t other_folder = with_db([&](catalog::Database& db) { return testing::library::folder(db, "/other"); });
  // This photo loses its folder rather than being deleted directly, and must be refused like the
  // deleted one.
  const int64_t removed = photo("removed.jpg", std::nullopt, "complete", other_folder);
  exec("DELETE FROM photos WHERE id=" + std::to_string(gone));
  exec("DELETE FROM folders WHERE id=" + std::to_string(other_folder));
  const auto state = album_state();
  // The mixed lists begin with the valid photo, so a write made before the whole list was checked
  // would show in the state.
  struct Case {
    json args;
    std::string sentence;
  } cases[] = {
      {{{"albumId", a}, {"photoIds", json::array()}}, "Choose at least one photo"},
      {{{"albumId", a}, {"photoIds", {kept, gone}}}, "That photo is no longer in the catalog"},
      {{{"albumId", a}, {"photoIds", {kept, removed}}}, "That photo is no longer in the catalog"},
      {{{"albumId", a + 50}, {"photoIds", {kept}}}, "This album is no longer in the catalog"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("add_photos_to_album", c.args), c.sentence) << c.args.dump();
  // Album and list are both bad here; the album is reported first.
  EXPECT_EQ(refused("remove_photos_from_album", {{"albumId", a + 50}, {"photoIds", json::array()}}),
            "This album is no longer in the catalog");
  EXPECT_EQ(refused("remove_photos_from_album", {{"albumId", a}, {"photoIds", json::array()}}),
            "Choose at least one photo");
  EXPECT_EQ(refused("restore_album_exclusions", {{"albumId", a + 50}}), "This album is no longer in the catalog");
  EXPECT_EQ(album_state(), state);
}

TEST_F(MembershipEditsTest, AFailureHalfWayLeavesRowsAndRevisionAsTheyWere) {
  const int64_t a = album("A");
  const int64_t x = photo("x.jpg");
  const int64_t y = photo("y.jpg");
  // The trigger lets x in and then stops the insert of y, so the call fails with one row already
  // written, and that row must be rolled back.
  exec("CREATE TRIGGER refuse_y BEFORE INSERT ON album_photos WHEN NEW.photo_id=" + std::to_string(y) +
       " BEGIN SELECT RAISE(ABORT,'disk is full'); END");
  const auto state = album_state();
  EXPECT_EQ(refused("add_photos_to_album", {{"albumId", a}, {"photoIds", {x, y}}}),
            "Could not add photos to album: disk is full");
  EXPECT_EQ(album_state(), state);
}

TEST_F(MembershipEditsTest, RemovingFromACollectionExcludesUntilRestored) {
  const int64_t matched = photo("m.jpg");
  const int64_t manual = photo("manual.jpg");
  with_db([&](catalog::Database& db) {
    testing::library::keyword(db, matched, "sea");
    return 0;
  });
  const int64_t c = album("C", rule_with_keyword("sea"));
  member(c, manual);
  // One photo comes from the rule and one from the manual row.
  EXPECT_EQ(ok("get_album_page", {{"albumId", c}})["album"]["photoCount"], 2);

  // Both real photos are excluded, the manual one too because the album has a rule. The id 999999
  // names no photo, so the count is 2 and not 3.
  auto r = ok("remove_photos_from_album", {{"albumId", c}, {"photoIds", {matched, manual, 999999}}});
  EXPECT_EQ(r["photoCount"], 0);
  EXPECT_EQ(r["excludedCount"], 2);
  EXPECT_EQ(r["containsPhoto"], false);
  EXPECT_EQ(q("SELECT COUNT(*) FROM album_photos"), "0");

  // Only exclusions are deleted; nothing records that a photo was once a manual member.
  r = ok("restore_album_exclusions", {{"albumId", c}});
  EXPECT_EQ(r["excludedCount"], 0);
  // The rule brings its photo back; the removed manual row does not come back.
  EXPECT_EQ(ids(page(c)), std::vector<int64_t>{matched});
}

TEST_F(MembershipEditsTest, AddingAnExcludedPhotoMakesItAManualMember) {
  const int64_t p = photo("p.jpg");
  with_db([&](catalog::Database& db) {
    testing::library::keyword(db, p, "sea");
    return 0;
  });
  const int64_t c = album("C", rule_with_keyword("sea"));
  ok("remove_photos_from_album", {{"albumId", c}, {"photoIds", {p}}});
  auto r = ok("add_photos_to_album", {{"albumId", c}, {"photoIds", {p}}});
  EXPECT_EQ(r["excludedCount"], 0);
  EXPECT_EQ(r["photoCount"], 1);
  // With the keywords gone the rule matches nothing, so the remaining count of 1 can only come
  // from the manual row.
  exec("DELETE FROM photo_keywords");
  EXPECT_EQ(ok("get_album_page", {{"albumId", c}})["album"]["photoCount"], 1);
}

TEST_F(MembershipEditsTest, RemovingANonMemberFromAManualAlbumStillMovesItAndTheRevision) {
  const int64_t a = album("A");
  const int64_t p = photo("p.jpg");
  const int64_t before = revision();
  // The photo was never in the album, yet the call succeeds. With no rule to hold back, no
  // exclusion is written, but the time and the revision still move.
  auto r = ok("remove_photos_from_album", {{"albumId", a}, {"photoIds", {p}}});
  EXPECT_EQ(r["excludedCount"], 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM album_exclusions"), "0");
  EXPECT_NE(q("SELECT updated_at FROM albums WHERE id=" + std::to_string(a)), "t");
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(MembershipEditsTest, AnUnreadableRuleStillRecordsExclusions) {
  const int64_t p = photo("p.jpg");
  // The stored rule cannot be parsed, but it is there, and its presence alone decides whether a
  // removal records an exclusion.
  const int64_t c = album("C", std::string("not json"));
  member(c, p);
  auto r = ok("remove_photos_from_album", {{"albumId", c}, {"photoIds", {p}}});
  EXPECT_EQ(r["excludedCount"], 1);
}

}  // namespace
}  // namespace kavro::albums
