/*
 * Pins down how a filter becomes a catalog condition, in two stages. The CompileText tests compare
 * SQL text and bound values literally without opening a catalog, so changing one space or the
 * order of parts in a fragment fails them. The CompileCatalogTest tests fill a catalog with a few
 * photos, run the condition in a SELECT over `photos p` and compare the ids returned, which shows
 * that the text means what it should. The same fixture covers missing_dates and
 * reference_problems, the latter always without a description search.
 */
#include "search/compile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "search/description.h"
#include "support/catalog_fixture.h"
#include "support/library_rows.h"

namespace kavro::search {
namespace {

namespace lib = testing::library;

// The base part as `and_` writes it, with its outer parentheses. It is spelled out instead of
// being built from kBaseCondition, so an edit to that constant shows up as a failure here.
const std::string kBase = "(p.status='complete' AND p.folder_id IN (SELECT id FROM folders))";
const std::string kPerson = "(p.id IN (SELECT photo_id FROM faces WHERE ignored=0 AND person_id=?))";
// A scalar subquery: NULL when the photo has no override row, which is why the expected texts test
// it with IS NULL before they fall back to the analysed subjects.
const std::string kO = "(SELECT composition FROM photo_composition_overrides o WHERE o.photo_id=p.id)";
// IS, unlike =, gives true or false even for a NULL status. NOT of this is therefore true for a
// photo without a status, and the unclassified condition can rely on it.
const std::string kC = "(p.composition_status IS 'complete')";
const std::string kN = "(SELECT COUNT(*) FROM photo_subjects s WHERE s.photo_id=p.id AND s.clear=1)";
// Refers to the alias tf, so it has meaning only inside a subquery over `faces tf`: this very face
// is a clear subject.
const std::string kA = "EXISTS(SELECT 1 FROM photo_subjects s WHERE s.face_id=tf.id AND s.clear=1)";
// Another clear subject stands beside face tf. IS NOT matters for subjects without a face: NULL IS
// NOT tf.id is true, while NULL <> tf.id would be NULL and the subject would not count.
const std::string kB =
    "EXISTS(SELECT 1 FROM photo_subjects s WHERE s.photo_id=p.id AND s.clear=1 AND s.face_id IS NOT tf.id)";

// Gives the braced list a type, since EXPECT_EQ cannot deduce one from bare braces.
std::vector<Value> vals(std::initializer_list<Value> v) { return v; }

// Counts every "?" in the text, including one inside a quoted literal, so a filter text that
// slipped into the SQL would upset the comparison with the number of values.
size_t question_marks(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '?')); }

TEST(CompileText, EmptyFilterIsTheBasePartAlone) {
  const auto c = compile(FilterSpec{});
  EXPECT_EQ(c.sql, kBase);
  EXPECT_TRUE(c.values.empty());
}

// The people mode is left at its default, which asks for all of them: two people give two separate
// IN parts, each with one id, because a single face row cannot carry both ids.
TEST(CompileText, PeopleAllAndTextGiveOnePartEach) {
  FilterSpec f;
  f.people = {5, 7};
  f.text = "IMG";
  const auto c = compile(f);
  EXPECT_EQ(c.sql, kBase + " AND " + kPerson + " AND " + kPerson + " AND (instr(lower(p.file_name),lower(?))>0)");
  EXPECT_EQ(c.values, vals({int64_t{5}, int64_t{7}, std::string("IMG")}));
}

// One face of either person is enough in this mode, so a single subquery with one placeholder per
// person does the work and the ids keep their list order.
TEST(CompileText, PeopleAnyIsOnePartWithAPlaceholderList) {
  FilterSpec f;
  f.people = {5, 7};
  f.people_mode = PeopleMode::Any;
  const auto c = compile(f);
  EXPECT_EQ(c.sql, kBase + " AND (p.id IN (SELECT photo_id FROM faces WHERE ignored=0 AND person_id IN (?,?)))");
  EXPECT_EQ(c.values, vals({int64_t{5}, int64_t{7}}));
}

