#include "describe/people_pick.h"

#include <gtest/gtest.h>

#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::describe {
namespace {

using Named = std::vector<std::pair<int64_t, std::string>>;

struct Case {
  Named named;
  std::string text;
  std::vector<int64_t> people;
  std::string rest;
};

TEST(PickPeople, NamesComeOutAndTheRestStays) {
  const Named evra_tolm = {{4, "Evra"}, {9, "Tolm"}};
  const std::vector<Case> cases = {
      {evra_tolm, "Evra and Tolm at the beach", {4, 9}, "at the beach"},
      {evra_tolm, "beach with Evra", {4}, "beach"},
      {evra_tolm, "EVRA, and tolm!", {4, 9}, ""},
      // Longer names first.
      {{{1, "Evra"}, {2, "Evra Tolm"}}, "evra tolm", {2}, ""},
      {{{1, "Evra"}, {2, "Evra Tolm"}}, "evra", {1}, ""},
      // Names that fold to the same words pick nobody; white space is reduced.
      {{{1, "Evra"}, {2, "EVRA"}}, "  Evra   at  home ", {}, "Evra at home"},
      // The Arabic conjunction written onto a name, on its first word only.
      {{{7, "تولم"}}, "وتولم في البحر", {7}, "في البحر"},
      {{{7, "سارة تولم"}}, "سارة وتولم", {}, "سارة وتولم"},
      {{{7, "سارة تولم"}}, "وسارة تولم", {7}, ""},
      // Arabic variants fold together: alef forms, teh marbuta, harakat.
      {{{3, "أحمد"}}, "إِحْمد و أحمد في البيت", {3}, "في البيت"},
      {{{3, "فاطمة"}}, "مع فاطمه", {3}, ""},
      // Only the one connector right before each name goes, plus those at the ends.
      {evra_tolm, "and at the beach with Evra and and Tolm with", {4, 9}, "at the beach"},
      {evra_tolm, "sea and and Tolm at home", {9}, "sea and at home"},
      {evra_tolm, "Evra & the sea و Tolm", {4, 9}, "the sea"},
      // A name twice: listed once, both occurrences removed.
      {evra_tolm, "Evra at home with Evra", {4}, "at home"},
      // Blank names and names with a word of punctuation only are never picked.
      {{{1, "Evra - Tolm"}, {2, "   "}}, "Evra - Tolm", {}, "Evra - Tolm"},
      // Inner apostrophes stay part of the word; outer punctuation does not.
      {evra_tolm, "Evra's dog", {}, "Evra's dog"},
      {evra_tolm, "(Evra), «Tolm»", {4, 9}, ""},
      // Nobody found: every word stays, connectors too.
      {{}, "and at the beach with", {}, "and at the beach with"},
      {evra_tolm, "", {}, ""},
      {evra_tolm, " \t ", {}, ""},
  };
  for (const auto& c : cases) {
    PickedPeople p = pick_people(c.named, c.text);
    EXPECT_EQ(p.people, c.people) << c.text;
    EXPECT_EQ(p.rest, c.rest) << c.text;
  }
}

TEST(PickPeople, WordKeys) {
  EXPECT_EQ(name_word("(Evra),"), "evra");
  EXPECT_EQ(name_word("Evra's"), "evra's");
  EXPECT_EQ(name_word("“Tolm”؟"), "tolm");
  EXPECT_EQ(name_word("--"), "");
  EXPECT_EQ(name_word("ÉVRA"), "évra");
  EXPECT_TRUE(is_connector("And"));
  EXPECT_TRUE(is_connector("..."));
  EXPECT_TRUE(is_connector("مع"));
  EXPECT_FALSE(is_connector("at"));
}

class PickPeopleCommand : public testing::AppFixture {};

TEST_F(PickPeopleCommand, OnlyPeopleWithFacesInTheLibraryArePicked) {
  int64_t evra = 0, tolm = 0, gone = 0, ignored = 0;
  with_db([&](catalog::Database& db) {
    int64_t folder = testing::add_folder(db, "/lib");
    int64_t photo = testing::add_photo(db, folder, "/lib/a.jpg");
    evra = testing::add_person(db, "Evra");
    tolm = testing::add_person(db, "Tolm");
    ignored = testing::add_person(db, "Sarin");
    gone = testing::add_person(db, "Mira");
    testing::add_face(db, {.photo = photo, .person = evra});
    testing::add_face(db, {.photo = photo, .person = tolm});
    testing::add_face(db, {.photo = photo, .person = ignored, .ignored = 1});
    int64_t other = testing::add_folder(db, "/other");
    int64_t away = testing::add_photo(db, other, "/other/b.jpg");
    testing::add_face(db, {.photo = away, .person = gone});
    testing::exec_ok(db, "DELETE FROM folders WHERE id=" + std::to_string(other));
    return 0;
  });
  auto r = call("pick_people_from_description", {{"text", "Tolm and Evra with Sarin and Mira"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (core::Json{{"people", {tolm, evra}}, {"rest", "Sarin and Mira"}}));

  r = call("pick_people_from_description", {{"text", ""}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (core::Json{{"people", core::Json::array()}, {"rest", ""}}));

  exec("ALTER TABLE people RENAME TO people_gone");
  r = call("pick_people_from_description", {{"text", "Evra"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Could not read people: ")) << r.error();
}

}  // namespace
}  // namespace kavro::describe
