/*
 * Exercises the rule commands through the album fixture, checking both the JSON they return and
 * the rows they leave in the catalog. The cases cover the history as a stack, requests that must
 * change nothing, a restored rule whose folder is gone, and the figures of a preview. Expected
 * counts depend on exactly the photos and albums a test has added before.
 */
#include "albums/history.h"

#include <gtest/gtest.h>

#include "support/album_fixture.h"

namespace kavro::albums {
namespace {

using json = core::Json;

class RuleHistoryTest : public testing::AlbumFixture {
 protected:
  // Photos tagged with `word`.
  std::vector<int64_t> tagged(const std::string& word, int n, const std::string& prefix) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) {
      // A different prefix for each call keeps the file names distinct within a test, and the
      // seconds rise with i, so the dates do too.
      const int64_t p = photo(prefix + std::to_string(i) + ".jpg", "2024-01-01T10:00:" + two(i));
      with_db([&](catalog::Database& db) {
        testing::library::keyword(db, p, word);
        return 0;
      });
      out.push_back(p);
    }
    return out;
  }
  // Gives two digits for 0 to 59: 7 becomes 07 and 39 stays 39.
  static std::string two(int i) { return (i < 10 ? "0" : "") + std::to_string(i % 60); }
  json sea() { return {{"keywords", {"sea"}}}; }
};

TEST_F(RuleHistoryTest, AManualAlbumBecomesAutomaticAndUndoMakesItManualAgain) {
  tagged("sea", 2, "s");
  const int64_t a = album("A");
  auto r = ok("update_album_rule", {{"albumId", a}, {"rule", {{"keywords", {"sea"}}, {"people", json::array()}}}});
  EXPECT_EQ(r["photoCount"], 2);
  EXPECT_EQ(r["canUndoRule"], true);
  // The album had no rule before, and that too is an entry, with NULL in place of text.
  EXPECT_EQ(lines("SELECT rule FROM album_rule_history"), std::vector<std::string>{"NULL"});

  r = ok("undo_album_rule", {{"albumId", a}});
  EXPECT_EQ(r["rule"], nullptr);
  EXPECT_EQ(r["canUndoRule"], false);
  EXPECT_EQ(r["photoCount"], 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM album_rule_history"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM album_rule_refs"), "0");
}