// The ids are deliberately out of numeric order: 9, 2, 4 must be bound as they stand in the
// filter, not sorted.
TEST(CompileText, CollectionsAreOnePart) {
  FilterSpec f;
  f.collections = {9, 2, 4};
  const auto c = compile(f);
  EXPECT_EQ(c.sql, kBase + " AND (p.id IN (SELECT photo_id FROM album_photos WHERE album_id IN (?,?,?)))");
  EXPECT_EQ(c.values, vals({int64_t{9}, int64_t{2}, int64_t{4}}));
}

// A folder without a path tests the folder id alone. With a path, a slash is appended and the
// length is bound beside the text: "2024/Trips/" is 4+1+5+1 = 11. SQLite's substr counts
// characters in text, so a byte length would cut too long a prefix from paths with accented
// letters and never match.
TEST(CompileText, FoldersAreAlternativesWithAPrefixOfCodePoints) {
  FilterSpec f;
  f.folders = {{3, std::nullopt}, {4, "2024/Trips"}, {5, "Été"}};
  const auto c = compile(f);
  EXPECT_EQ(c.sql, kBase +
                       " AND (p.folder_id=? OR (p.folder_id=? AND substr(p.source_relative_path,1,?)=?)"
                       " OR (p.folder_id=? AND substr(p.source_relative_path,1,?)=?))");
  // "Été/" is four characters although it takes six bytes.
  EXPECT_EQ(c.values, vals({int64_t{3}, int64_t{4}, int64_t{11}, std::string("2024/Trips/"), int64_t{5},
                            int64_t{4}, std::string("Été/")}));
}

// The list is needed once for the keyword table and once for event names, and positional
// placeholders cannot share a value. Two keywords therefore bind four values, the whole list first
// and then the whole list again. A photo found on both sides of UNION ALL is harmless under IN.
TEST(CompileText, KeywordsAreBoundTwice) {
  FilterSpec f;
  f.keywords = {"Beach", "sea side"};
  const auto c = compile(f);
  EXPECT_EQ(c.sql, kBase +
                       " AND (p.id IN (SELECT photo_id FROM photo_keywords WHERE keyword IN (?,?)\n"
                       "                 UNION ALL SELECT photo_id FROM photo_metadata WHERE event_name "
                       "COLLATE NOCASE IN (?,?)))");
  EXPECT_EQ(c.values, vals({std::string("Beach"), std::string("sea side"), std::string("Beach"),
                            std::string("sea side")}));
}

// Once a person narrows the filter, the keyword part changes from a gathered list to EXISTS tests
// tied to p.id. The keyword is still bound twice, after the person's id, because the people part
// stands first.
TEST(CompileText, KeywordsBesidePeopleAreLookedUpPerPhoto) {
  FilterSpec f;
  f.people = {5};
  f.keywords = {"Beach"};
  const auto c = compile(f);
  EXPECT_EQ(c.sql, kBase +
                       " AND (p.id IN (SELECT photo_id FROM faces WHERE ignored=0 AND person_id=?))"
                       " AND (EXISTS(SELECT 1 FROM photo_keywords kw WHERE kw.photo_id=p.id AND kw.keyword IN (?))\n"
                       "                 OR EXISTS(SELECT 1 FROM photo_metadata ev WHERE ev.photo_id=p.id AND "
                       "ev.event_name COLLATE NOCASE IN (?)))");
  EXPECT_EQ(c.values, vals({int64_t{5}, std::string("Beach"), std::string("Beach")}));
}

// Dates are compared as text, which follows calendar order for year-month-day strings. An open end
// becomes the lowest or highest such date, so the SQL keeps one shape with two values. A photo
// whose date is NULL fails both comparisons, even when one end is open.
TEST(CompileText, OneDateFillsTheOtherEnd) {
  const std::string part =
      " AND (p.id IN (SELECT photo_id FROM photo_metadata WHERE captured_date>=? AND captured_date<=?))";
  struct Case {
    std::optional<std::string> from, to;
    std::string lo, hi;
  } cases[] = {
      {std::nullopt, "2024-12-31", "0000-01-01", "2024-12-31"},
      {"2024-01-01", std::nullopt, "2024-01-01", "9999-12-31"},
      {"2024-01-01", "2024-01-31", "2024-01-01", "2024-01-31"},
  };
  for (const auto& k : cases) {
    FilterSpec f;
    f.date_from = k.from;
    f.date_to = k.to;
    const auto c = compile(f);
    EXPECT_EQ(c.sql, kBase + part);
    EXPECT_EQ(c.values, vals({k.lo, k.hi}));
    // Without its dates this filter has nothing left but the base part.
    EXPECT_EQ(compile_without_dates(f).sql, kBase);
  }
}

