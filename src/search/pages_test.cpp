/*
 * Tests the photo search through the `search_photos` command and, in a few places, through the
 * paging functions beneath it. Tests write catalog rows, search through ok() or error(), and
 * compare totals, cursors, missing-date counts and problems with numbers that follow from those
 * rows. A page hands back `nextCursor`, which the next request sends as it came, and a null cursor
 * ends the walk. The later tests edit rows by SQL between searches, where the order matters
 * because the edits add up. They also look into the app's shared KeptSearches to see what was kept
 * and what was read again.
 */
#include "search/pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "catalog/changes.h"
#include "catalog/revision.h"
#include "search/description.h"
#include "support/catalog_fixture.h"
#include "support/library_rows.h"

namespace kavro::search {
namespace {

namespace lib = testing::library;
using nlohmann::json;

class SearchPagesTest : public testing::AppFixture {
 protected:
  // The base is set up first, since the folder row is written through with_db. The helpers and
  // tests below file their photos under folder_.
  void SetUp() override {
    AppFixture::SetUp();
    folder_ = with_db([&](catalog::Database& db) { return lib::folder(db, "/lib"); });
  }

  // n photos named p000.jpg.. with capture keys in name order.
  std::vector<int64_t> add_photos(int n, const std::string& prefix = "p") {
    return with_db([&](catalog::Database& db) {
      std::vector<int64_t> ids;
      for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%03d.jpg", prefix.c_str(), i);
        char key[32];
        // Key i is i seconds after midnight, so photo 100 gets 2024-01-01T00:01:40. The padded
        // fields make text order the same as number order, for names up to 999 and for keys below
        // one hour. Every call starts at zero again: a second call repeats the keys and needs
        // another prefix to get new names.
        std::snprintf(key, sizeof key, "2024-01-01T00:%02d:%02d", i / 60, i % 60);
        ids.push_back(lib::photo(db, {.folder = folder_, .relative = name, .capture_key = key}));
      }
      return ids;
    });
  }

  Result<core::Json> search(const json& filter, const json& extra = json::object()) {
    json args = extra;
    // Set after extra is copied, so the filter given here wins over a `filter` member of extra.
    args["filter"] = filter;
    return call("search_photos", args);
  }

  core::Json ok(const json& filter, const json& extra = json::object()) {
    auto r = search(filter, extra);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. A failed search is recorded with its message and a null document is
    // returned.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : core::Json();
  }

  std::string error(const json& filter, const json& extra = json::object()) {
    auto r = search(filter, extra);
    EXPECT_FALSE(r.ok());
    // A search that unexpectedly succeeds gives an empty text, so a caller's comparison with a
    // sentence fails as well.
    return r.ok() ? std::string() : r.error();
  }

