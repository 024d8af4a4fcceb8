// Filtered search against a brute-force reading of the same catalog: a
// generated library of photos with folders, sub-folders, dates, keywords,
// events, faces, composition subjects, overrides and albums, and many
// generated filters. For each filter the count, the first page (ids in
// capture order) and the photos left out for lack of a date must be what a
// plain walk over the generated rows gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "albums/membership.h"
#include "catalog/revision.h"
#include "search/pages.h"
#include "support/catalog_fixture.h"
#include "support/library_rows.h"

namespace kavro {
namespace {

namespace lib = testing::library;
using search::Composition;
using search::FilterSpec;

// A generated face, with the id its catalog row got. A face without a person matches no people
// filter, and neither does an ignored one, even if it has a person.
struct Face {
  int64_t id = 0;
  std::optional<int64_t> person;
  bool ignored = false;
};

// A composition subject of a photo. An empty face means the subject belongs to none of the photo's
// faces; it still counts as a subject of the photo when it is clear.
struct Subject {
  std::optional<int64_t> face;
  bool clear = false;
};

// The expected results are worked out from this copy in memory, not from the database, so whatever
// make_photo writes to the catalog has to be recorded here with the same meaning.
struct Photo {
  int64_t id = 0;
  int64_t folder = 0;
  std::string relative;
  std::string file_name;
  bool complete = true;
  // '~' sorts after every digit in ASCII, so photos without a date come after all dated ones,
  // whose keys look like "2023-05-04T09:00:00".
  std::string capture_key = "~";
  std::optional<std::string> date;
  std::optional<std::string> event;
  std::vector<std::string> keywords;
  std::vector<Face> faces;
  std::vector<Subject> subjects;
  bool analysed = false;
  std::optional<std::string> override_composition;
  std::set<int64_t> albums;
};

// Lowers A to Z and leaves every other byte alone, which is enough because all generated names,
// keywords and filter texts are ASCII.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

class SearchBruteForceTest : public testing::AppFixture {
 protected:
  // The fixed seed makes a failure repeatable. Library and filters draw from this one sequence, so
  // adding, removing or reordering a single draw changes everything generated after it.
  std::mt19937 rng{20240601};
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool chance(int percent) { return pick(100) < percent; }

  std::vector<int64_t> folders_;   // library folders
  // The id is kept after the folder's row is deleted, so that the walk can tell which photos must
  // not be found.
  int64_t removed_folder_ = 0;     // photos whose folder was removed
  std::vector<int64_t> people_;
  std::vector<int64_t> albums_;    // manual albums and events
  std::vector<Photo> photos_;
  const std::vector<std::string> words_ = {"Beach", "sea", "Party", "trip", "Snow"};
  // "2023/Summer" is a prefix of "2023/SummerOld" without being its parent, while "2023" holds
  // both. A folder match that compares bare prefixes would show up here.
  const std::vector<std::string> dirs_ = {"2023", "2023/Summer", "2023/SummerOld", "2024/Trips", "2024/Trips/Day 1",
                                          "misc"};

  // Fills the catalog and the member lists together. Each test calls it first, since random_filter
  // and the walks pick from these lists.
  void build() {
    with_db([&](catalog::Database& db) {
      lib::run(db, "BEGIN");
      for (int i = 0; i < 3; ++i) folders_.push_back(lib::folder(db, "/lib" + std::to_string(i)));
      removed_folder_ = lib::folder(db, "/gone");
      for (int i = 0; i < 5; ++i) people_.push_back(lib::person(db, "P" + std::to_string(i)));
      for (int i = 0; i < 4; ++i) albums_.push_back(lib::album(db, "A" + std::to_string(i), std::nullopt,
                                                                i == 3 ? "event" : "album"));
      for (int i = 0; i < 500; ++i) photos_.push_back(make_photo(db, i));
      lib::run(db, "COMMIT");
      // The removed folder's photos stay behind as rows pointing nowhere.
      lib::run(db, "PRAGMA foreign_keys=OFF; DELETE FROM folders WHERE id=" + std::to_string(removed_folder_) +
                       "; PRAGMA foreign_keys=ON;");
    });
  }