// Three shapes are expected for each composition: per-photo lookups when a date narrows the
// filter, gathered lists when nothing does, and tests on the chosen people's own faces when people
// are given. In each shape an override decides first, and the analysed subjects count only for
// photos without one.
TEST(CompileText, CompositionTable) {
  // Narrowed by a date range: each candidate's override and subjects are
  // looked up. (Without anything to narrow by, the lists below.)
  struct Case {
    Composition composition;
    std::vector<int64_t> people;
    // The text between the outer parentheses of the composition part; the loop adds the base,
    // people and date parts around it.
    std::string part;
    bool dated = false;
  } cases[] = {
      {Composition::Single, {}, kO + "='single' OR (" + kO + " IS NULL AND " + kC + " AND " + kN + "=1)", true},
      {Composition::Group, {}, kO + "='group' OR (" + kO + " IS NULL AND " + kC + " AND " + kN + ">=2)", true},
      {Composition::Unclassified, {}, kO + " IS NULL AND (NOT " + kC + " OR " + kN + "=0)", true},
      {Composition::Single, {},
       "p.id IN (SELECT photo_id FROM photo_composition_overrides WHERE composition='single') OR (" + kC +
           " AND p.id NOT IN (SELECT photo_id FROM photo_composition_overrides) AND p.id IN (SELECT photo_id FROM "
           "photo_subjects WHERE clear=1 GROUP BY photo_id HAVING COUNT(*)=1))"},
      {Composition::Group, {},
       "p.id IN (SELECT photo_id FROM photo_composition_overrides WHERE composition='group') OR (" + kC +
           " AND p.id NOT IN (SELECT photo_id FROM photo_composition_overrides) AND p.id IN (SELECT photo_id FROM "
           "photo_subjects WHERE clear=1 GROUP BY photo_id HAVING COUNT(*)>=2))"},
      {Composition::Unclassified, {},
       "p.id NOT IN (SELECT photo_id FROM photo_composition_overrides) AND (NOT " + kC +
           " OR NOT EXISTS(SELECT 1 FROM photo_subjects s WHERE s.photo_id=p.id AND s.clear=1))"},
      {Composition::Single,
       {5, 7},
       kO + "='single' OR (" + kO + " IS NULL AND " + kC +
           " AND EXISTS(SELECT 1 FROM faces tf WHERE tf.photo_id=p.id AND tf.ignored=0 AND tf.person_id IN (?,?) AND " +
           kA + " AND NOT " + kB + "))"},
      {Composition::Group,
       {5, 7},
       kO + "='group' OR (" + kO + " IS NULL AND " + kC +
           " AND EXISTS(SELECT 1 FROM faces tf WHERE tf.photo_id=p.id AND tf.ignored=0 AND tf.person_id IN (?,?) AND " +
           kA + " AND " + kB + "))"},
      {Composition::Unclassified,
       {5, 7},
       kO + " IS NULL AND (NOT " + kC +
           " OR EXISTS(SELECT 1 FROM faces tf WHERE tf.photo_id=p.id AND tf.ignored=0 AND tf.person_id IN (?,?) AND NOT " +
           kA + "))"},
  };
  for (const auto& k : cases) {
    FilterSpec f;
    f.composition = k.composition;
    f.people = k.people;
    // With this mode the two people form one part with the list (?,?), which is the text expected
    // below. The composition part takes the same list of ids.
    f.people_mode = PeopleMode::Any;
    if (k.dated) f.date_from = "2024-01-01";
    const auto c = compile(f);
    std::string expected = kBase;
    std::vector<Value> values;
    if (!k.people.empty()) {
      expected += " AND (p.id IN (SELECT photo_id FROM faces WHERE ignored=0 AND person_id IN (?,?)))";
      values = {int64_t{5}, int64_t{7}};
    }
    expected += " AND (" + k.part + ")";
    // The composition part repeats the people's ids for its own `tf.person_id IN (?,?)`, so the
    // values run 5, 7, 5, 7.
    if (!k.people.empty()) values.insert(values.end(), {int64_t{5}, int64_t{7}});
    // The date part stands after the composition part, so its values are appended last. Only a
    // start date was set, hence 9999-12-31 as the end.
    if (k.dated) {
      expected += " AND (p.id IN (SELECT photo_id FROM photo_metadata WHERE captured_date>=? AND captured_date<=?))";
      values.insert(values.end(), {std::string("2024-01-01"), std::string("9999-12-31")});
    }
    EXPECT_EQ(c.sql, expected) << name(k.composition);
    EXPECT_EQ(c.values, values) << name(k.composition);
    // The photos a date range leaves out are counted over every photo: the lists.
    if (k.dated) {
      EXPECT_NE(compile_without_dates(f).sql.find("p.id NOT IN (SELECT photo_id FROM photo_composition_overrides)"),
                std::string::npos)
          << name(k.composition);
    }
  }
}

