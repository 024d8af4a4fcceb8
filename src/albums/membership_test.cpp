/*
 * Runs the membership code against rows written to a test catalog and compares condition texts,
 * member sets and whole Album records. The fixture's small helpers write photos, albums, manual
 * rows and exclusions, and others read them back through load_definition, membership and
 * load_album. No cache and no description search is passed in, so the tests cover the plain path:
 * one walk for each album. Album names are tested at the end without a catalog.
 */
#include "albums/membership.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "imaging/derivatives.h"
#include "support/catalog_fixture.h"
#include "support/library_rows.h"

namespace kavro::albums {
namespace {

namespace lib = testing::library;

// Pads the number to 16 hexadecimal digits, so preview(9) ends in 0000000000000009.jpg. The shape
// matters: the test with /elsewhere/x.jpg shows that other paths give no URL.
std::string preview(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "%016x.jpg", n);
  return std::string("/data/thumbnails/") + name;
}

// Builds the expected value with the same function as the code under test, so the tests check
// which previews are chosen and in what order, not how a URL is spelled.
std::string url(int n) { return *imaging::photo_thumbnail_url(preview(n), std::string("2024-01-01T00:00:00Z")); }

class MembershipTest : public testing::AppFixture {
 protected:
  // The base class goes first, since with_db needs the catalog it sets up.
  void SetUp() override {
    AppFixture::SetUp();
    folder_ = with_db([&](catalog::Database& db) { return lib::folder(db, "/lib"); });
  }

  // A photo without a folder of its own gets the fixture's. It needs an existing one, because
  // every membership condition tests for a folder row.
  int64_t photo(lib::PhotoRow row) {
    row.folder = row.folder ? row.folder : folder_;
    return with_db([&](catalog::Database& db) { return lib::photo(db, row); });
  }

  Definition def(int64_t album) {
    return with_db([&](catalog::Database& db) {
      auto d = load_definition(db, album);
      EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error());
      // The empty Definition lets the lambda return after the failure has been recorded.
      return d.ok() ? *d : Definition{};
    });
  }

  // Runs the condition itself and also compares count_members with the size of the set, so each
  // use checks that the list and the count agree.
  std::set<int64_t> members(int64_t album) {
    return with_db([&](catalog::Database& db) {
      std::set<int64_t> ids;
      auto d = load_definition(db, album);
      EXPECT_TRUE(d.ok());
      // No description search is passed, so the rules used with this helper must have no
      // description.
      auto m = membership(db, *d, nullptr);
      EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
      auto st = db.prepare_uncached("SELECT p.id FROM photos p WHERE " + m->sql);
      search::bind_values(*st, m->values);
      while (*st->step()) ids.insert(st->int64(0));
      auto n = count_members(db, *m);
      EXPECT_EQ(*n, static_cast<int64_t>(ids.size()));
      return ids;
    });
  }

  // Goes through load_album, so the whole record is built from what the rows hold at that moment;
  // a test must call it again after changing them.
  Album album(int64_t id, std::optional<int64_t> photo = std::nullopt) {
    return with_db([&](catalog::Database& db) {
      auto a = load_album(db, id, photo, nullptr);
      EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
      return a.ok() ? *a : Album{};
    });
  }

  // The rule is stored as given, without parsing, which lets tests save text that is no valid
  // rule.
  int64_t album_row(const std::string& name, std::optional<std::string> rule = std::nullopt) {
    return with_db([&](catalog::Database& db) { return lib::album(db, name, std::move(rule)); });
  }
  void add(int64_t album, int64_t photo) {
    with_db([&](catalog::Database& db) { lib::album_photo(db, album, photo); });
  }
  void exclude(int64_t album, int64_t photo) {
    with_db([&](catalog::Database& db) { lib::exclusion(db, album, photo); });
  }

  int64_t folder_ = 0;
};