  int64_t folder_ = 0;
};

TEST_F(SearchPagesTest, PageSizes) {
  add_photos(120);
  struct Case {
    json limit;
    // A null limit means the argument is left out and the default of 60 applies. Values below 1
    // are raised to 1 and values above 100 are lowered to 100, so 500 gives 100 of the 120 photos.
    // The total stays 120 whatever the page size.
    size_t items;
  } cases[] = {{nullptr, 60}, {0, 1}, {-5, 1}, {7, 7}, {500, 100}};
  for (const auto& k : cases) {
    json extra = json::object();
    if (!k.limit.is_null()) extra["limit"] = k.limit;
    const auto page = ok(json::object(), extra);
    EXPECT_EQ(page["photos"]["items"].size(), k.items) << k.limit;
    EXPECT_EQ(page["photos"]["total"], 120);
  }
}

TEST_F(SearchPagesTest, SixtyMatchesFitOnePage) {
  add_photos(60);
  auto page = ok(json::object());
  EXPECT_EQ(page["photos"]["items"].size(), 60u);
  // Exactly 60 matches fill the default page with nothing after it, so no cursor may be offered; a
  // page that is merely full is not a sign of more.
  EXPECT_TRUE(page["photos"]["nextCursor"].is_null());
  // The 61st photo needs its own prefix because numbering restarts at 000. Its capture key equals
  // that of p000.jpg, so the two differ by id only.
  add_photos(1, "q");
  page = ok(json::object());
  EXPECT_EQ(page["photos"]["items"].size(), 60u);
  EXPECT_FALSE(page["photos"]["nextCursor"].is_null());
}

TEST_F(SearchPagesTest, PagesWalkEveryMatchOnceInCaptureOrder) {
  auto ids = add_photos(25);
  // Photos without a capture time come last, by id.
  const auto undated = with_db([&](catalog::Database& db) {
    return std::vector<int64_t>{lib::photo(db, {.folder = folder_, .relative = "z1.jpg"}),
                                lib::photo(db, {.folder = folder_, .relative = "z2.jpg"})};
  });
  ids.insert(ids.end(), undated.begin(), undated.end());
  std::vector<int64_t> seen;
  json cursor = nullptr;
  // The 27 photos at 4 a page take seven pages, the last with 3. The bound of ten ends the test if
  // a cursor never becomes null.
  for (int pages = 0; pages < 10; ++pages) {
    json extra = {{"limit", 4}};
    if (!cursor.is_null()) extra["cursor"] = cursor;
    const auto page = ok(json::object(), extra);
    for (const auto& item : page["photos"]["items"]) seen.push_back(item["id"].get<int64_t>());
    cursor = page["photos"]["nextCursor"];
    if (cursor.is_null()) break;
  }
  // Comparing the whole lists catches a photo shown twice, one skipped between pages, and a wrong
  // order at once.
  EXPECT_EQ(seen, ids);
}

TEST_F(SearchPagesTest, CursorFormAndBadCursors) {
  const auto ids = add_photos(3);
  const auto page = ok(json::object(), {{"limit", 1}});
  // The cursor is the capture key and the id of the last photo shown, joined by a bar. The id is
  // needed because capture keys may repeat.
  EXPECT_EQ(page["photos"]["nextCursor"], "2024-01-01T00:00:00|" + std::to_string(ids[0]));
  // In turn: no separator, no id, a letter after the digits, a space before them, a number of
  // twenty digits that does not fit in 64 bits, and a sign without digits. Each must be refused
  // instead of being read as some nearby position.
  for (const char* bad : {"no bar", "2024|", "2024|1a", "2024| 1", "2024|99999999999999999999", "|+"})
    EXPECT_EQ(error(json::object(), {{"cursor", bad}}), "Invalid page cursor") << bad;
  // A signed id is read; "+0" after the empty key starts from the beginning.
  EXPECT_EQ(ok(json::object(), {{"cursor", "|+0"}})["photos"]["items"].size(), 3u);
}

TEST_F(SearchPagesTest, CaptureKeyWithABarComesBackUnchanged) {
  with_db([&](catalog::Database& db) {
    lib::photo(db, {.folder = folder_, .relative = "a.jpg", .capture_key = "x|y"});
    lib::photo(db, {.folder = folder_, .relative = "b.jpg", .capture_key = "x|y"});
    lib::photo(db, {.folder = folder_, .relative = "c.jpg", .capture_key = "x|z"});
    return 0;
  });
  std::vector<std::string> names;
  json cursor = nullptr;
  for (int i = 0; i < 5; ++i) {
    json extra = {{"limit", 1}};
    if (!cursor.is_null()) extra["cursor"] = cursor;
    const auto page = ok(json::object(), extra);
    for (const auto& item : page["photos"]["items"]) names.push_back(item["fileName"]);
    cursor = page["photos"]["nextCursor"];
    if (cursor.is_null()) break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
}

TEST_F(SearchPagesTest, ProblemsComeInsteadOfPhotos) {
  add_photos(3);
  // A planted revision makes the whole answer predictable, so it can be compared as text,
  // including the order of its members.
  exec("INSERT INTO settings(key,value) VALUES('catalog_revision','41') "
       "ON CONFLICT(key) DO UPDATE SET value='41'");
  // Three photos exist and a date range is set, yet the unknown person id alone decides the
  // answer: no items, a total of 0 and no missing dates, with the reason in `problems`. The
  // command still succeeds.
  const auto page = ok({{"people", {424242}}, {"dateFrom", "2024-01-01"}});
  EXPECT_EQ(page.dump(),
            R"({"photos":{"items":[],"total":0,"nextCursor":null,"revision":41},"missingDates":0,)"
            R"("problems":["A person in this filter is no longer in the catalog"]})");
}

TEST_F(SearchPagesTest, MissingDatesCountsOnlyWithARange) {
  with_db([&](catalog::Database& db) {
    // Four cases against a range from 2024-01-01: a.jpg is inside, b.jpg has a date before it,
    // c.jpg has no details row, and d.jpg has a details row with a null date. Only c.jpg and d.jpg
    // count as missing a date; b.jpg is just out of range.
    lib::details(db, lib::photo(db, {.folder = folder_, .relative = "a.jpg"}), "2024-05-01T10:00:00");
    lib::details(db, lib::photo(db, {.folder = folder_, .relative = "b.jpg"}), "2023-05-01T10:00:00");
    lib::photo(db, {.folder = folder_, .relative = "c.jpg"});
    lib::details(db, lib::photo(db, {.folder = folder_, .relative = "d.jpg"}), std::nullopt);
    return 0;
  });
  auto page = ok({{"dateFrom", "2024-01-01"}});
  EXPECT_EQ(page["photos"]["total"], 1);
  EXPECT_EQ(page["missingDates"], 2);
  EXPECT_EQ(page["problems"], json::array());
  // With no range set, no photo is left out for want of a date, so the same catalog reports 0.
  EXPECT_EQ(ok(json::object())["missingDates"], 0);
}

// The photos a date range leaves out are counted once for every range while
// the photos, their details and what the rest of the filter reads stay as
// they were, whatever else changes (the revision included), and counted
// again after any change of those: each edit below changes the count.
TEST_F(SearchPagesTest, PhotosWithoutADateAreCountedAgainOnlyAfterAChangeOfWhatTheyAreCountedFrom) {
  int64_t undated = 0, dated = 0;
  with_db([&](catalog::Database& db) {
    dated = lib::photo(db, {.folder = folder_, .relative = "a.jpg"});
    lib::details(db, dated, "2024-05-01T10:00:00");
    lib::photo(db, {.folder = folder_, .relative = "b.jpg"});
    undated = lib::photo(db, {.folder = folder_, .relative = "c.jpg"});
    lib::details(db, undated, std::nullopt);
    return 0;
  });
  EXPECT_EQ(ok({{"dateFrom", "2024-01-01"}})["missingDates"], 2);
  // Other ranges, an album made and the revision moved: the same two.
  exec("INSERT INTO albums(name,created_at,updated_at) VALUES('Trip','t','t')");
  with_db([&](catalog::Database& db) { return catalog::bump_revision(db).ok() ? 0 : 1; });
  EXPECT_EQ(ok({{"dateTo", "2020-01-01"}})["missingDates"], 2);
  auto kept = app().state<KeptSearches>();
  ASSERT_TRUE(kept);
  // One entry after two different ranges: the count does not depend on the range, so both searches
  // share it.
  EXPECT_EQ(kept->undated.size(), 1u);

  struct Edit {
    std::string sql;
    int missing;  // after it
  };
  // More changes of the details than the change counts name the photos of.
  std::string many;
  // No WHERE clause: every statement writes both details rows, a.jpg's and c.jpg's. The last one
  // has i = kRowsKept - 1, so an even kRowsKept ends on NULL and leaves all three photos without a
  // date. An odd value would end on a date and the expected 3 would no longer hold.
  for (int i = 0; i < catalog::kRowsKept; ++i)
    many += "UPDATE photo_metadata SET captured_date=" + std::string(i % 2 ? "NULL" : "'2024-09-01'") + ";";
  // The edits add up, so each expected count depends on the rows above it. After the first, only
  // b.jpg lacks a date. Failing b.jpg gives 0, since failed photos are not counted, and completing
  // it gives 1 again. Clearing a.jpg gives 2. Later, dating every details row still leaves 1,
  // because b.jpg has no such row to update. Inserting or reordering an edit means working out the
  // counts after it again.
  const std::vector<Edit> edits = {
      {"UPDATE photo_metadata SET captured_date='2024-06-01' WHERE photo_id=" + std::to_string(undated), 1},
      {"UPDATE photos SET status='failed' WHERE file_name='b.jpg'", 0},
      {"UPDATE photos SET status='complete' WHERE file_name='b.jpg'", 1},
      {"UPDATE photo_metadata SET captured_date=NULL WHERE photo_id=" + std::to_string(dated), 2},
      // Changes of several photos between two searches.
      {"UPDATE photo_metadata SET captured_date='2024-07-01' WHERE photo_id=" + std::to_string(dated) +
           "; UPDATE photos SET status='failed' WHERE file_name='b.jpg'",
       0},
      {"UPDATE photo_metadata SET captured_date=NULL WHERE photo_id IN (" + std::to_string(dated) + "," +
           std::to_string(undated) + ")",
       2},
      {"UPDATE photos SET status='complete'; UPDATE photo_metadata SET captured_date='2024-08-01'", 1},
      {many, 3},
      {"DELETE FROM folders", 0},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.sql);
    exec(e.sql);
    // The search after each edit also renews what is kept, so the next edit is tested against a
    // fresh count and not against one already out of date.
    EXPECT_EQ(ok({{"dateFrom", "2024-01-01"}})["missingDates"], e.missing);
  }
}

// These sentences arrive bare, unlike a catalog failure, which gets "Could not search photos: " in
// front. February 30 has the right form but is no day of 2024, so the form alone is not enough to
// pass.
TEST_F(SearchPagesTest, FilterFailuresAreTheirSentences) {
  EXPECT_EQ(error(json::parse(R"({"version":3,"description":"red"})")), "This search was saved by a newer version of Kavro");
  EXPECT_EQ(error({{"dateFrom", "2024-02-30"}}), "\u201c2024-02-30\u201d is not a date; use YYYY-MM-DD");
  EXPECT_EQ(error({{"dateFrom", "2024-03-02"}, {"dateTo", "2024-03-01"}}), "The start date is after the end date");
}

TEST_F(SearchPagesTest, SearchWritesNothingAndKeepsTheRevision) {
  add_photos(2);
  const auto before = q("SELECT value FROM settings WHERE key='catalog_revision'");
  // SQLite's total_changes() grows with every row a connection inserts, updates or deletes, so it
  // also shows a write that leaves the revision alone.
  const auto changes = q("SELECT total_changes()");
  ok({{"text", "p0"}});
  EXPECT_EQ(q("SELECT value FROM settings WHERE key='catalog_revision'"), before);
  EXPECT_EQ(q("SELECT total_changes()"), changes);
}

// Ranked pages read the matches a description search prepared.
TEST_F(SearchPagesTest, RankedPagesFollowTheMatchesRank) {
  const auto ids = add_photos(5);
  // Everything runs in one with_db call because a temporary table belongs to the connection that
  // made it. The callback returns nothing, which the ASSERT macros inside require; a failed one
  // leaves this callback only.
  with_db([&](catalog::Database& db) {
    lib::run(db,
             "CREATE TEMP TABLE IF NOT EXISTS description_matches(\n"
             "                query TEXT NOT NULL, photo_id INTEGER NOT NULL, rank INTEGER NOT NULL,\n"
             "                PRIMARY KEY(query, photo_id)) WITHOUT ROWID");
    FilterSpec f;
    f.description = "red car";
    // The rows are stored under the key derived from the filter, and the pages are asked for with
    // the same key. Rows under another key would not belong to this search.
    const auto key = match_key(f);
    // Neither id order nor capture order, so the test passes only if pages are sorted by rank.
    // ids[1] and ids[2] have no match row, which makes the total 3 and not 5.
    const int64_t order[] = {ids[3], ids[0], ids[4]};
    for (int rank = 0; rank < 3; ++rank) {
      auto st = db.prepare("INSERT INTO temp.description_matches(query,photo_id,rank) VALUES(?1,?2,?3)");
      st->bind(1, key).bind(2, order[rank]).bind(3, rank);
      EXPECT_TRUE(st->run().ok());
    }
    const auto c = compile(f);
    auto first = ranked_photos_page(db, c, key, std::nullopt, 2);
    EXPECT_TRUE(first.ok()) << (first.ok() ? "" : first.error());
    if (!first.ok()) return;
    EXPECT_EQ(first->total, 3);
    ASSERT_EQ(first->items.size(), 2u);
    EXPECT_EQ(first->items[0].id, ids[3]);
    EXPECT_EQ(first->items[1].id, ids[0]);
    // A ranked cursor is just the rank of the last photo shown. Ranks 0 and 1 fill the first page,
    // so the cursor is "1" and the next page starts with rank 2.
    EXPECT_EQ(first->next_cursor, "1");
    auto second = ranked_photos_page(db, c, key, "+1", 2);
    EXPECT_TRUE(second.ok());
    ASSERT_EQ(second->items.size(), 1u);
    EXPECT_EQ(second->items[0].id, ids[4]);
    EXPECT_FALSE(second->next_cursor);
    // The last of these has the bar of a capture-key cursor; a ranked page refuses that form.
    for (const char* bad : {"", "a", "1|2"}) {
      auto r = ranked_photos_page(db, c, key, std::string(bad), 2);
      EXPECT_FALSE(r.ok()) << bad;
      if (!r.ok()) {
        EXPECT_EQ(r.error(), "Invalid page cursor");
      }
    }
    // A negative number is still a readable cursor. It lies before rank 0, the lowest rank stored.
    EXPECT_TRUE(ranked_photos_page(db, c, key, "-1", 2).ok());
  });
}

// A later page takes the total and the photos without a date that the first
// page of its search counted, as long as the revision stays; every change of
// the revision, and every other filter, counts afresh.
TEST_F(SearchPagesTest, LaterPagesTakeTheCountsOfTheirSearchAtItsRevision) {
  // One counter for both lambdas, so no two photos get the same relative path however the steps
  // call them.
  int made = 0;
  auto dated = [&](int n, const std::string& day) {
    with_db([&](catalog::Database& db) {
      for (int i = 0; i < n; ++i) {
        char local[32];
        // The index becomes the minute, so n must stay at 60 or below for the text to remain a
        // time of day.
        std::snprintf(local, sizeof local, "%sT10:%02d:00", day.c_str(), i);
        const int64_t id = lib::photo(db, {.folder = folder_, .relative = "d" + std::to_string(++made) + ".jpg"});
        lib::details(db, id, std::string(local));
      }
      return 0;
    });
  };
  auto undated = [&](int n) {
    with_db([&](catalog::Database& db) {
      for (int i = 0; i < n; ++i)
        lib::details(db, lib::photo(db, {.folder = folder_, .relative = "u" + std::to_string(++made) + ".jpg"}),
                     std::nullopt);
      return 0;
    });
  };
  auto bump = [&] { with_db([&](catalog::Database& db) { return catalog::bump_revision(db).ok(); }); };
  dated(50, "2024-03-01");
  dated(20, "2024-05-01");
  undated(5);
  const json year = {{"dateFrom", "2024-01-01"}, {"dateTo", "2024-12-31"}};
  const json march = {{"dateFrom", "2024-03-01"}, {"dateTo", "2024-03-31"}};

  struct Step {
    const char* change;
    std::function<void()> make;
    json filter;
    int64_t total;
    int64_t missing;
  };
  // The steps run in order on one catalog. It starts with 50 March photos, 20 May photos and 5
  // undated ones, which gives 70 and 5 for the year. The July photo makes 71, the new undated
  // photo makes 6, and March alone has 50. The photo of 2023 moves the revision but changes
  // neither number for March. The last step asks for the year again at a revision where only March
  // has been counted.
  const std::vector<Step> steps = {
      {"nothing", [] {}, year, 70, 5},
      {"a dated photo, with the revision", [&] { dated(1, "2024-07-01"); bump(); }, year, 71, 5},
      {"an undated photo, with the revision", [&] { undated(1); bump(); }, year, 71, 6},
      {"another date range", [] {}, march, 50, 6},
      {"a photo out of the range, with the revision", [&] { dated(1, "2023-07-01"); bump(); }, march, 50, 6},
      {"the first range again", [] {}, year, 71, 6},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.make();
    const auto first = ok(step.filter, {{"limit", 30}});
    EXPECT_EQ(first["photos"]["total"], step.total);
    EXPECT_EQ(first["missingDates"], step.missing);
    // Every step's total is above the limit of 30, so a first page without a cursor is an error,
    // and the second request depends on it.
    ASSERT_TRUE(first["photos"]["nextCursor"].is_string());
    const auto later = ok(step.filter, {{"limit", 30}, {"cursor", first["photos"]["nextCursor"]}});
    EXPECT_EQ(later["photos"]["total"], step.total);
    EXPECT_EQ(later["missingDates"], step.missing);
    EXPECT_EQ(later["photos"]["revision"], first["photos"]["revision"]);
    // The second page holds what is left after 30, at most 30 more: 20 photos for March with its
    // 50, and 30 for the year with 70 or 71.
    EXPECT_EQ(later["photos"]["items"].size(), std::min<size_t>(30, static_cast<size_t>(step.total - 30)));
  }
  // Counts of this revision are kept; a description search keeps none.
  auto counts = app().state<KeptSearches>();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->revision, with_db([](catalog::Database& db) { return *catalog::catalog_revision(db); }));
  // The fifth step moved the revision last, so only March and the year, searched after that, have
  // totals here. What earlier revisions counted is gone.
  EXPECT_EQ(counts->counts.size(), 3u);  // two totals, and the photos without a date that both share
}