// The text itself is not bound; the value is the key under which the matches are stored. The key
// begins with the reach, so the same words with another reach read different rows.
TEST(CompileText, DescriptionReadsTheMatchesUnderTheFiltersKey) {
  FilterSpec f;
  f.description = "red car";
  f.description_reach = DescriptionReach::More;
  const auto c = compile(f);
  EXPECT_EQ(c.sql, kBase + " AND (p.id IN (SELECT photo_id FROM temp.description_matches WHERE query=?))");
  ASSERT_EQ(c.values.size(), 1u);
  EXPECT_EQ(std::get<std::string>(c.values[0]), match_key(f));
  EXPECT_EQ(std::get<std::string>(c.values[0]).rfind("more|", 0), 0u);

  // Space, tab and the ideographic space U+3000 all count as blank, so this description adds no
  // part and no value.
  FilterSpec blank;
  blank.description = " \t\u3000";
  EXPECT_EQ(compile(blank).sql, kBase);
}

// One filter uses every kind of part at once. Statements bind by position, so a part that moves
// without its values would shift each value after it.
TEST(CompileText, PartsStandInTheirOrderAndEveryValueIsBound) {
  FilterSpec f;
  f.people = {1};
  f.collections = {2};
  f.folders = {{3, "x"}};
  f.date_from = "2020-01-01";
  f.keywords = {"k"};
  f.text = "t";
  f.composition = Composition::Group;
  f.description = "d";
  const auto c = compile(f);
  const std::vector<std::string> order = {"faces WHERE ignored=0", "album_photos", "p.folder_id=?", "photo_keywords",
                                          "instr(",                "photo_composition_overrides", "description_matches",
                                          "captured_date>=?"};
  // Each search starts where the previous piece was found, so a piece that stands too early is
  // reported as not found. "p.folder_id=?" cannot hit the base part, which has "p.folder_id IN".
  size_t at = 0;
  for (const auto& piece : order) {
    const auto found = c.sql.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  EXPECT_EQ(question_marks(c.sql), c.values.size());
}

// The texts of a filter travel only as values: nothing of them reaches the SQL.
TEST(CompileText, FilterTextsNeverReachTheSql) {
  // Holds a quote, a closing parenthesis, a comment mark and a question mark. Spliced into the
  // SQL, it would show up as DROP and as a surplus placeholder.
  const std::string hostile = "x') OR 1=1; DROP TABLE photos; --\"?";
  FilterSpec f;
  f.keywords = {hostile};
  f.text = hostile;
  f.folders = {{1, hostile}};
  f.description = hostile;
  const auto c = compile(f);
  EXPECT_EQ(c.sql.find("DROP"), std::string::npos);
  EXPECT_EQ(question_marks(c.sql), c.values.size());
  // The folder's value has a slash appended and the description's value is its match key, so
  // neither equals the bare text and neither is counted.
  EXPECT_EQ(std::count(c.values.begin(), c.values.end(), Value(hostile)), 3);  // two keywords, the text
}

// `and_` returns the object itself, so calls can be chained. The first part gets no leading AND,
// and a part without values leaves the list as it was.
TEST(CompileText, AndAndPlaceholders) {
  Compiled c;
  c.and_("a=?", {int64_t{1}}).and_("b");
  EXPECT_EQ(c.sql, "(a=?) AND (b)");
  EXPECT_EQ(c.values, vals({int64_t{1}}));
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
}

// ---- against a real catalog ----

class CompileCatalogTest : public testing::AppFixture {
 protected:
  // Splices the condition after WHERE, where the alias p must name `photos`, and collects the ids.
  // A failed prepare or step is recorded as a test failure and ends the collection early, so the
  // returned set may then be incomplete. Being a set, it would hide a photo returned twice.
  std::set<int64_t> matches(const FilterSpec& f) {
    return with_db([&](catalog::Database& db) {
      const auto c = compile(f);
      std::set<int64_t> ids;
      auto st = db.prepare("SELECT p.id FROM photos p WHERE " + c.sql);
      EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
      if (!st.ok()) return ids;
      // The condition holds the statement's only placeholders, so binding starts at the default
      // index 1.
      bind_values(*st, c.values);
      for (;;) {
        auto row = st->step();
        EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error());
        // Two different ends: the outer result says whether the step worked, the inner bool
        // whether there is a row. The row may be read only when both hold.
        if (!row.ok() || !*row) break;
        ids.insert(st->int64(0));
      }
      return ids;
    });
  }
  // Passes no description search, so only people, albums and folders can give problems. A failed
  // check returns an empty list, which looks like "nothing missing", but the EXPECT has already
  // marked the test as failed.
  std::vector<std::string> problems(const FilterSpec& f) {
    return with_db([&](catalog::Database& db) {
      auto r = reference_problems(db, f, nullptr);
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
      return r.ok() ? *r : std::vector<std::string>{};
    });
  }
};