  // Draws one photo, writes its rows and returns the matching Photo. The number i goes into the
  // file name, so names differ in more than prefix and case: i = 7 may give "IMG_1007.jpg".
  Photo make_photo(catalog::Database& db, int i) {
    Photo p;
    p.folder = chance(5) ? removed_folder_ : folders_[pick(3)];
    static const char* prefixes[] = {"IMG_", "img_", "DSC", "Photo "};
    p.file_name = std::string(prefixes[pick(4)]) + std::to_string(1000 + i) + (chance(50) ? ".jpg" : ".JPG");
    p.relative = dirs_[pick(static_cast<int>(dirs_.size()))] + "/" + p.file_name;
    p.complete = !chance(8);
    p.analysed = chance(70);
    lib::PhotoRow row{.folder = p.folder, .relative = p.relative, .status = p.complete ? "complete" : "failed"};
    if (p.analysed) row.composition_status = "complete";
    p.id = lib::photo(db, row);

    // Three cases come out of this: no details row at all (15 in 100), a row without a date, and a
    // row with one. The first two must behave alike in date filters and in the order.
    if (chance(85)) {
      std::optional<std::string> when;
      if (chance(80)) {
        char buf[64];
        // Days stop at 28 so that the date exists in every month. Minutes and seconds are fixed,
        // so two photos can share a capture key and the id has to decide their order.
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:00:00", 2022 + pick(3), 1 + pick(12), 1 + pick(28),
                      pick(24));
        when = buf;
        p.date = std::string(buf).substr(0, 10);
        p.capture_key = buf;
      }
      // An event is either one lowercase word, such as "beach", or a phrase, such as "Beach day".
      // The keyword "Beach" must find the first and not the second, because whole names are
      // compared.
      if (chance(20)) p.event = chance(50) ? ascii_lower(words_[pick(5)]) : words_[pick(5)] + " day";
      lib::details(db, p.id, when, p.event);
    }
    // The set drops a word drawn twice, so a photo has each keyword once.
    std::set<std::string> kw;
    for (int k = pick(3); k > 0; --k) kw.insert(words_[pick(5)]);
    for (const auto& w : kw) {
      p.keywords.push_back(w);
      // The row may hold the word in lowercase while p.keywords keeps the spelling from words_.
      // The walk ignores case, so the two still agree; the search has to ignore it too.
      lib::keyword(db, p.id, chance(30) ? ascii_lower(w) : w);
    }
    // Up to three faces, drawn independently, so one person can appear twice in a photo. About a
    // quarter of the faces get no subject, which is the case the unclassified filter looks for
    // among chosen people.
    for (int f = pick(4); f > 0; --f) {
      Face face;
      face.person = chance(80) ? std::optional<int64_t>(people_[pick(5)]) : std::nullopt;
      face.ignored = chance(10);
      face.id = lib::face(db, p.id, face.person, face.ignored ? 1 : 0);
      if (chance(75)) {
        Subject s{face.id, chance(70)};
        lib::subject(db, p.id, s.face, s.clear);
        p.subjects.push_back(s);
      }
      p.faces.push_back(face);
    }
    // This subject has no face. When clear, it makes a second subject beside any clear face,
    // turning a single portrait into a group.
    if (chance(15)) {
      Subject s{std::nullopt, chance(60)};
      lib::subject(db, p.id, std::nullopt, s.clear);
      p.subjects.push_back(s);
    }
    // Drawn regardless of p.analysed, so overrides also land on photos whose composition was not
    // analysed.
    if (chance(8)) {
      p.override_composition = chance(50) ? "single" : "group";
      lib::override_composition(db, p.id, *p.override_composition);
    }
    for (auto a : albums_)
      if (chance(12)) {
        lib::album_photo(db, a, p.id);
        p.albums.insert(a);
      }
    return p;
  }