// A search with few matches in a large library sorts them once: its later
// pages come from that order until the revision moves.
TEST_F(SearchPagesTest, FewMatchesArePagedFromTheirSortedMatches) {
  const auto ids = add_photos(300);
  std::vector<int64_t> sea;
  with_db([&](catalog::Database& db) {
    // Indexes 0, 25, 50 up to 275 give 12 matches among 300 photos, few enough for this search to
    // keep their order.
    for (size_t i = 0; i < ids.size(); i += 25) {
      lib::keyword(db, ids[i], "sea");
      sea.push_back(ids[i]);
    }
    return 0;
  });
  const json filter = {{"keywords", {"sea"}}};
  auto page_ids = [](const core::Json& page) {
    std::vector<int64_t> out;
    for (const auto& item : page["photos"]["items"]) out.push_back(item["id"].get<int64_t>());
    return out;
  };
  std::vector<int64_t> seen;
  json cursor = nullptr;
  std::vector<json> cursors;
  do {
    json extra = {{"limit", 5}};
    if (!cursor.is_null()) extra["cursor"] = cursor;
    const auto page = ok(filter, extra);
    EXPECT_EQ(page["photos"]["total"], 12);
    for (int64_t id : page_ids(page)) seen.push_back(id);
    cursor = page["photos"]["nextCursor"];
    // Pages of 5, 5 and 2 leave two text cursors and a final null. The first one is used again
    // below.
    cursors.push_back(cursor);
  } while (!cursor.is_null() && seen.size() < 20);
  EXPECT_EQ(seen, sea);
  auto kept = app().state<KeptSearches>();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ordered.size(), 1u);
  // One kept order holding the ids of all 12 matches, though three pages were read from it.
  EXPECT_EQ(kept->ordered_ids, 12u);

  // A matching photo taken right after the first page's last, written with
  // the revision: the second page, asked with the same cursor, shows it.
  const int64_t added = with_db([&](catalog::Database& db) {
    // The first page ends with sea[4], which is photo 100 with the key 00:01:40. This key is one
    // second later, and the next match, photo 125, has 00:02:05, so the new photo must open the
    // second page.
    const int64_t id = lib::photo(db, {.folder = folder_, .relative = "late.jpg", .capture_key = "2024-01-01T00:01:41"});
    lib::keyword(db, id, "sea");
    EXPECT_TRUE(catalog::bump_revision(db).ok());
    return id;
  });
  const auto second = ok(filter, {{"limit", 5}, {"cursor", cursors[0]}});
  EXPECT_EQ(second["photos"]["total"], 13);
  // The old cursor still works because it names a position by key and id, not by a count of
  // photos. An order kept from the earlier revision would leave the new photo out.
  EXPECT_EQ(page_ids(second), (std::vector<int64_t>{added, sea[5], sea[6], sea[7], sea[8]}));
}

