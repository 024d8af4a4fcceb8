/*
 * Checks the text rules for event days, place and kind by calling them directly, then drives the
 * album commands by name against a test catalog. In the command tests `ok` hands back the answer
 * of a call that must succeed and `refused` the sentence of one that must fail. Refusals are
 * framed by a `revision` or `album_state` reading taken before and compared after, which shows
 * that nothing was left behind. Where the answer alone would not prove what was stored, the tests
 * read the tables with SQL.
 */
#include "albums/create.h"
#include "albums/rules.h"

#include <gtest/gtest.h>

#include "support/album_fixture.h"

namespace kavro::albums {
namespace {

using json = core::Json;
using Opt = std::optional<std::string>;

// `n` counts copies of `s`, not bytes: repeat("é", 120) is 120 characters but 240 bytes of UTF-8,
// which is what lets the limit tests tell the two apart.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Two rows fix finer points: “bad” with “worse” shows that the first day is reported before the
// last, and 2023-02-29 has the right shape but is refused because 2023 has no such day. The
// refusal quotes the trimmed text, so " tomorrow " appears without its spaces.
TEST(EventDates, CleansAndChecksBothDays) {
  struct Case {
    Opt first, last;
    Opt want_first, want_last;
    // Empty means the pair must be accepted; otherwise the two `want` fields are not looked at.
    std::string refused;
  } cases[] = {
      {"2024-05-03", "2024-05-01", {}, {}, "The event starts after it ends"},
      {"2024-05-03", "2024-05-03", "2024-05-03", "2024-05-03", ""},
      {std::nullopt, "2024-05-03", std::nullopt, "2024-05-03", ""},
      {" 2024-05-03 ", std::nullopt, "2024-05-03", std::nullopt, ""},
      {"2024-5-3", std::nullopt, {}, {}, "“2024-5-3” is not a date; use YYYY-MM-DD"},
      {" tomorrow ", std::nullopt, {}, {}, "“tomorrow” is not a date; use YYYY-MM-DD"},
      {"bad", "worse", {}, {}, "“bad” is not a date; use YYYY-MM-DD"},
      {"", " \t", std::nullopt, std::nullopt, ""},
      {"2023-02-29", std::nullopt, {}, {}, "“2023-02-29” is not a date; use YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    auto r = event_dates(c.first, c.last);
    if (!c.refused.empty()) {
      // ASSERT leaves the test at once, so the error is not read from a result that succeeded.
      ASSERT_FALSE(r.ok()) << c.first.value_or("-");
      EXPECT_EQ(r.error(), c.refused);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->first, c.want_first);
      EXPECT_EQ(r->second, c.want_last);
    }
  }
}

TEST(CleanLocation, CollapsesWhiteSpaceAndCountsCharacters) {
  // The star unwraps the Result and the comparison is with the optional inside it, so a blank
  // place is a success holding nothing, not a failure.
  EXPECT_EQ(*clean_location(std::string("  Old  town\n square ")), Opt("Old town square"));
  EXPECT_EQ(*clean_location(std::string(" \t ")), std::nullopt);
  EXPECT_EQ(*clean_location(std::nullopt), std::nullopt);
  // The limit counts characters: 120 two-byte letters pass, while 121 one-byte letters are one too
  // many.
  EXPECT_TRUE(clean_location(repeat("é", 120)).ok());
  auto long_place = clean_location(repeat("a", 121));
  ASSERT_FALSE(long_place.ok());
  EXPECT_EQ(long_place.error(), "Use a place of 120 characters or fewer");
}

TEST(AlbumKind, AcceptsOnlyTheTwoWords) {
  EXPECT_TRUE(album_kind("album").ok());
  EXPECT_TRUE(album_kind("event").ok());
  // The match is exact, with no case folding and no trimming, so a capital letter or one trailing
  // space is enough for a refusal.
  for (const char* bad : {"Event", "event ", "", "collection"}) {
    auto r = album_kind(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Choose an album or an event");
  }
}

class CreateAlbumsTest : public testing::AlbumFixture {};

TEST_F(CreateAlbumsTest, CreatesATrimmedManualAlbumAndBumpsTheRevisionOnce) {
  const int64_t before = revision();
  auto a = ok("create_album", {{"name", "  Summer  "}, {"photoIds", json::array()}});
  EXPECT_EQ(a["name"], "Summer");
  EXPECT_EQ(a["kind"], "album");
  EXPECT_EQ(a["photoCount"], 0);
  EXPECT_EQ(a["containsPhoto"], false);
  EXPECT_EQ(a["rule"], nullptr);
  // SQL yields 1 only when both columns hold the same non-null time, so a new album must not start
  // out looking edited.
  EXPECT_EQ(q("SELECT created_at=updated_at FROM albums"), "1");
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(CreateAlbumsTest, NamesAreCountedInCharacters) {
  // Each of these letters takes two bytes in UTF-8, so the accepted name is 160 bytes long; a
  // limit on bytes would refuse it.
  EXPECT_TRUE(call("create_album", {{"name", repeat("ب", 80)}, {"photoIds", json::array()}}).ok());
  EXPECT_EQ(refused("create_album", {{"name", repeat("a", 81)}, {"photoIds", json::array()}}),
            "Use a name of 80 characters or fewer");
  EXPECT_EQ(refused("create_album", {{"name", "   "}, {"photoIds", json::array()}}), "Give this album a name");
}

// Control characters in a name count as white space on every command that
// takes one: a name of only them is blank, and no stored name keeps one.
TEST_F(CreateAlbumsTest, ControlCharactersInNamesCountAsWhiteSpace) {
  using namespace std::string_literals;
  const int64_t a = album("A");
  // The s suffix keeps the NUL bytes, at which a plain literal would end when turned into a
  // string. The last entry is U+0085, a control character outside ASCII that takes two bytes.
  for (const std::string& blank : {"\0"s, "\0\t\n"s, "\x01\x7f \r"s, "\xC2\x85"s}) {
    SCOPED_TRACE(::testing::PrintToString(blank));
    const int64_t before = revision();
    EXPECT_EQ(refused("create_album", {{"name", blank}, {"photoIds", json::array()}}), "Give this album a name");
    EXPECT_EQ(refused("rename_album", {{"albumId", a}, {"name", blank}}), "Give this album a name");
    EXPECT_EQ(refused("create_collection_command", {{"collection", {{"name", blank}}}}), "Give this album a name");
    EXPECT_EQ(revision(), before);
  }
  // A run of control characters becomes one space, but a plain space beside it is kept: ESC and a
  // space leave two before “sea”, while the two NULs in the rename below leave one.
  EXPECT_EQ(ok("create_album", {{"name", "\0Trip\nto\tthe\x1b sea\0"s}, {"photoIds", json::array()}})["name"],
            "Trip to the  sea");
  EXPECT_EQ(ok("rename_album", {{"albumId", a}, {"name", "Home\0\0again"s}})["name"], "Home again");
  auto event = ok("create_collection_command",
                  {{"collection", {{"name", "\tParty\r\n"s}, {"kind", "event"}, {"location", "Old\0town\x07"s}}}});
  // The name is only trimmed here, whereas the place also goes through the collapsing of white
  // space.
  EXPECT_EQ(event["name"], "Party");
  EXPECT_EQ(event["location"], "Old town");
  // Names and places are read back together and checked byte by byte. The bytes are taken as
  // unsigned because those of multibyte characters are 0x80 or more and must pass; as signed
  // values they would be negative and fail.
  for (const std::string& stored :
       lines("SELECT name FROM albums UNION ALL SELECT location FROM albums WHERE location IS NOT NULL"))
    for (unsigned char c : stored) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << ::testing::PrintToString(stored);
}

TEST_F(CreateAlbumsTest, PhotosEnterInFirstOrderAndAGonePhotoCreatesNothing) {
  const int64_t p5 = photo("5.jpg");
  const int64_t p3 = photo("3.jpg");
  // p5 is listed twice and must keep its first position, giving p5, p3.
  auto a = ok("create_album", {{"name", "A"}, {"photoIds", {p5, p3, p5}}});
  EXPECT_EQ(a["containsPhoto"], true);
  EXPECT_EQ(ids(ok("get_album_page", {{"albumId", a["id"]}})["photos"]["items"]), (std::vector<int64_t>{p5, p3}));

  const auto state = album_state();
  // The valid p3 stands before the id that names no photo, so an album or member row written ahead
  // of the check would show up in the state.
  EXPECT_EQ(refused("create_album", {{"name", "B"}, {"photoIds", {p3, p5 + 100}}}),
            "That photo is no longer in the catalog");
  EXPECT_EQ(album_state(), state);
}

TEST_F(CreateAlbumsTest, CollectionRecordsAreCheckedBeforeAnythingIsWritten) {
  // Taken once before the loop, so the single comparison at the end covers every case.
  const auto state = album_state();
  struct Case {
    json collection;
    std::string sentence;
  } cases[] = {
      {{{"name", "E"}, {"kind", "Event"}}, "Choose an album or an event"},
      {{{"name", "E"}, {"eventStart", "2024-05-03"}, {"eventEnd", "2024-05-01"}}, "The event starts after it ends"},
      {{{"name", "E"}, {"location", repeat("x", 121)}}, "Use a place of 120 characters or fewer"},
      {{{"name", "E"}, {"rule", {{"peopleMode", "any"}}}}, std::string(kEmptyRuleMessage)},
      {{{"name", "E"}, {"rule", {{"people", {12345}}}}}, "A person in this filter is no longer in the catalog"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refused("create_collection_command", {{"collection", c.collection}}), c.sentence) << c.collection.dump();
  EXPECT_EQ(album_state(), state);
}

TEST_F(CreateAlbumsTest, ACollectionStartsWithItsRuleDaysAndPlace) {
  // This record mixes untidy text, an end day without a start and an unknown key; the key must be
  // skipped, not refused.
  auto a = ok("create_collection_command",
              {{"collection",
                {{"name", "Trip"},
                 {"kind", "event"},
                 {"rule", {{"keywords", {"  sea  "}}}},
                 {"eventEnd", " 2024-05-03 "},
                 {"location", " Old  town\n square "},
                 {"ignored", 5}}}});
  EXPECT_EQ(a["kind"], "event");
  EXPECT_EQ(a["eventStart"], nullptr);
  EXPECT_EQ(a["eventEnd"], "2024-05-03");
  EXPECT_EQ(a["location"], "Old town square");
  EXPECT_EQ(a["rule"]["keywords"], json({"sea"}));
  // A rule made of keywords alone leaves no reference rows.
  EXPECT_EQ(lines("SELECT kind,ref_id FROM album_rule_refs"), std::vector<std::string>{});
  // The array form of the record, and a record without a kind.
  auto b = ok("create_collection_command", {{"collection", {"Plain"}}});
  // Without a kind the record becomes a plain album.
  EXPECT_EQ(b["kind"], "album");
}

TEST_F(CreateAlbumsTest, RenameUpdateAndDeleteAMissingAlbumChangeNothing) {
  const int64_t a = album("A");
  const auto state = album_state();
  EXPECT_EQ(refused("rename_album", {{"albumId", a + 9}, {"name", "B"}}), "This album is no longer in the catalog");
  // Both the name and the id are bad here; the name is checked first, so its sentence wins.
  EXPECT_EQ(refused("rename_album", {{"albumId", a + 9}, {"name", "  "}}), "Give this album a name");
  EXPECT_EQ(refused("delete_album", {{"albumId", a + 9}}), "This album is no longer in the catalog");
  EXPECT_EQ(refused("update_album_details", {{"albumId", a + 9}, {"details", {{"kind", "event"}}}}),
            "This album is no longer in the catalog");
  // Clearing a cover still needs an existing album, even though no photo has to be checked.
  EXPECT_EQ(refused("set_album_cover", {{"albumId", a + 9}, {"photoId", nullptr}}),
            "This album is no longer in the catalog");
  EXPECT_EQ(album_state(), state);
}

TEST_F(CreateAlbumsTest, RenameKeepsInnerText) {
  const int64_t a = album("A");
  // The leading U+00A0 is trimmed like a space, but the two inner spaces stay: unlike a place, a
  // name is not collapsed.
  auto r = ok("rename_album", {{"albumId", a}, {"name", "\u00a0Trip  to Oslo "}});
  EXPECT_EQ(r["name"], "Trip  to Oslo");
}

TEST_F(CreateAlbumsTest, DetailsAreReplacedTogether) {
  const int64_t a = album("A");
  ok("update_album_details",
     {{"albumId", a}, {"details", {{"kind", "event"}, {"eventStart", "2024-01-01"}, {"location", "Oslo"}}}});
  // The second call leaves out the start day and the place, and that clears them: a missing field
  // means none, not “keep the old value”.
  auto r = ok("update_album_details", {{"albumId", a}, {"details", {{"kind", "album"}}}});
  EXPECT_EQ(r["kind"], "album");
  EXPECT_EQ(lines("SELECT event_start,event_end,location FROM albums"), std::vector<std::string>{"NULL|NULL|NULL"});
}

TEST_F(CreateAlbumsTest, TheCoverMustBeAMemberAndNullClearsIt) {
  const int64_t a = album("A");
  const int64_t in = photo("in.jpg");
  const int64_t out = photo("out.jpg");
  member(a, in);
  // This photo is in the catalog but not in the album, so the refusal is about membership.
  EXPECT_EQ(refused("set_album_cover", {{"albumId", a}, {"photoId", out}}),
            "Choose a photo in this album as its cover");
  EXPECT_EQ(ok("set_album_cover", {{"albumId", a}, {"photoId", in}})["coverPhotoId"], in);
  // Leaving out photoId has the same effect as passing null.
  EXPECT_EQ(ok("set_album_cover", {{"albumId", a}})["coverPhotoId"], nullptr);
  EXPECT_EQ(q("SELECT cover_photo_id IS NULL FROM albums"), "1");
}

TEST_F(CreateAlbumsTest, DeletingANamedAlbumBreaksTheRulesThatNameIt) {
  const int64_t named = ok("create_album", {{"name", "Named"}, {"photoIds", json::array()}})["id"];
  const int64_t manual = photo("manual.jpg");
  // The collection holds one photo by hand and one rule that names the other album, so the two
  // sources of members can be told apart after the deletion.
  auto c = ok("create_collection_command",
              {{"collection", {{"name", "C"}, {"photoIds", {manual}}, {"rule", {{"collections", {named}}}}}}});
  const int64_t before = revision();
  EXPECT_EQ(ok("delete_album", {{"albumId", named}}), nullptr);
  EXPECT_EQ(revision(), before + 1);
  auto after = ok("get_album_page", {{"albumId", c["id"]}})["album"];
  // The deletion is reported twice, first for the rule as a whole and then for the filter inside
  // it.
  EXPECT_EQ(after["ruleProblems"], json({"An album or event in this rule was deleted. Edit the rule to choose another.",
                                         "An album or event in this filter was deleted"}));
  // The broken rule adds nothing, yet the photo added by hand still counts.
  EXPECT_EQ(after["photoCount"], 1);
}

}  // namespace
}  // namespace kavro::albums