  // Each criterion is drawn on its own, so a filter may combine several or be empty. Ids come only
  // from rows that still exist, which is why the first test can demand that no problems are
  // reported.
  FilterSpec random_filter() {
    FilterSpec f;
    if (chance(35)) {
      // The same person can be drawn twice. In All mode the repeated id must ask for nothing more
      // than the single one.
      for (int k = 1 + pick(2); k > 0; --k) f.people.push_back(chance(95) ? people_[pick(5)] : people_[0]);
      f.people_mode = chance(50) ? search::PeopleMode::All : search::PeopleMode::Any;
    }
    if (chance(20))
      for (int k = 1 + pick(2); k > 0; --k) f.collections.push_back(albums_[pick(4)]);
    if (chance(30))
      for (int k = 1 + pick(2); k > 0; --k) {
        // A scope without a path takes in the whole library folder.
        search::FolderScope s{folders_[pick(3)], std::nullopt};
        if (chance(60)) s.path = dirs_[pick(static_cast<int>(dirs_.size()))];
        f.folders.push_back(s);
      }
    if (chance(30)) {
      char a[40], b[40];
      std::snprintf(a, sizeof a, "%04d-%02d-01", 2022 + pick(3), 1 + pick(12));
      std::snprintf(b, sizeof b, "%04d-%02d-28", 2022 + pick(3), 1 + pick(12));
      std::string from = a, to = b;
      // ISO dates sort as text in date order. Drawing 2023-05-01 and 2022-03-28 gives the range
      // 2022-03-28 to 2023-05-01 after the swap.
      if (from > to) std::swap(from, to);
      if (!chance(25)) f.date_from = from;
      // The upper bound may be left out only if there is a lower one, so the range is closed, open
      // at the end or open at the start, but not without both bounds.
      if (!f.date_from || !chance(25)) f.date_to = to;
    }
    if (chance(30))
      for (int k = 1 + pick(2); k > 0; --k) {
        std::string w = words_[pick(5)];
        // The form with " day" can match only an event, since no keyword is generated with that
        // ending.
        f.keywords.push_back(chance(30) ? ascii_lower(w) : (chance(20) ? w + " day" : w));
      }
    if (chance(25)) {
      static const char* texts[] = {"img", "IMG_1", "dsc", "photo 1", ".jpg", "10", "zzz"};
      f.text = texts[pick(7)];
    }
    if (chance(35)) f.composition = static_cast<Composition>(1 + pick(3));
    return f;
  }

  // An override decides alone. Without one, a photo not analysed is unclassified and nothing else.
  // For the rest, a filter without people counts the photo's clear subjects, while one with people
  // judges each chosen face by itself.
  bool composition_matches(const Photo& p, const FilterSpec& f) const {
    const auto& o = p.override_composition;
    const bool c = p.analysed;
    const auto clear_count = std::count_if(p.subjects.begin(), p.subjects.end(), [](const Subject& s) { return s.clear; });
    auto chosen = [&](const Face& face) {
      return !face.ignored && face.person &&
             std::find(f.people.begin(), f.people.end(), *face.person) != f.people.end();
    };
    // True if the face itself is a clear subject. A subject without a face compares unequal to any
    // id, so it does not count here.
    auto a = [&](const Face& face) {
      return std::any_of(p.subjects.begin(), p.subjects.end(),
                         [&](const Subject& s) { return s.clear && s.face == face.id; });
    };
    // True if something other than this face is a clear subject. The same comparison lets a
    // subject without a face count here.
    auto b = [&](const Face& face) {
      return std::any_of(p.subjects.begin(), p.subjects.end(),
                         [&](const Subject& s) { return s.clear && s.face != face.id; });
    };
    auto some_face = [&](auto test) {
      return std::any_of(p.faces.begin(), p.faces.end(), [&](const Face& face) { return chosen(face) && test(face); });
    };
    const bool people = !f.people.empty();
    switch (f.composition) {
      case Composition::Any: return true;
      // Take a chosen face 11 that is clear. Alone it makes the photo single; with a clear subject
      // that has no face beside it, b is true and the photo is a group instead.
      case Composition::Single:
        return o == "single" ||
               (!o && c && (people ? some_face([&](const Face& x) { return a(x) && !b(x); }) : clear_count == 1));
      case Composition::Group:
        return o == "group" ||
               (!o && c && (people ? some_face([&](const Face& x) { return a(x) && b(x); }) : clear_count >= 2));
      // With people, one chosen face that is not clear is enough. If chosen face 11 is the only
      // clear subject and chosen face 12 is not clear, the photo matches both Single and
      // Unclassified.
      case Composition::Unclassified:
        return !o && (!c || (people ? some_face([&](const Face& x) { return !a(x); }) : clear_count == 0));
    }
    return false;
  }