TEST_F(CompileCatalogTest, OnlyCompletePhotosOfLibraryFoldersMatch) {
  int64_t ok = 0, pending = 0, failed = 0, gone = 0;
  with_db([&](catalog::Database& db) {
    const auto fo = lib::folder(db, "/lib");
    ok = lib::photo(db, {.folder = fo, .relative = "a.jpg"});
    pending = lib::photo(db, {.folder = fo, .relative = "b.jpg", .status = "pending"});
    failed = lib::photo(db, {.folder = fo, .relative = "c.jpg", .status = "failed"});
    gone = lib::photo(db, {.folder = fo, .relative = "d.jpg"});
    lib::run(db, "PRAGMA foreign_keys=OFF; UPDATE photos SET folder_id=999 WHERE id=" + std::to_string(gone) +
                     "; PRAGMA foreign_keys=ON;");
    return 0;
  });
  EXPECT_EQ(matches(FilterSpec{}), (std::set<int64_t>{ok}));
}

// The prefix is compared with its slash: the first 11 characters of "2024/TripsOld/c.jpg" are
// "2024/TripsO", not "2024/Trips/", so a sibling folder with a longer name stays out. The
// comparison also keeps case, which leaves out "2024/TRIPS". Deeper folders such as "Day 1" come
// along.
TEST_F(CompileCatalogTest, FolderPrefixIsExactAndWholeFolderIsAll) {
  int64_t a = 0, b = 0, old = 0, upper = 0, other = 0;
  int64_t f3 = 0, f4 = 0;
  with_db([&](catalog::Database& db) {
    f3 = lib::folder(db, "/three");
    f4 = lib::folder(db, "/four");
    other = lib::photo(db, {.folder = f3, .relative = "2024/Trips/x.jpg"});
    a = lib::photo(db, {.folder = f4, .relative = "2024/Trips/a.jpg"});
    b = lib::photo(db, {.folder = f4, .relative = "2024/Trips/Day 1/b.jpg"});
    old = lib::photo(db, {.folder = f4, .relative = "2024/TripsOld/c.jpg"});
    upper = lib::photo(db, {.folder = f4, .relative = "2024/TRIPS/d.jpg"});
    return 0;
  });
  FilterSpec f;
  f.folders = {{f4, "2024/Trips"}};
  EXPECT_EQ(matches(f), (std::set<int64_t>{a, b}));
  f.folders = {{f3, std::nullopt}, {f4, "2024/Trips"}};
  EXPECT_EQ(matches(f), (std::set<int64_t>{other, a, b}));
  f.folders = {{f4, std::nullopt}};
  EXPECT_EQ(matches(f), (std::set<int64_t>{a, b, old, upper}));
}