// Fixes the exact text and the values of the three forms: no rule, a working rule and an
// unreadable one.
TEST_F(MembershipTest, ConditionTexts) {
  const auto manual = album_row("Manual");
  search::FilterSpec rule;
  rule.text = "IMG";
  const auto collection = album_row("Rule", rule.to_json_text());
  const auto unreadable = album_row("Bad", "{not json");
  with_db([&](catalog::Database& db) {
    auto m = membership(db, *load_definition(db, manual), nullptr);
    EXPECT_EQ(m->sql,
              "p.id IN (SELECT photo_id FROM album_photos WHERE album_id=?) AND p.folder_id IN (SELECT id FROM folders)");
    // One question mark, one value: exclusions play no part without a rule.
    EXPECT_EQ(m->values, (std::vector<search::Value>{manual}));

    auto r = membership(db, *load_definition(db, collection), nullptr);
    // The status and folder tests stand twice. The outer pair also covers the manual members,
    // while the inner pair comes with the compiled rule.
    EXPECT_EQ(r->sql,
              "p.status='complete' AND p.folder_id IN (SELECT id FROM folders) AND "
              "p.id NOT IN (SELECT photo_id FROM album_exclusions WHERE album_id=?) AND "
              "p.id IN (SELECT photo_id FROM album_photos WHERE album_id=?\n UNION ALL SELECT p.id FROM "
              "photos p NOT INDEXED WHERE "
              "(p.status='complete' AND p.folder_id IN (SELECT id FROM folders)) AND "
              "(instr(lower(p.file_name),lower(?))>0))");
    // The values follow the marks from left to right: exclusions, manual rows, then the rule's
    // text.
    EXPECT_EQ(r->values, (std::vector<search::Value>{collection, collection, std::string("IMG")}));

    auto b = membership(db, *load_definition(db, unreadable), nullptr);
    EXPECT_EQ(b->sql,
              "p.status='complete' AND p.folder_id IN (SELECT id FROM folders) AND "
              "p.id NOT IN (SELECT photo_id FROM album_exclusions WHERE album_id=?) AND "
              "p.id IN (SELECT photo_id FROM album_photos WHERE album_id=?)");
    // The same two ids as for a working rule, with nothing from the rule after them.
    EXPECT_EQ(b->values, (std::vector<search::Value>{unreadable, unreadable}));
  });
}

TEST_F(MembershipTest, ManualAlbumKeepsFailedScansRuleAlbumDoesNot) {
  const auto failed = photo({.relative = "failed.jpg", .status = "failed"});
  const auto fine = photo({.relative = "IMG_1.jpg"});
  const auto manual = album_row("Manual");
  search::FilterSpec rule;
  // Keeps the rule's matches empty, so that the manual rows alone decide what the second album
  // holds.
  rule.text = "nothing matches this";
  const auto collection = album_row("Rule", rule.to_json_text());
  for (auto a : {manual, collection}) {
    add(a, failed);
    add(a, fine);
  }
  EXPECT_EQ(members(manual), (std::set<int64_t>{failed, fine}));
  EXPECT_EQ(album(manual).photo_count, 2);
  // The failed photo has a manual row here too, but an album with a rule also asks for the status
  // 'complete'.
  EXPECT_EQ(members(collection), (std::set<int64_t>{fine}));
}

TEST_F(MembershipTest, RuleMembersAreManualOrMatchingLessExclusions) {
  const auto a = photo({.relative = "IMG_a.jpg"});
  const auto b = photo({.relative = "IMG_b.jpg"});
  const auto c = photo({.relative = "other.jpg"});
  const auto pending = photo({.relative = "IMG_p.jpg", .status = "pending"});
  search::FilterSpec rule;
  // Lower case on purpose: both sides are lowered, so img finds IMG_a.jpg.
  rule.text = "img";
  const auto collection = album_row("Rule", rule.to_json_text());
  add(collection, c);
  exclude(collection, b);
  // Photo c is in by its manual row though its name does not match, b matches but is excluded, and
  // the pending photo matches but is not complete.
  EXPECT_EQ(members(collection), (std::set<int64_t>{a, c}));
  (void)pending;
  const auto rec = album(collection, b);
  EXPECT_FALSE(rec.contains_photo);
  EXPECT_EQ(rec.excluded_count, 1);
  EXPECT_TRUE(album(collection, a).contains_photo);
  // A photo id that is no longer in the catalog is simply not a member.
  EXPECT_FALSE(album(collection, 987654).contains_photo);
}