  // Tests everything but the date range, so that the caller can also count the photos that fail
  // only for want of a date. Criteria are joined by "and"; the values within one by "or", except
  // people in All mode.
  bool matches_without_dates(const Photo& p, const FilterSpec& f) const {
    if (!p.complete || p.folder == removed_folder_) return false;
    auto shows = [&](int64_t person) {
      return std::any_of(p.faces.begin(), p.faces.end(),
                         [&](const Face& x) { return !x.ignored && x.person == person; });
    };
    if (!f.people.empty()) {
      const bool ok = f.people_mode == search::PeopleMode::All ? std::all_of(f.people.begin(), f.people.end(), shows)
                                                               : std::any_of(f.people.begin(), f.people.end(), shows);
      if (!ok) return false;
    }
    if (!f.collections.empty() &&
        std::none_of(f.collections.begin(), f.collections.end(), [&](int64_t a) { return p.albums.count(a) > 0; }))
      return false;
    if (!f.folders.empty() && std::none_of(f.folders.begin(), f.folders.end(), [&](const search::FolderScope& s) {
          // The added slash keeps "2023/Summer" from matching "2023/SummerOld/IMG_1007.jpg".
          // Searching backwards from position 0 tests only the start of the string.
          return s.folder_id == p.folder && (!s.path || p.relative.rfind(*s.path + "/", 0) == 0);
        }))
      return false;
    if (!f.keywords.empty() && std::none_of(f.keywords.begin(), f.keywords.end(), [&](const std::string& k) {
          const auto lk = ascii_lower(k);
          return std::any_of(p.keywords.begin(), p.keywords.end(),
                             [&](const std::string& w) { return ascii_lower(w) == lk; }) ||
                 (p.event && ascii_lower(*p.event) == lk);
        }))
      return false;
    // Looks in the file name alone, not in the folder part of the path.
    if (!f.text.empty() && ascii_lower(p.file_name).find(ascii_lower(f.text)) == std::string::npos) return false;
    return composition_matches(p, f);
  }