// Each photo differs from the others in what the cases test: p1 has both people and a keyword but
// no details row, p2 has its match in the event name, p3 has Bob and another event, and p4 has
// only an ignored face and non-ASCII letters in its name.
TEST_F(CompileCatalogTest, PeopleModesKeywordsTextAndDates) {
  int64_t p1 = 0, p2 = 0, p3 = 0, p4 = 0, ann = 0, bob = 0;
  with_db([&](catalog::Database& db) {
    const auto fo = lib::folder(db, "/lib");
    ann = lib::person(db, "Ann");
    bob = lib::person(db, "Bob");
    p1 = lib::photo(db, {.folder = fo, .relative = "IMG_0001.jpg"});
    p2 = lib::photo(db, {.folder = fo, .relative = "img_0002.JPG"});
    p3 = lib::photo(db, {.folder = fo, .relative = "DSC_3.jpg"});
    p4 = lib::photo(db, {.folder = fo, .relative = "ÉTÉ.jpg"});
    lib::face(db, p1, ann);
    lib::face(db, p1, bob);
    lib::face(db, p2, ann);
    lib::face(db, p3, bob);
    lib::face(db, p4, ann, /*ignored=*/1);
    lib::keyword(db, p1, "Beach");
    lib::details(db, p2, "2024-03-01T10:00:00", "BEACH");
    lib::details(db, p3, "2024-04-01T10:00:00", "Party");
    // A details row without a date. Like p1, which has no such row, p4 must stay out of the case
    // with only an end date, although its lower end is open.
    lib::details(db, p4, std::nullopt);
    return 0;
  });
  struct Case {
    const char* what;
    FilterSpec filter;
    std::set<int64_t> expected;
  };
  auto with = [](auto change) {
    FilterSpec f;
    change(f);
    return f;
  };
  // The file name cases rest on SQLite's built-in lower(), which folds ASCII letters alone: "img_"
  // finds "IMG_0001.jpg", while "été" does not find "ÉTÉ.jpg".
  const Case cases[] = {
      {"all of Ann and Bob", with([&](FilterSpec& f) { f.people = {ann, bob}; }), {p1}},
      {"any of Ann and Bob", with([&](FilterSpec& f) { f.people = {ann, bob}; f.people_mode = PeopleMode::Any; }),
       {p1, p2, p3}},
      {"Ann, ignored face left out", with([&](FilterSpec& f) { f.people = {ann}; }), {p1, p2}},
      {"keyword or event, any ASCII case", with([&](FilterSpec& f) { f.keywords = {"beach"}; }), {p1, p2}},
      {"two keywords", with([&](FilterSpec& f) { f.keywords = {"beach", "party"}; }), {p1, p2, p3}},
      {"file name, ASCII case ignored", with([&](FilterSpec& f) { f.text = "img_"; }), {p1, p2}},
      {"file name, other letters exact", with([&](FilterSpec& f) { f.text = "été"; }), {}},
      {"file name, same letters", with([&](FilterSpec& f) { f.text = "ÉTÉ"; }), {p4}},
      {"date range", with([&](FilterSpec& f) { f.date_from = "2024-03-01"; f.date_to = "2024-03-31"; }), {p2}},
      {"only an end date", with([&](FilterSpec& f) { f.date_to = "2024-12-31"; }), {p2, p3}},
  };
  for (const auto& k : cases) EXPECT_EQ(matches(k.filter), k.expected) << k.what;
}