TEST_F(MembershipTest, DeletedPersonBreaksTheRuleAndFallsBackToManualMembers) {
  const auto ann = with_db([&](catalog::Database& db) { return lib::person(db, "Ann"); });
  const auto hers = photo({.relative = "hers.jpg"});
  with_db([&](catalog::Database& db) { lib::face(db, hers, ann); });
  const auto manual_ok = photo({.relative = "m.jpg"});
  const auto manual_excluded = photo({.relative = "x.jpg"});
  const auto manual_pending = photo({.relative = "p.jpg", .status = "pending"});
  search::FilterSpec rule;
  rule.people = {ann};
  const auto collection = album_row("Ann", rule.to_json_text());
  for (auto p : {manual_ok, manual_excluded, manual_pending}) add(collection, p);
  exclude(collection, manual_excluded);
  exec("INSERT INTO album_rule_refs(album_id,kind,ref_id) VALUES(" + std::to_string(collection) + ",'person'," +
       std::to_string(ann) + ")");
  // While the person exists, the rule adds hers to the manual members; the excluded and the
  // pending photo stay out although both were added by hand.
  EXPECT_EQ(members(collection), (std::set<int64_t>{hers, manual_ok}));

  // The faces let go of the person first, so no face still refers to the row being deleted.
  exec("UPDATE faces SET person_id=NULL; DELETE FROM people WHERE id=" + std::to_string(ann));
  // One deleted person gives two sentences. Both stay, because only equal texts are merged.
  EXPECT_EQ(album(collection).rule_problems,
            (std::vector<std::string>{
                "A person in this rule is no longer in the catalog. Edit the rule to choose someone else.",
                "A person in this filter is no longer in the catalog"}));
  // Only the rule's match is lost. The exclusion and the status test still hold for the manual
  // members.
  EXPECT_EQ(members(collection), (std::set<int64_t>{manual_ok}));
}

TEST_F(MembershipTest, UnreadableRuleReadsAsNewerVersion) {
  const auto m = photo({.relative = "m.jpg"});
  const auto excluded = photo({.relative = "x.jpg"});
  const auto failed = photo({.relative = "f.jpg", .status = "failed"});
  photo({.relative = "other.jpg"});
  // Besides text that is not JSON, this covers a version that is too new and a key given twice,
  // which is refused although many JSON readers would accept it.
  for (const std::string text : {"{not json", "", R"({"version":3})", R"({"people":[1],"people":[2]})"}) {
    const auto a = album_row("Bad", text);
    for (auto p : {m, excluded, failed}) add(a, p);
    exclude(a, excluded);
    const auto rec = album(a);
    // The rule must be present even when it could not be read, or the album would pass for one
    // without a rule.
    ASSERT_TRUE(rec.rule) << text;
    // The version 3 text is sound JSON, so the mark for unreadable rules is not expected of it.
    if (text != R"({"version":3})") {
      EXPECT_EQ(rec.rule->version, kUnreadableRuleVersion) << text;
    }
    EXPECT_EQ(rec.rule_problems, (std::vector<std::string>{std::string(kNewerRuleProblem)})) << text;
    // All three photos were added by hand, yet only m is left, as exclusions and status count even
    // when the rule is ignored.
    EXPECT_EQ(members(a), (std::set<int64_t>{m})) << text;
  }
}

TEST_F(MembershipTest, ProblemsAreListedOnce) {
  search::FilterSpec rule;
  // No album 777 exists, so the reference check finds a problem of its own.
  rule.collections = {777};
  const auto a = album_row("Rule", rule.to_json_text());
  // Stores the same sentence that the check produces, so the list would hold it twice if equal
  // texts were not merged.
  exec("UPDATE albums SET rule_broken='An album or event in this filter was deleted' WHERE id=" + std::to_string(a));
  EXPECT_EQ(album(a).rule_problems, (std::vector<std::string>{"An album or event in this filter was deleted"}));
}