TEST_F(RuleHistoryTest, RemovingTheRuleKeepsItsTextInTheHistory) {
  const int64_t p = with_db([&](catalog::Database& db) { return testing::library::person(db); });
  const int64_t a = album("A");
  ok("update_album_rule", {{"albumId", a}, {"rule", {{"people", {p}}}}});
  // The stored text is read back, not written out here, because a rule is saved in its canonical
  // form.
  const std::string text = q("SELECT rule FROM albums");
  ok("update_album_rule", {{"albumId", a}, {"rule", nullptr}});
  EXPECT_EQ(q("SELECT rule IS NULL FROM albums"), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM album_rule_refs"), "0");
  EXPECT_EQ(lines("SELECT rule FROM album_rule_history ORDER BY id"), (std::vector<std::string>{"NULL", text}));
}

TEST_F(RuleHistoryTest, EveryUpdatePushesAndEveryUndoPopsOne) {
  const int64_t a = album("A");
  ok("update_album_rule", {{"albumId", a}, {"rule", {{"text", "a"}}}});
  const std::string first = q("SELECT rule FROM albums");
  ok("update_album_rule", {{"albumId", a}, {"rule", {{"text", "b"}}}});
  // Saving the same rule again still pushes, so the history now holds NULL, a, b.
  ok("update_album_rule", {{"albumId", a}, {"rule", {{"text", "b"}}}});
  EXPECT_EQ(q("SELECT COUNT(*) FROM album_rule_history"), "3");
  ok("undo_album_rule", {{"albumId", a}});
  // The first undo pops the entry for b, so the rule is still b; only the second one reaches a.
  EXPECT_NE(q("SELECT rule FROM albums"), first);
  ok("undo_album_rule", {{"albumId", a}});
  EXPECT_EQ(q("SELECT rule FROM albums"), first);
}

TEST_F(RuleHistoryTest, RefusedRuleChangesLeaveEverythingAsItWas) {
  const int64_t a = album("A");
  ok("update_album_rule", {{"albumId", a}, {"rule", {{"text", "a"}}}});
  // An entry that is not valid JSON becomes the newest one, on top of the NULL pushed by the
  // update.
  exec("INSERT INTO album_rule_history(album_id,rule,replaced_at) VALUES(" + std::to_string(a) + ",'{oops','t')");
  const auto state = album_state();
  EXPECT_EQ(refused("undo_album_rule", {{"albumId", a + 5}}), "There is no earlier rule to restore");
  EXPECT_EQ(refused("undo_album_rule", {{"albumId", a}}), "The earlier rule could not be read");
  // Asked twice, because a failed undo must leave the unreadable entry in place, not drop it and
  // restore the one beneath.
  EXPECT_EQ(refused("undo_album_rule", {{"albumId", a}}), "The earlier rule could not be read");
  EXPECT_EQ(refused("update_album_rule", {{"albumId", a + 5}, {"rule", nullptr}}),
            "This album is no longer in the catalog");
  EXPECT_EQ(refused("update_album_rule", {{"albumId", a}, {"rule", {{"peopleMode", "any"}}}}),
            "Add at least one filter; an automatic album would otherwise hold every photo");
  EXPECT_EQ(refused("update_album_rule", {{"albumId", a}, {"rule", {{"people", {777}}}}}),
            "A person in this filter is no longer in the catalog");
  EXPECT_EQ(album_state(), state);
}

TEST_F(RuleHistoryTest, UndoToARuleNamingARemovedFolderMarksItBroken) {
  const int64_t other = with_db([&](catalog::Database& db) { return testing::library::folder(db, "/other"); });
  const int64_t manual = photo("manual.jpg");
  const int64_t a = album("A");
  member(a, manual);
  ok("update_album_rule", {{"albumId", a}, {"rule", {{"folders", {{{"folderId", other}}}}}}});
  ok("update_album_rule", {{"albumId", a}, {"rule", {{"text", "zzz"}}}});
  // The folder goes after its rule has moved into the history, so it is the undo that finds it
  // missing.
  exec("DELETE FROM folders WHERE id=" + std::to_string(other));
  auto r = ok("undo_album_rule", {{"albumId", a}});
  EXPECT_EQ(r["rule"]["folders"][0]["folderId"], other);
  EXPECT_EQ(q("SELECT rule_broken FROM albums"), "A folder in this filter was removed from the library");
  EXPECT_EQ(r["ruleProblems"], json({"A folder in this filter was removed from the library"}));
  // The broken rule adds no matches, while the manual member is still counted.
  EXPECT_EQ(r["photoCount"], 1);
  // Two updates pushed NULL and the folder rule, and the undo popped the latter.
  EXPECT_EQ(q("SELECT COUNT(*) FROM album_rule_history"), "1");
}

TEST_F(RuleHistoryTest, PreviewOfANewCollectionCountsEveryMatch) {
  tagged("sea", 40, "s");
  tagged("hill", 3, "h");
  const int64_t before = revision();
  auto r = ok("preview_album_rule", {{"albumId", nullptr}, {"rule", sea()}});
  EXPECT_EQ(r["total"], 40);
  EXPECT_EQ(r["added"], 40);
  EXPECT_EQ(r["removed"], 0);
  // Samples stop at six although all 40 matches are counted.
  EXPECT_EQ(r["addedSamples"].size(), 6u);
  EXPECT_EQ(r["removedSamples"], json::array());
  EXPECT_EQ(r["missingDates"], 0);
  EXPECT_EQ(revision(), before);
  // Keys in the record's order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "added", "removed", "addedSamples", "removedSamples",
                                            "missingDates"}));
}

TEST_F(RuleHistoryTest, PreviewOfAnAlbumShowsWhatItGainsAndLoses) {
  auto seas = tagged("sea", 3, "s");
  auto hills = tagged("hill", 2, "h");
  const int64_t undated = photo("undated.jpg");
  with_db([&](catalog::Database& db) {
    testing::library::keyword(db, undated, "hill");
    return 0;
  });
  const int64_t manual = photo("manual.jpg");
  const int64_t a = album("A");
  member(a, manual);
  ok("update_album_rule", {{"albumId", a}, {"rule", sea()}});
  // hills[0] is not a member at this point, but removing it records an exclusion, which must also
  // hold against the rule tried below.
  ok("remove_photos_from_album", {{"albumId", a}, {"photoIds", {hills[0]}}});

  auto same = ok("preview_album_rule", {{"albumId", a}, {"rule", sea()}});
  EXPECT_EQ(same["added"], 0);
  EXPECT_EQ(same["removed"], 0);
  EXPECT_EQ(same["addedSamples"], json::array());

  auto r = ok("preview_album_rule",
              {{"albumId", a}, {"rule", {{"keywords", {"hill"}}, {"dateFrom", "2024-01-01"}}}});
  // The manual member stays, the excluded hill stays out.
  EXPECT_EQ(r["total"], 2);
  // The album holds three seas and the manual photo, 4 in all. The candidate holds hills[1] and
  // the manual photo, so 4 + 1 - 3 = 2.
  EXPECT_EQ(r["added"], 1);
  EXPECT_EQ(r["removed"], 3);
  EXPECT_EQ(ids(r["addedSamples"]), std::vector<int64_t>{hills[1]});
  EXPECT_EQ(ids(r["removedSamples"]), seas);
  // The undated hill matches the keyword but has no date to compare with dateFrom, so it is left
  // out of the total and counted here.
  EXPECT_EQ(r["missingDates"], 1);
  EXPECT_EQ(refused("preview_album_rule", {{"albumId", a + 9}, {"rule", sea()}}),
            "This album is no longer in the catalog");
}

}  // namespace
}  // namespace kavro::albums