// Overrides are set against the analysis: forced_group has just one clear subject, and
// forced_single was not analysed at all. The other photos differ in how many clear subjects they
// have.
TEST_F(CompileCatalogTest, CompositionFromOverridesAndClearSubjects) {
  int64_t forced_group = 0, forced_single = 0, one = 0, two = 0, none = 0, unanalysed = 0, mixed = 0, ann = 0;
  with_db([&](catalog::Database& db) {
    const auto fo = lib::folder(db, "/lib");
    ann = lib::person(db, "Ann");
    const auto bob = lib::person(db, "Bob");
    auto analysed = [&](const char* name) {
      return lib::photo(db, {.folder = fo, .relative = name, .composition_status = "complete"});
    };
    forced_group = analysed("g.jpg");
    lib::subject(db, forced_group, lib::face(db, forced_group, ann), true);
    lib::override_composition(db, forced_group, "group");
    forced_single = lib::photo(db, {.folder = fo, .relative = "s.jpg"});  // not analysed
    lib::face(db, forced_single, ann);
    lib::override_composition(db, forced_single, "single");
    one = analysed("one.jpg");
    lib::subject(db, one, lib::face(db, one, ann), true);
    // A subject that is not clear does not count, so this photo has one clear subject and stays
    // single although two faces are on it.
    lib::subject(db, one, lib::face(db, one, bob), false);
    two = analysed("two.jpg");
    lib::subject(db, two, lib::face(db, two, ann), true);
    // A clear subject without a face. It makes the photo a group, also when the filter names Ann,
    // because the test for another subject accepts a NULL face id.
    lib::subject(db, two, std::nullopt, true);
    none = analysed("none.jpg");
    lib::subject(db, none, lib::face(db, none, ann), false);
    unanalysed = lib::photo(db, {.folder = fo, .relative = "u.jpg"});
    lib::face(db, unanalysed, ann);
    // Ann twice: one clear face beside a face that is not clear.
    mixed = analysed("mixed.jpg");
    lib::subject(db, mixed, lib::face(db, mixed, ann), true);
    // This face gets no subject row. The count of clear subjects stays 1, but in a search for Ann
    // this face by itself satisfies the unclassified condition.
    lib::face(db, mixed, ann);
    return 0;
  });
  auto of = [](Composition c, std::vector<int64_t> people) {
    FilterSpec f;
    f.composition = c;
    f.people = std::move(people);
    return f;
  };
  // Without people the three sets do not overlap and together hold all seven photos.
  EXPECT_EQ(matches(of(Composition::Single, {})), (std::set<int64_t>{forced_single, one, mixed}));
  EXPECT_EQ(matches(of(Composition::Group, {})), (std::set<int64_t>{forced_group, two}));
  EXPECT_EQ(matches(of(Composition::Unclassified, {})), (std::set<int64_t>{none, unanalysed}));
  EXPECT_EQ(matches(of(Composition::Single, {ann})), (std::set<int64_t>{forced_single, one, mixed}));
  EXPECT_EQ(matches(of(Composition::Group, {ann})), (std::set<int64_t>{forced_group, two}));
  // With Ann in the filter the sets may overlap: mixed is single through her clear face and
  // unclassified through her other one.
  EXPECT_EQ(matches(of(Composition::Unclassified, {ann})), (std::set<int64_t>{none, unanalysed, mixed}));
}

// Albums and events are both found through album_photos, and a photo in either collection is
// enough. The third photo belongs to neither and must stay out.
TEST_F(CompileCatalogTest, CollectionsAreManualMembers) {
  int64_t a = 0, b = 0, album = 0, event = 0;
  with_db([&](catalog::Database& db) {
    const auto fo = lib::folder(db, "/lib");
    a = lib::photo(db, {.folder = fo, .relative = "a.jpg"});
    b = lib::photo(db, {.folder = fo, .relative = "b.jpg"});
    lib::photo(db, {.folder = fo, .relative = "c.jpg"});
    album = lib::album(db, "Trip");
    event = lib::album(db, "Party", std::nullopt, "event");
    lib::album_photo(db, album, a);
    lib::album_photo(db, event, b);
    return 0;
  });
  FilterSpec f;
  f.collections = {album, event};
  EXPECT_EQ(matches(f), (std::set<int64_t>{a, b}));
}