TEST_F(MembershipTest, CoverAndPreviews) {
  // Members in the order added: p1 (no preview), p2..p6 with previews 2..6.
  std::vector<int64_t> p;
  p.push_back(photo({.relative = "1.jpg"}));
  // Photo p[i] has preview i + 1, so p[3] below is the one with preview 4.
  for (int i = 2; i <= 6; ++i) p.push_back(photo({.relative = std::to_string(i) + ".jpg", .thumbnail = preview(i)}));
  const auto a = album_row("Manual");
  // Added backwards so that album order differs from id order; sorting by id would put preview 2
  // first.
  for (auto it = p.rbegin(); it != p.rend(); ++it) add(a, *it);  // added 6,5,4,3,2,1

  auto rec = album(a);
  // Four previews are found, 6, 5, 4 and 3, and the record shows three.
  EXPECT_EQ(rec.preview_thumbnails, (std::vector<std::string>{url(6), url(5), url(4)}));
  EXPECT_EQ(rec.cover_thumbnail, url(6));
  EXPECT_FALSE(rec.cover_photo_id);

  // A member cover among the first four is listed once, first.
  exec("UPDATE albums SET cover_photo_id=" + std::to_string(p[3]) + " WHERE id=" + std::to_string(a));  // preview 4
  rec = album(a);
  EXPECT_EQ(rec.cover_photo_id, p[3]);
  EXPECT_EQ(rec.preview_thumbnails, (std::vector<std::string>{url(4), url(6), url(5)}));

  // A member cover without a preview is not listed.
  exec("UPDATE albums SET cover_photo_id=" + std::to_string(p[0]) + " WHERE id=" + std::to_string(a));
  rec = album(a);
  // The cover is still reported by id, since being a member is enough for that.
  EXPECT_EQ(rec.cover_photo_id, p[0]);
  EXPECT_EQ(rec.preview_thumbnails, (std::vector<std::string>{url(6), url(5), url(4)}));

  // A cover that left the album is no cover.
  exec("UPDATE albums SET cover_photo_id=" + std::to_string(p[1]) + " WHERE id=" + std::to_string(a));
  // The albums row goes on naming this photo as cover; only its manual row is gone.
  exec("DELETE FROM album_photos WHERE photo_id=" + std::to_string(p[1]));
  rec = album(a);
  EXPECT_FALSE(rec.cover_photo_id);
  EXPECT_EQ(rec.cover_thumbnail, url(6));
}

TEST_F(MembershipTest, PreviewsThatGiveNoUrlStillTakeTheirPlace) {
  const auto a = album_row("Manual");
  // These three come first in album order and give no URL, yet they fill the three places.
  for (int i = 0; i < 3; ++i) add(a, photo({.relative = "bad" + std::to_string(i) + ".jpg", .thumbnail = "/elsewhere/x.jpg"}));
  add(a, photo({.relative = "good.jpg", .thumbnail = preview(9)}));
  const auto rec = album(a);
  // The good preview is fourth and is cut off before any URL is made, so it does not move up.
  EXPECT_TRUE(rec.preview_thumbnails.empty());
  EXPECT_FALSE(rec.cover_thumbnail);
  // The count takes in every member, whatever its preview.
  EXPECT_EQ(rec.photo_count, 4);
}

TEST_F(MembershipTest, RuleAlbumPreviewsFollowCaptureOrder) {
  const auto late = photo({.relative = "IMG_late.jpg", .thumbnail = preview(1), .capture_key = "2024-06-01T00:00:00"});
  // Has no capture date and is added between the two dated photos, so neither the order of adding
  // nor that of the ids gives the expected result.
  const auto undated = photo({.relative = "IMG_undated.jpg", .thumbnail = preview(2)});
  const auto early = photo({.relative = "IMG_early.jpg", .thumbnail = preview(3), .capture_key = "2023-01-01T00:00:00"});
  (void)late, (void)undated, (void)early;
  search::FilterSpec rule;
  rule.text = "IMG";
  const auto a = album_row("Rule", rule.to_json_text());
  // Earliest date first, and the photo without a date last.
  EXPECT_EQ(album(a).preview_thumbnails, (std::vector<std::string>{url(3), url(1), url(2)}));
}

