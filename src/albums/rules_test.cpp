/*
 * Tests the life of an automatic album's rule: the check before it is saved, the stored text with
 * its references, and the rewriting when people are merged. Rules are written as JSON and turned
 * into filters by one helper, while results are read back with plain SQL, so the tests see what is
 * really in the tables. Where a state cannot come from save_rule, such as an unreadable rule or an
 * old broken mark, it is written by SQL after the normal saves.
 */
#include "albums/rules.h"

#include <gtest/gtest.h>

#include "support/album_fixture.h"

namespace kavro::albums {
namespace {

using json = core::Json;

// A filter that cannot be read is reported and replaced by the default one, so the test goes on
// without touching a missing value.
search::FilterSpec filter(const json& j) {
  auto f = search::FilterSpec::from_arg(j);
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error());
  return f.ok() ? *f : search::FilterSpec{};
}

class RulesTest : public testing::AlbumFixture {
 protected:
  // No description matches are passed in; none of the rules checked here has a description that is
  // more than blanks.
  Result<search::FilterSpec> check(const json& j) {
    return with_db([&](catalog::Database& db) { return checked_rule(db, filter(j), nullptr); });
  }
  int64_t person() {
    return with_db([&](catalog::Database& db) { return testing::library::person(db); });
  }
};

TEST_F(RulesTest, CheckedRuleRefusesWhatFiltersNothing) {
  // Twenty-one different ids, one above the limit, so removing duplicates cannot bring the list
  // down to 20. No such people are created, yet the expected refusal is about the count, which
  // therefore comes before the lookup of references.
  json people21 = json::array();
  for (int i = 1; i <= 21; ++i) people21.push_back(i);
  // Also 21 entries, but of zero, one or two spaces in turn. The expected answer is the empty-rule
  // sentence and not the limit, so blanks have to be dropped before the entries are counted.
  json blank21 = json::array();
  for (int i = 0; i < 21; ++i) blank21.push_back(std::string(i % 3, ' '));
  const std::string empty(kEmptyRuleMessage);
  struct Case {
    json rule;
    std::string refused;  // "" when accepted
  } cases[] = {
      {json::object(), empty},
      {{{"peopleMode", "any"}, {"descriptionReach", "more"}}, empty},
      {{{"text", "   "}}, empty},
      {{{"description", " \t "}}, empty},
      {{{"version", 1u}}, empty},
      {{{"keywords", blank21}}, empty},
      {{{"people", people21}}, "Choose at most 20 values per filter"},
      {{{"version", 3u}}, "This search was saved by a newer version of Kavro"},
      {{{"dateFrom", "2024-13-01"}}, "“2024-13-01” is not a date; use YYYY-MM-DD"},
      {{{"composition", "group"}}, ""},
      {{{"dateTo", "2024-01-01"}}, ""},
      {{{"keywords", {"  beach  "}}}, ""},
      {{{"text", "IMG"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = check(c.rule);
    if (c.refused.empty()) {
      EXPECT_TRUE(r.ok()) << c.rule.dump() << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.rule.dump();
      EXPECT_EQ(r.error(), c.refused) << c.rule.dump();
    }
  }
}

TEST_F(RulesTest, CheckedRuleGivesTheCanonicalRuleOrTheFirstProblem) {
  const int64_t ana = person();
  // The repeated person and the extra spaces must be gone in the result, since callers store what
  // checked_rule returns and not what they passed in.
  auto r = check({{"people", {ana, ana}}, {"keywords", {" sea   side "}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->people, std::vector<int64_t>{ana});
  EXPECT_EQ(r->keywords, std::vector<std::string>{"sea side"});

  // Both the second person and the folder are missing, and the person's sentence is the one
  // expected: a single problem is reported, with people ahead of folders.
  auto gone = check({{"people", {ana, ana + 100}}, {"folders", {{{"folderId", folder() + 100}}}}});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "A person in this filter is no longer in the catalog");
}

TEST_F(RulesTest, SaveRuleStoresCompactTextAndWhatItNames) {
  const int64_t a = album("A");
  const int64_t other = album("B");
  // An old mark is set beforehand, so finding NULL later proves that saving cleared it.
  exec("UPDATE albums SET rule_broken='old' WHERE id=" + std::to_string(a));
  // The people need not exist, because save_rule looks nothing up. The folder appears twice, once
  // with a path, and must still give one reference row.
  auto rule = filter({{"people", {4, 2, 4}},
                      {"collections", {other}},
                      {"folders", {{{"folderId", folder()}, {"path", "x"}}, {{"folderId", folder()}}}}});
  auto st = with_db([&](catalog::Database& db) { return save_rule(db, a, rule); });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(q("SELECT rule FROM albums WHERE id=" + std::to_string(a)), rule.to_json_text());
  EXPECT_EQ(q("SELECT rule_broken IS NULL FROM albums WHERE id=" + std::to_string(a)), "1");
  const std::string f = std::to_string(folder());
  EXPECT_EQ(lines("SELECT kind,ref_id FROM album_rule_refs ORDER BY kind,ref_id"),
            (std::vector<std::string>{"collection|" + std::to_string(other), "folder|" + f, "person|2", "person|4"}));

  // Saving no rule must take the references away as well, or a later deletion could mark an album
  // that has no rule.
  ASSERT_TRUE(with_db([&](catalog::Database& db) { return save_rule(db, a, std::nullopt); }).ok());
  EXPECT_EQ(q("SELECT rule IS NULL FROM albums WHERE id=" + std::to_string(a)), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM album_rule_refs"), "0");
}

TEST_F(RulesTest, SaveRuleFailureNamesTheRule) {
  const int64_t a = album("A");
  // Without this table the update of albums still succeeds and the removal of old references
  // fails, so the test covers a failure in the middle of the save.
  exec("DROP TABLE album_rule_refs");
  auto st = with_db([&](catalog::Database& db) { return save_rule(db, a, filter({{"text", "x"}})); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Could not save the rule: ", 0), 0u) << st.error();
}

// Four albums name the person to be merged: a rule that already holds the survivor, one already
// marked broken, one whose text is not valid JSON, and one from a newer version. The first two are
// saved normally, the others are written directly.
TEST_F(RulesTest, RemapPointsReadableRulesAtTheSurvivor) {
  const int64_t p3 = person();
  const int64_t p7 = person();
  const int64_t p9 = person();
  const int64_t both = album("both");
  const int64_t broken = album("broken");
  const int64_t unreadable = album("unreadable");
  const int64_t newer = album("newer");
  with_db([&](catalog::Database& db) {
    EXPECT_TRUE(save_rule(db, both, filter({{"people", {p9, p7, p3}}})).ok());
    EXPECT_TRUE(save_rule(db, broken, filter({{"people", {p7}}, {"collections", {999}}})).ok());
    return 0;
  });
  // The mark is set after save_rule, which would have cleared it.
  exec("UPDATE albums SET rule_broken='An album or event in this rule was deleted. Edit the rule to choose "
       "another.' WHERE id=" + std::to_string(broken));
  // The text breaks off after a comma, so it cannot be parsed. The next one parses, but has a
  // higher version and a key that rewriting would lose.
  const std::string bad_text = "{\"people\":[" + std::to_string(p7) + "],";
  const std::string newer_text = "{\"version\":3,\"people\":[" + std::to_string(p7) + "],\"future\":true}";
  exec("UPDATE albums SET rule='" + bad_text + "' WHERE id=" + std::to_string(unreadable));
  exec("UPDATE albums SET rule='" + newer_text + "' WHERE id=" + std::to_string(newer));
  // These rules did not go through save_rule, so their references are added by hand. Without them
  // the remapping would not find the two albums, and leaving them unchanged would prove nothing.
  for (int64_t id : {unreadable, newer})
    exec("INSERT INTO album_rule_refs VALUES(" + std::to_string(id) + ",'person'," + std::to_string(p7) + ")");

  auto st = with_db([&](catalog::Database& db) { return remap_person_in_rules(db, p7, p9); });
  ASSERT_TRUE(st.ok()) << st.error();

  // The survivor was already first in the list, so the mapped duplicate in the middle is dropped
  // and the order of the others stays.
  EXPECT_EQ(q("SELECT rule FROM albums WHERE id=" + std::to_string(both)),
            filter({{"people", {p9, p3}}}).to_json_text());
  EXPECT_EQ(lines("SELECT ref_id FROM album_rule_refs WHERE album_id=" + std::to_string(both) + " ORDER BY ref_id"),
            (std::vector<std::string>{std::to_string(p3), std::to_string(p9)}));
  EXPECT_EQ(q("SELECT rule_broken FROM albums WHERE id=" + std::to_string(broken)),
            "An album or event in this rule was deleted. Edit the rule to choose another.");
  // Rules this version cannot read are never rewritten.
  EXPECT_EQ(q("SELECT rule FROM albums WHERE id=" + std::to_string(unreadable)), bad_text);
  EXPECT_EQ(q("SELECT rule FROM albums WHERE id=" + std::to_string(newer)), newer_text);

  // Deleting the merged person shows what the references are for. The rewritten rule no longer
  // names that person and stays unmarked, while the unreadable one still has its reference and is
  // marked by the trigger.
  exec("DELETE FROM people WHERE id=" + std::to_string(p7));
  EXPECT_EQ(q("SELECT rule_broken IS NULL FROM albums WHERE id=" + std::to_string(both)), "1");
  EXPECT_EQ(q("SELECT rule_broken FROM albums WHERE id=" + std::to_string(unreadable)),
            "A person in this rule is no longer in the catalog. Edit the rule to choose someone else.");
}

// Runs the real command instead of calling the remapping directly, so it also covers the order of
// steps inside the merge.
TEST_F(RulesTest, MergingPeopleRemapsRulesThroughTheCommand) {
  const int64_t source = person();
  const int64_t target = person();
  with_db([&](catalog::Database& db) {
    const int64_t p = testing::library::photo(db, {folder(), "a.jpg"});
    testing::library::face(db, p, source);
    testing::library::face(db, p, target);
    return 0;
  });
  const int64_t a = album("A");
  ASSERT_TRUE(with_db([&](catalog::Database& db) { return save_rule(db, a, filter({{"people", {source}}})); }).ok());
  ok("merge_people", {{"sourceId", source}, {"targetId", target}});
  EXPECT_EQ(q("SELECT rule FROM albums WHERE id=" + std::to_string(a)),
            filter({{"people", {target}}}).to_json_text());
  // The rule has to be remapped before the source person is deleted. In the other order the
  // trigger would still find the old reference and mark the album, and the remapping would keep
  // that mark.
  EXPECT_EQ(q("SELECT rule_broken IS NULL FROM albums WHERE id=" + std::to_string(a)), "1");
}

}  // namespace
}  // namespace kavro::albums