// A photo without a details row counts as undated just like one whose row has no date. The photo
// dated 2024-01-05 lies outside the range asked for but has a date, so it is not counted: 3 of the
// 4 remain.
TEST_F(CompileCatalogTest, MissingDatesCountsWhatTheRangeLeavesOut) {
  with_db([&](catalog::Database& db) {
    const auto fo = lib::folder(db, "/lib");
    lib::details(db, lib::photo(db, {.folder = fo, .relative = "a.jpg"}), "2024-01-05T00:00:00");
    lib::details(db, lib::photo(db, {.folder = fo, .relative = "b.jpg"}), std::nullopt);
    lib::photo(db, {.folder = fo, .relative = "c.jpg"});
    lib::photo(db, {.folder = fo, .relative = "IMG_d.jpg"});
    return 0;
  });
  with_db([&](catalog::Database& db) {
    FilterSpec f;
    // Three undated photos exist, yet the answer is 0, since a filter without a range leaves none
    // of them out.
    EXPECT_EQ(*missing_dates(db, f), 0);
    f.date_from = "2030-01-01";
    EXPECT_EQ(*missing_dates(db, f), 3);
    // The rest of the filter still applies to the count: of the three undated photos only
    // IMG_d.jpg has this text in its name.
    f.text = "IMG";
    EXPECT_EQ(*missing_dates(db, f), 1);
    return 0;
  });
}

TEST_F(CompileCatalogTest, MissingReferencesInListOrderWithRepeatsFolded) {
  int64_t person = 0, manual = 0, automatic = 0, fo = 0;
  with_db([&](catalog::Database& db) {
    fo = lib::folder(db, "/lib");
    person = lib::person(db);
    manual = lib::album(db, "Manual");
    // A stored filter is what makes an album automatic, even one that narrows nothing.
    automatic = lib::album(db, "Auto", FilterSpec{}.to_json_text());
    return 0;
  });
  struct Case {
    const char* what;
    FilterSpec filter;
    std::vector<std::string> expected;
  };
  auto with = [](auto change) {
    FilterSpec f;
    change(f);
    return f;
  };
  const std::string pe(kMissingPersonProblem), de(kDeletedAlbumProblem), au(kAutomaticAlbumProblem),
      fr(kRemovedFolderProblem);
  // Folding looks at neighbouring sentences, not neighbouring ids. In 900, person, 901 the
  // existing person gives no sentence, so the two equal ones meet and become one. In 900,
  // automatic, 901 another sentence stands between them and both are kept. A folder's path is not
  // checked, only its id.
  const Case cases[] = {
      {"nothing missing",
       with([&](FilterSpec& f) {
         f.people = {person};
         f.collections = {manual};
         f.folders = {{fo, "x"}};
       }),
       {}},
      {"two missing people, one sentence", with([&](FilterSpec& f) { f.people = {900, person, 901}; }), {pe}},
      {"deleted, automatic, deleted",
       with([&](FilterSpec& f) { f.collections = {900, automatic, 901}; }),
       {de, au, de}},
      {"removed folder, path not looked up", with([&](FilterSpec& f) { f.folders = {{900, std::nullopt}, {fo, "nope"}}; }),
       {fr}},
      {"every kind, in order",
       with([&](FilterSpec& f) {
         f.people = {900};
         f.collections = {automatic};
         f.folders = {{900, std::nullopt}};
       }),
       {pe, au, fr}},
  };
  for (const auto& k : cases) EXPECT_EQ(problems(k.filter), k.expected) << k.what;
}

TEST_F(CompileCatalogTest, CatalogFailureIsTheCheckSentence) {
  // With the table renamed, the lookup of album 1 has nothing to read and fails. The filter must
  // name a collection, so that the check has a reason to read albums.
  exec("DROP TRIGGER rules_lose_collection; ALTER TABLE albums RENAME TO albums_gone;");
  FilterSpec f;
  f.collections = {1};
  with_db([&](catalog::Database& db) {
    auto r = reference_problems(db, f, nullptr);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      // Only the start of the sentence is fixed here; what follows it is the underlying error
      // text.
      EXPECT_EQ(r.error().rfind("Could not check this filter: ", 0), 0u) << r.error();
    }
    return 0;
  });
}

}  // namespace
}  // namespace kavro::search