TEST_F(MembershipTest, UndoAndExclusionCounts) {
  const auto a = album_row("Manual");
  const auto x = photo({.relative = "x.jpg"});
  const auto y = photo({.relative = "y.jpg"});
  // Neither photo was ever added to the album; the count is of exclusion rows, not of members
  // removed.
  exclude(a, x);
  exclude(a, y);
  // The earlier rule is NULL, which still allows an undo: only the existence of a history row is
  // asked for.
  exec("INSERT INTO album_rule_history(album_id,rule,replaced_at) VALUES(" + std::to_string(a) + ",NULL,'t')");
  const auto rec = album(a);
  EXPECT_TRUE(rec.can_undo_rule);
  EXPECT_EQ(rec.excluded_count, 2);
  EXPECT_FALSE(rec.rule);
  EXPECT_TRUE(rec.rule_problems.empty());
  // A second album shows that the history is looked up for the album's own id.
  EXPECT_FALSE(album(album_row("Other")).can_undo_rule);
}

TEST_F(MembershipTest, DefinitionFieldsAndMissingAlbum) {
  exec("INSERT INTO albums(id,name,created_at,updated_at,kind,event_start,event_end,location) "
       "VALUES(50,'Party','t','t','event','2024-01-01','2024-01-02','Oslo')");
  const auto d = def(50);
  EXPECT_EQ(d.name, "Party");
  EXPECT_EQ(d.kind, "event");
  EXPECT_EQ(d.event_start, "2024-01-01");
  EXPECT_EQ(d.event_end, "2024-01-02");
  EXPECT_EQ(d.location, "Oslo");
  EXPECT_FALSE(d.rule);
  with_db([&](catalog::Database& db) {
    auto gone = load_definition(db, 51);
    // The id next to the inserted one has no row, which must give the plain sentence without the
    // "Could not load album" text in front.
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "This album is no longer in the catalog");
  });
}

TEST_F(MembershipTest, SampleIsTheFirstSixInCaptureOrder) {
  for (int i = 0; i < 8; ++i)
    photo({.relative = std::to_string(i) + ".jpg", .capture_key = "2024-01-0" + std::to_string(8 - i)});
  with_db([&](catalog::Database& db) {
    // An empty filter takes in every complete photo of an existing folder, so only the order and
    // the limit of six decide the result.
    auto s = sample_photos(db, search::compile(search::FilterSpec{}));
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->size(), 6u);
    // Photo i is dated January 8 - i: 7.jpg is from the 1st and 2.jpg from the 6th, so 1.jpg and
    // 0.jpg fall outside the six.
    EXPECT_EQ((*s)[0].file_name, "7.jpg");
    EXPECT_EQ((*s)[5].file_name, "2.jpg");
  });
}

TEST(AlbumName, TrimmedAndCounted) {
  const std::string eighty(80, 'a');
  // The first case ends in U+3000, a wide space outside ASCII, so trimming plain blanks alone
  // would not pass it. The case with 80 letters between two spaces shows that the length is
  // measured after trimming.
  struct Case {
    std::string in;
    std::string out;  // or the failure
    bool ok;
  } cases[] = {
      {"  Trip \u3000", "Trip", true},
      {" \t\n", "Give this album a name", false},
      {"", "Give this album a name", false},
      {" " + eighty + " ", eighty, true},
      {eighty + "b", "Use a name of 80 characters or fewer", false},
      {std::string(80 / 2, ' ') + std::string(), "Give this album a name", false},
  };
  for (const auto& k : cases) {
    auto r = album_name(k.in);
    EXPECT_EQ(r.ok(), k.ok) << k.in;
    // Success and failure share one expected text, so the check of ok above is what tells them
    // apart.
    EXPECT_EQ(r.ok() ? *r : r.error(), k.out);
  }
  // Characters, not bytes: 80 letters of two bytes each pass.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "é";
  EXPECT_TRUE(album_name(wide).ok());
  // The 81st letter is one too many, so the limit lies exactly at 80.
  EXPECT_FALSE(album_name(wide + "é").ok());
}

}  // namespace
}  // namespace kavro::albums