// A search that tests every photo (a file name or a composition, nothing
// else narrowing it) pages through the facts it keeps of every photo: each
// page the same as the catalog's own statements give, before and after edits
// of what those facts come from, with no revision moved.
TEST_F(SearchPagesTest, SearchesThatTestEveryPhotoFindWhatTheCatalogFinds) {
  const int64_t other = with_db([&](catalog::Database& db) { return lib::folder(db, "/other"); });
  std::vector<int64_t> ids;
  with_db([&](catalog::Database& db) {
    const char* names[] = {"IMG_0001.JPG", "img_0002.jpg", "Ärger.jpg", "ärger.jpg", "été.png", "Beach_IMG.heic",
                           "x.jpg", "IMG.JPG"};
    const char* statuses[] = {"complete", "complete", "complete", "failed", "pending"};
    for (int i = 0; i < 90; ++i) {
      char relative[64], key[32];
      std::snprintf(relative, sizeof relative, "%s/%d-%s", i % 4 ? "a" : "b", i, names[i % 8]);
      // Ties of capture keys, photos without one, and keys out of id order.
      if (i % 7 == 0)
        std::snprintf(key, sizeof key, "~");
      else
        std::snprintf(key, sizeof key, "2024-01-%02dT10:00:00", 1 + (i * 37) % 11);
      std::optional<std::string> analysed;
      if (i % 3 == 0) analysed = "complete";
      // Overrides the line above where both apply: photo 24 ends up failed, not complete. Photos
      // in neither group have no composition status at all.
      if (i % 10 == 4) analysed = "failed";
      const int64_t id = lib::photo(db, {.folder = i % 9 == 8 ? other : folder_, .relative = relative,
                                         .status = statuses[i % 5], .capture_key = key, .composition_status = analysed});
      ids.push_back(id);
      for (int s = 0; s < i % 4; ++s) lib::subject(db, id, std::nullopt, (i + s) % 3 != 0);
      if (i % 11 == 5) lib::override_composition(db, id, i % 2 ? "single" : "group");
    }
    return 0;
  });
  // "IMG_0" and "G.j" contain characters that are wildcards in LIKE or in regular expressions. The
  // accented letters come in both cases, so both ways of searching must treat case alike outside
  // ASCII too.
  const std::vector<json> filters = {
      {{"text", "img"}},          {{"text", "IMG_0"}},      {{"text", "ä"}},           {{"text", "Ä"}},
      {{"text", "é"}},            {{"text", "G.j"}},        {{"text", "nothing"}},     {{"composition", "single"}},
      {{"composition", "group"}}, {{"composition", "unclassified"}}, {{"composition", "single"}, {"text", "jpg"}},
      {{"composition", "unclassified"}, {"text", "ärger"}},
  };
  // Every page of the command against the same page read by the catalog's statements alone.
  auto compare = [&](const std::string& when) {
    for (const auto& filter : filters) {
      SCOPED_TRACE(when + ": " + filter.dump());
      auto parsed = FilterSpec::from_json_text(filter.dump());
      ASSERT_TRUE(parsed.ok());
      json cursor = nullptr;
      int pages = 0;
      do {
        json extra = {{"limit", 7}};
        if (!cursor.is_null()) extra["cursor"] = cursor;
        const auto page = ok(filter, extra);
        const auto plain = with_db([&](catalog::Database& db) {
          auto p = search_page(db, *parsed,
                               cursor.is_null() ? std::nullopt : std::optional(cursor.get<std::string>()), 7,
                               nullptr);
          EXPECT_TRUE(p.ok());
          return p.ok() ? json::parse(to_json(*p).dump()) : json();
        });
        // Both sides are parsed into the same kind of JSON, so the order of members plays no part,
        // while totals, items, cursors and revision all do.
        EXPECT_EQ(json::parse(page.dump()), plain) << "page " << pages;
        cursor = page["photos"]["nextCursor"];
      } while (!cursor.is_null() && ++pages < 20);
    }
  };
  compare("as made");
  auto kept = app().state<KeptSearches>();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->photo_facts);
  // Facts are kept for all 90 photos, including the failed and pending ones, since a later edit
  // may change a status.
  EXPECT_EQ(kept->photo_facts->ids.size(), ids.size());
  // Applied one after another without undoing any. The last removes the second folder, which held
  // every ninth photo, such as 8, 17 and 62; the batches below start from what is left.
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"a photo renamed", "UPDATE photos SET file_name='IMG_9.jpg' WHERE id=" + std::to_string(ids[6])},
      {"a photo failed", "UPDATE photos SET status='failed' WHERE id=" + std::to_string(ids[0])},
      {"a photo analysed", "UPDATE photos SET composition_status='complete' WHERE id=" + std::to_string(ids[1])},
      {"a capture key read", "UPDATE photos SET capture_key='2023-01-01T00:00:00' WHERE id=" + std::to_string(ids[11])},
      {"a subject made clear", "UPDATE photo_subjects SET clear=1 WHERE photo_id=" + std::to_string(ids[6])},
      {"a subject gone", "DELETE FROM photo_subjects WHERE photo_id=" + std::to_string(ids[15])},
      {"a composition chosen", "INSERT INTO photo_composition_overrides(photo_id,composition,created_at) VALUES(" +
                                   std::to_string(ids[12]) + ",'single','t')"},
      {"a composition no longer chosen", "DELETE FROM photo_composition_overrides WHERE photo_id=" + std::to_string(ids[5])},
      {"one subject made clear", "UPDATE photo_subjects SET clear=1 WHERE id=(SELECT MIN(id) FROM photo_subjects WHERE "
                                 "photo_id=" + std::to_string(ids[30]) + ")"},
      {"a photo added", "INSERT INTO photos(folder_id,path,source_relative_path,file_name,status,capture_key,"
                        "composition_status,created_at,updated_at) VALUES(" + std::to_string(folder_) +
                            ",'/lib/new.jpg','new.jpg','NEW_IMG.jpg','complete','2024-01-03T10:00:00','complete','t','t')"},
      {"a photo deleted", "DELETE FROM photos WHERE id=" + std::to_string(ids[21])},
      {"a folder removed", "DELETE FROM folders WHERE id=" + std::to_string(other)},
  };
  // Each edit moves a listed photo into or out of some filter's matches.
  for (const auto& [what, sql] : edits) {
    exec(sql);
    compare(what);
  }
  // Several photos written between two searches, as a scan or an analysis
  // writes them: the first search after them keeps the facts, reading those
  // photos again. More changes than the change counts name the rows of are
  // followed by a walk in SQLite, and the facts are read whole again by a
  // later search.
  auto id = [&](size_t i) { return std::to_string(ids[i]); };
  std::string many;
  // Photo 62 went with its folder, so one update in five changes nothing. About 1.6 times
  // kRowsKept changes remain, still more than are named; a loop of kRowsKept rounds would fall
  // short.
  for (int i = 0; i <= 2 * catalog::kRowsKept; ++i)  // some of these photos are gone
    many += "UPDATE photos SET file_name='" + std::string(i % 2 ? "IMG_" : "x_") + std::to_string(i) + ".jpg' WHERE id=" +
            id(static_cast<size_t>(60 + i % 5)) + ";";
  const std::vector<std::tuple<std::string, std::string, bool>> batches = {
      {"two photos renamed", "UPDATE photos SET file_name='img_1.JPG' WHERE id IN (" + id(2) + "," + id(3) + ")", true},
      {"photos analysed with their subjects",
       "UPDATE photos SET composition_status='complete' WHERE id IN (" + id(4) + "," + id(8) + "," + id(10) + ");"
       "UPDATE photo_subjects SET clear=1-clear WHERE photo_id IN (" + id(33) + "," + id(34) + "," + id(35) + ");"
       "DELETE FROM photo_composition_overrides WHERE photo_id=" + id(16),
       true},
      {"capture keys written, ties among them",
       "UPDATE photos SET capture_key='2024-01-05T10:00:00' WHERE id BETWEEN " + id(50) + " AND " + id(56) + ";"
       "UPDATE photos SET capture_key='~' WHERE id=" + id(57),
       true},
      {"photos added and deleted",
       "INSERT INTO photos(folder_id,path,source_relative_path,file_name,status,capture_key,composition_status,"
       "created_at,updated_at) VALUES(" + std::to_string(folder_) + ",'/lib/n1.jpg','n1.jpg','img_n1.jpg','complete',"
       "'2024-01-02T10:00:00',NULL,'t','t')," + "(" + std::to_string(folder_) + ",'/lib/n2.jpg','n2.jpg','N2.jpg',"
       "'complete','~','complete','t','t');"
       "DELETE FROM photos WHERE id IN (" + id(40) + "," + id(41) + ")",
       true},
      {"more changes than are named", many, false},
  };
  for (const auto& [what, sql, followed] : batches) {
    exec(sql);
    ok({{"composition", "single"}});
    // Checked before compare, whose many searches would read the facts again and hide that the
    // first search had dropped them.
    EXPECT_EQ(kept->photo_facts.has_value(), followed) << what;
    compare(what);
    EXPECT_TRUE(kept->photo_facts) << what;
  }
}

TEST_F(SearchPagesTest, CatalogFailureIsTheSearchSentence) {
  add_photos(1);
  // The tile columns read captured_local from photo_metadata, so with that name gone the search
  // cannot prepare its statement.
  exec("ALTER TABLE photo_metadata RENAME TO photo_metadata_gone");
  const auto e = error(json::object());
  // rfind from position 0 tests for a prefix. Only the beginning is fixed; what follows comes from
  // the database.
  EXPECT_EQ(e.rfind("Could not search photos: ", 0), 0u) << e;
}

}  // namespace
}  // namespace kavro::search