  // Both bounds are inclusive and a missing one is replaced by an extreme date. A photo without a
  // date passes only when the filter has no range at all.
  bool in_range(const Photo& p, const FilterSpec& f) const {
    if (!f.date_from && !f.date_to) return true;
    return p.date && *p.date >= f.date_from.value_or("0000-01-01") && *p.date <= f.date_to.value_or("9999-12-31");
  }
};

TEST_F(SearchBruteForceTest, CountFirstPageAndMissingDatesAgree) {
  build();
  // These pointers refer to the elements of photos_, so nothing may be added to that vector after
  // this point.
  std::vector<const Photo*> ordered;
  for (const auto& p : photos_) ordered.push_back(&p);
  std::sort(ordered.begin(), ordered.end(), [](const Photo* a, const Photo* b) {
    return std::tie(a->capture_key, a->id) < std::tie(b->capture_key, b->id);
  });

  // The counts of one revision, kept across the searches as the command keeps
  // them: each filter's own, never another's.
  search::KeptSearches counts;
  int nonempty = 0;
  for (int round = 0; round < 400; ++round) {
    const FilterSpec f = random_filter();
    std::vector<int64_t> expected;
    int64_t missing = 0;
    for (const Photo* p : ordered) {
      if (!matches_without_dates(*p, f)) continue;
      if (in_range(*p, f)) expected.push_back(p->id);
      // Counted only under a date range; without one, undated photos are ordinary results and
      // nothing is left out.
      if ((f.date_from || f.date_to) && !p->date) ++missing;
    }
    auto page = with_db([&](catalog::Database& db) {
      return search::search_page(db, f, std::nullopt, 10, nullptr, &counts);
    });
    ASSERT_TRUE(page.ok()) << page.error() << "\n" << f.to_json_text();
    ASSERT_TRUE(page->problems.empty()) << f.to_json_text();
    std::vector<int64_t> got;
    for (const auto& item : page->photos.items) got.push_back(item.id);
    const std::vector<int64_t> first(expected.begin(), expected.begin() + std::min<size_t>(10, expected.size()));
    EXPECT_EQ(page->photos.total, static_cast<int64_t>(expected.size())) << f.to_json_text();
    EXPECT_EQ(got, first) << f.to_json_text();
    EXPECT_EQ(page->missing_dates, missing) << f.to_json_text();
    // Exactly ten matches fill the page and must give no cursor; the eleventh makes one necessary.
    EXPECT_EQ(page->photos.next_cursor.has_value(), expected.size() > 10) << f.to_json_text();
    if (page->photos.next_cursor) {
      auto second = with_db([&](catalog::Database& db) {
        return search::search_page(db, f, page->photos.next_cursor, 10, nullptr, &counts);
      });
      ASSERT_TRUE(second.ok()) << second.error() << "\n" << f.to_json_text();
      std::vector<int64_t> got2;
      for (const auto& item : second->photos.items) got2.push_back(item.id);
      const std::vector<int64_t> next(expected.begin() + 10, expected.begin() + std::min<size_t>(20, expected.size()));
      EXPECT_EQ(got2, next) << f.to_json_text();
      // The total and the missing dates describe the whole result, so they must not shrink to what
      // lies after the cursor.
      EXPECT_EQ(second->photos.total, static_cast<int64_t>(expected.size())) << f.to_json_text();
      EXPECT_EQ(second->missing_dates, missing) << f.to_json_text();
    }
    if (!expected.empty()) ++nonempty;
  }
  // The generator must give filters that find something, or the check proves little.
  EXPECT_GT(nonempty, 150);
}

// Collections: a rule's matches and the manual members, less exclusions, of
// complete photos in library folders. Rules of every kind, collections with
// and without manual members, exclusions of matching and of manual photos,
// rules that can no longer run, covers; then the whole album list, whose
// members are gathered for all albums at once.
TEST_F(SearchBruteForceTest, CollectionMembersAgree) {
  build();
  std::vector<const Photo*> ordered;
  for (const auto& p : photos_) ordered.push_back(&p);
  std::sort(ordered.begin(), ordered.end(), [](const Photo* a, const Photo* b) {
    return std::tie(a->capture_key, a->id) < std::tie(b->capture_key, b->id);
  });

  int nonempty = 0;
  std::map<int64_t, int64_t> counts;  // every collection's expected count
  for (int round = 0; round < 150; ++round) {
    // The empty filter of round 0 matches every complete photo in a library folder, the widest
    // rule there is.
    const FilterSpec f = round == 0 ? FilterSpec{} : random_filter();
    std::set<int64_t> manual, excluded;
    // Every third round has no manual members, so the rule stands alone. The other rounds draw 1
    // to 30, fewer in the end if a photo comes up twice.
    const int manual_count = round % 3 == 0 ? 0 : 1 + pick(30);
    for (int k = 0; k < manual_count; ++k) manual.insert(photos_[pick(static_cast<int>(photos_.size()))].id);
    // Both sets are drawn from the whole library, so they can overlap and can name failed photos
    // or those of the removed folder.
    for (int k = pick(20); k > 0; --k) excluded.insert(photos_[pick(static_cast<int>(photos_.size()))].id);
    // Some rules can no longer run: their albums fall back to the manual members.
    const bool broken = round % 10 == 7;
    const int64_t album = with_db([&](catalog::Database& db) {
      const int64_t a = lib::album(db, "C" + std::to_string(round), f.to_json_text());
      for (auto id : manual) lib::album_photo(db, a, id);
      for (auto id : excluded) lib::exclusion(db, a, id);
      if (broken) lib::run(db, "UPDATE albums SET rule_broken='gone' WHERE id=" + std::to_string(a));
      // The cover may be a photo outside the collection. It must change neither the count nor the
      // members, so the expected list ignores it.
      if (chance(40))
        lib::run(db, "UPDATE albums SET cover_photo_id=" +
                         std::to_string(photos_[pick(static_cast<int>(photos_.size()))].id) +
                         " WHERE id=" + std::to_string(a));
      return a;
    });

    std::vector<int64_t> expected;
    for (const Photo* p : ordered) {
      // These tests come before the manual members on purpose: adding a photo by hand does not
      // bring it in if it is excluded, incomplete or in the removed folder.
      if (!p->complete || p->folder == removed_folder_ || excluded.count(p->id)) continue;
      if (manual.count(p->id) || (!broken && matches_without_dates(*p, f) && in_range(*p, f)))
        expected.push_back(p->id);
    }
    counts[album] = static_cast<int64_t>(expected.size());
    // The same membership is asked in three ways: count, first page and single photos. A failed
    // ASSERT in here leaves only the lambda, so the round and the test go on.
    with_db([&](catalog::Database& db) {
      auto def = albums::load_definition(db, album);
      ASSERT_TRUE(def.ok()) << def.error();
      auto members = albums::membership(db, *def, nullptr);
      ASSERT_TRUE(members.ok()) << members.error();
      auto count = albums::count_members(db, *members);
      ASSERT_TRUE(count.ok()) << count.error();
      EXPECT_EQ(*count, static_cast<int64_t>(expected.size())) << f.to_json_text();
      auto page = search::photos_page(db, *members, std::nullopt, 10);
      ASSERT_TRUE(page.ok()) << page.error();
      std::vector<int64_t> got;
      for (const auto& item : page->items) got.push_back(item.id);
      const std::vector<int64_t> first(expected.begin(), expected.begin() + std::min<size_t>(10, expected.size()));
      EXPECT_EQ(got, first) << f.to_json_text();
      for (int k = 0; k < 5; ++k) {
        const int64_t id = photos_[pick(static_cast<int>(photos_.size()))].id;
        auto member = albums::is_member(db, *members, id);
        ASSERT_TRUE(member.ok()) << member.error();
        EXPECT_EQ(*member, std::find(expected.begin(), expected.end(), id) != expected.end())
            << f.to_json_text() << " photo " << id;
      }
    });
    if (!expected.empty()) ++nonempty;
  }
  EXPECT_GT(nonempty, 100);

  // The album list gathers the members of all these albums at once: each
  // record must be the one the album's own statements build, with the
  // counts above.
  for (const std::optional<int64_t> asked : {std::optional<int64_t>{}, std::optional<int64_t>{photos_[7].id},
                                             std::optional<int64_t>{photos_[123].id}}) {
    ASSERT_TRUE(with_db([](catalog::Database& db) { return catalog::bump_revision(db).ok(); }));
    auto listed = call("list_albums", {{"search", ""}, {"photoId", asked ? nlohmann::json(*asked) : nlohmann::json()}});
    ASSERT_TRUE(listed.ok()) << listed.error();
    // One album for each of the 150 rounds plus the four from build make 154.
    ASSERT_EQ(listed->size(), counts.size() + albums_.size());
    for (const auto& record : *listed) {
      const int64_t id = record["id"].get<int64_t>();
      with_db([&](catalog::Database& db) {
        auto def = albums::load_definition(db, id);
        ASSERT_TRUE(def.ok()) << def.error();
        auto alone = albums::build_album(db, std::move(*def), asked, nullptr);
        ASSERT_TRUE(alone.ok()) << alone.error();
        // Comparing the dumped text makes the order of the fields count as well as their values.
        EXPECT_EQ(record.dump(), nlohmann::ordered_json(*alone).dump()) << "album " << id;
      });
      // The four albums from build have no entry in counts, so they are checked only against their
      // own record above.
      if (counts.count(id)) {
        EXPECT_EQ(record["photoCount"].get<int64_t>(), counts[id]) << "album " << id;
      }
    }
  }
}

}  // namespace
}  // namespace kavro
