/*
 * Runs the album list, page, open and reveal commands on a test catalog and checks their JSON
 * answers and refusal texts. Tests set updated_at by hand, because the list order decides which
 * index holds which album. Later tests look into the member cache itself: what it keeps, and that
 * albums above the walk limit leave no entry. The last test makes a chain of catalog changes, each
 * starting from what the one before it left, and compares the command's answer after each with
 * albums built without the cache.
 */
#include "albums/commands.h"

#include <gtest/gtest.h>

#include "albums/membership.h"
#include "catalog/changes.h"
#include "catalog/revision.h"
#include "imaging/derivatives.h"
#include "support/album_fixture.h"

namespace kavro::albums {
namespace {

using json = core::Json;

class AlbumListsTest : public testing::AlbumFixture {
 protected:
  // Keeps the order of the answer, so one comparison checks both which albums came back and how
  // they were sorted.
  std::vector<std::string> names(const json& albums) {
    std::vector<std::string> out;
    for (const auto& a : albums) out.push_back(a["name"]);
    return out;
  }
  // Writes updated_at directly instead of through a command. The list sorts it as text, so short
  // values such as "2" and "1" order albums as well as full dates do.
  void stamp(int64_t album, const std::string& when) {
    exec("UPDATE albums SET updated_at='" + when + "' WHERE id=" + std::to_string(album));
  }
};

// The search text is trimmed and matched without regard to case, beyond ASCII too: " TRIP\t" finds
// both trip albums, and the lower-case Greek word finds the upper-case name.
TEST_F(AlbumListsTest, ListsMatchingNamesMostRecentlyChangedFirst) {
  const int64_t summer = album("Summer trip");
  const int64_t oslo = album("Trip to Oslo");
  const int64_t home = album("Home");
  const int64_t greek = album("ΣΟΦΙΑ");
  stamp(summer, "2024-01-02T00:00:00Z");
  stamp(oslo, "2024-01-03T00:00:00Z");
  stamp(home, "2024-01-02T00:00:00Z");
  stamp(greek, "2024-01-01T00:00:00Z");
  EXPECT_EQ(names(ok("list_albums", {{"search", " TRIP\t"}})), (std::vector<std::string>{"Trip to Oslo", "Summer trip"}));
  // Home and Summer trip share a stamp. The tie goes to the higher id, so Home, made later, comes
  // before Summer trip.
  EXPECT_EQ(names(ok("list_albums", {{"search", ""}})),
            (std::vector<std::string>{"Trip to Oslo", "Home", "Summer trip", "ΣΟΦΙΑ"}));
  EXPECT_EQ(names(ok("list_albums", {{"search", "σοφια"}})), std::vector<std::string>{"ΣΟΦΙΑ"});
}

TEST_F(AlbumListsTest, ContainsPhotoAnswersForTheAskedPhoto) {
  const int64_t a = album("A");
  const int64_t b = album("B");
  const int64_t p = photo("p.jpg");
  member(a, p);
  // Puts A at index 0 and B at index 1, which the checks below rely on.
  stamp(a, "2");
  stamp(b, "1");
  auto asked = ok("list_albums", {{"search", ""}, {"photoId", p}});
  EXPECT_EQ(asked[0]["containsPhoto"], true);
  EXPECT_EQ(asked[1]["containsPhoto"], false);
  // With no photo asked about, containsPhoto is false even for A, which has a member.
  for (const auto& album : ok("list_albums", {{"search", ""}, {"photoId", nullptr}}))
    EXPECT_EQ(album["containsPhoto"], false);
}

TEST_F(AlbumListsTest, ManualPagesFollowTheAddedOrderWithLimits) {
  const int64_t a = album("A");
  std::vector<int64_t> added;
  for (int i = 0; i < 120; ++i) added.push_back(photo("p" + std::to_string(i) + ".jpg"));
  // Added in the reverse of their ids, so that the page order is the added order.
  for (auto it = added.rbegin(); it != added.rend(); ++it) member(a, *it);
  // Limits and the page sizes they give. No limit means 60, and the others are brought into the
  // range 1 to 100: 0 and -5 give 1, 500 gives 100, and 7 stays 7.
  struct Case {
    json limit;
    size_t size;
  } cases[] = {{nullptr, 60}, {0, 1}, {-5, 1}, {500, 100}, {7, 7}};
  for (const auto& c : cases) {
    json args = {{"albumId", a}};
    // A null case leaves the argument out altogether instead of sending a null.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto page = ok("get_album_page", args)["photos"];
    EXPECT_EQ(page["items"].size(), c.size) << c.limit.dump();
    // added.back() has the highest photo id but became a member first, so it leads the page.
    // Ordering by photo id would put added.front() here.
    EXPECT_EQ(page["items"][0]["id"], added.back());
    // The total counts the whole album, whatever the page size.
    EXPECT_EQ(page["total"], 120);
  }
}

TEST_F(AlbumListsTest, ManualCursorsContinueAfterTheLastRow) {
  const int64_t a = album("A");
  const int64_t pa = photo("a.jpg");
  const int64_t pb = photo("b.jpg");
  const int64_t pc = photo("c.jpg");
  for (int64_t p : {pa, pb, pc}) member(a, p);
  auto first = ok("get_album_page", {{"albumId", a}, {"limit", 2}});
  EXPECT_EQ(ids(first["photos"]["items"]), (std::vector<int64_t>{pa, pb}));
  // The cursor is the rowid of the membership row, as text, and not the photo's id. Here it is the
  // row of b.jpg, the last one on the page.
  EXPECT_EQ(first["photos"]["nextCursor"], q("SELECT rowid FROM album_photos WHERE photo_id=" + std::to_string(pb)));
  EXPECT_EQ(first["photos"]["revision"], revision());
  auto second = ok("get_album_page", {{"albumId", a}, {"limit", 2}, {"cursor", first["photos"]["nextCursor"]}});
  EXPECT_EQ(ids(second["photos"]["items"]), std::vector<int64_t>{pc});
  // Only one row was left for a page of two, so a null cursor ends the paging.
  EXPECT_EQ(second["photos"]["nextCursor"], nullptr);
  // A leading plus sign is accepted. Position 1 is the first membership row, that of a.jpg, so the
  // page starts at b.jpg.
  auto plus = ok("get_album_page", {{"albumId", a}, {"cursor", "+1"}});
  EXPECT_EQ(ids(plus["photos"]["items"]), (std::vector<int64_t>{pb, pc}));
  // The last value has twenty digits and does not fit in 64 bits. It is refused like text that is
  // no integer, not clamped to the largest position.
  for (const char* bad : {"", "x", "-", "1.5", "99999999999999999999"})
    EXPECT_EQ(refused("get_album_page", {{"albumId", a}, {"cursor", bad}}), "Invalid page cursor") << bad;
  // Only one album exists here, so a + 5 names none.
  EXPECT_EQ(refused("get_album_page", {{"albumId", a + 5}}), "This album is no longer in the catalog");
}

// A rule album is paged by capture time, not by id: the ids run late, none, early, but the pages
// give early, late and then the undated photo. The rule ".jpg" matches all three names, so no
// membership rows are needed.
TEST_F(AlbumListsTest, CollectionPagesFollowCaptureOrder) {
  const int64_t late = photo("late.jpg", "2024-06-01T10:00:00");
  const int64_t none = photo("none.jpg");
  const int64_t early = photo("early.jpg", "2024-01-01T10:00:00");
  const int64_t c = album("C", std::string("{\"text\":\".jpg\"}"));
  auto page = ok("get_album_page", {{"albumId", c}, {"limit", 2}});
  EXPECT_EQ(ids(page["photos"]["items"]), (std::vector<int64_t>{early, late}));
  auto rest = ok("get_album_page", {{"albumId", c}, {"cursor", page["photos"]["nextCursor"]}});
  EXPECT_EQ(ids(rest["photos"]["items"]), std::vector<int64_t>{none});
  EXPECT_EQ(page["album"]["photoCount"], 3);
  EXPECT_EQ(page["photos"]["total"], 3);
  // Still 3 on the second page, where one row is left: the total is not the number of rows
  // remaining after the cursor.
  EXPECT_EQ(rest["photos"]["total"], 3);
}

TEST_F(AlbumListsTest, FileNamePagesMatchAsciiCaseAndEveryStatus) {
  // The failed status does not keep this photo out of the file-name page.
  const int64_t img = photo("img_0042.jpg", std::nullopt, "failed");
  const int64_t other = photo("DSC_1.jpg");
  auto page = ok("search_photos_page", {{"search", " IMG "}});
  EXPECT_EQ(ids(page["items"]), std::vector<int64_t>{img});
  EXPECT_EQ(page["total"], 1);
  // A search of spaces alone counts as no search, so both photos come back, in id order.
  EXPECT_EQ(ids(ok("search_photos_page", {{"search", "   "}})["items"]), (std::vector<int64_t>{img, other}));
  auto limited = ok("search_photos_page", {{"search", ""}, {"limit", 1}});
  EXPECT_EQ(limited["nextCursor"], std::to_string(img));
  EXPECT_EQ(ids(ok("search_photos_page", {{"search", ""}, {"cursor", limited["nextCursor"]}})["items"]),
            std::vector<int64_t>{other});
  // A cursor is a photo id: "1" is the position after photo 1, and nothing
  // but an integer is a position.
  EXPECT_EQ(ids(ok("search_photos_page", {{"search", ""}, {"cursor", "1"}})["items"]),
            (img > 1 ? std::vector<int64_t>{img, other} : std::vector<int64_t>{other}));
  // The last value is one more than the largest int64_t. The cursor " 1" is refused although the
  // search text may have spaces around it.
  const std::vector<std::string> bad_cursors = {"a", "", " 1", "1.5", "file-names:1", "9223372036854775808"};
  for (const std::string& bad : bad_cursors)
    EXPECT_EQ(refused("search_photos_page", {{"search", ""}, {"cursor", bad}}), "Invalid page cursor") << bad;
}

TEST_F(AlbumListsTest, OriginalsOfPhotosOutsideTheLibraryAreNotOpened) {
  const int64_t other = with_db([&](catalog::Database& db) {
    return testing::library::folder(db, "/media/user/Card", "disconnected", "Card");
  });
  const int64_t away = photo("away.jpg", std::nullopt, "complete", other);
  // The refusal names the folder's label and joins its path with the photo's relative path:
  // /media/user/Card and away.jpg.
  EXPECT_EQ(refused("open_photo", {{"photoId", away}}),
            "This photo is missing. Reconnect the drive “Card” to open it. It was at /media/user/Card/away.jpg.");
  EXPECT_EQ(refused("reveal_photo", {{"photoId", away + 100}}), "That photo is no longer in the catalog");
  // With enforcement off, the photo row outlives its folder. The photo is then refused with the
  // same text as an id that does not exist. The setting belongs to the connection, so it is turned
  // on again at once.
  exec("PRAGMA foreign_keys=OFF; DELETE FROM folders WHERE id=" + std::to_string(other) +
       "; PRAGMA foreign_keys=ON;");
  EXPECT_EQ(refused("open_photo", {{"photoId", away}}), "That photo is no longer in the catalog");
}

// Sixteen hex digits, padded with zeros: thumb(10) ends in 000000000000000a.jpg. The path is 37
// characters long, which with its terminator fits the 40 bytes.
std::string thumb(int n) {
  char name[40];
  std::snprintf(name, sizeof name, "/data/thumbnails/%016x.jpg", n);
  return name;
}
// The timestamp passed here is the updated_at that the bulk insert below gives its photos. The two
// must stay alike for the expected URLs to be built from the same values.
std::string thumb_url(int n) { return *imaging::photo_thumbnail_url(thumb(n), std::string("2024-01-01T00:00:00Z")); }

// A second list at the same revision answers from the members the first one
// gathered, also for another asked-about photo; a change that bumps the
// revision is seen; a rule with a description is never kept.
TEST_F(AlbumListsTest, MembersAreReusedOnlyAtTheSameRevision) {
  auto add = [&](const std::string& name, int n, const std::string& key) {
    return with_db([&](catalog::Database& db) {
      return testing::library::photo(db, {.folder = folder(), .relative = name, .thumbnail = thumb(n), .capture_key = key});
    });
  };
  const int64_t a = add("IMG_a.jpg", 1, "2024-03");
  const int64_t b = add("IMG_b.jpg", 2, "2024-01");
  const int64_t c = add("other.jpg", 3, "2024-02");
  const int64_t manual = album("Manual");
  const int64_t rule = album("Rule", std::string("{\"text\":\"img\"}"));
  const int64_t described = album("Described", std::string("{\"description\":\"a red boat\"}"));
  // Fixes the order of the answers: manual at index 0, rule at 1 and described at 2.
  stamp(manual, "3");
  stamp(rule, "2");
  stamp(described, "1");
  member(manual, c);
  member(manual, a);
  // other.jpg does not match "img", so it belongs to the rule album by hand only. Two matches and
  // this one make the count of 3 below.
  member(rule, c);

  auto first = ok("list_albums", {{"search", ""}, {"photoId", a}});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["photoCount"], 2);
  EXPECT_EQ(first[0]["previewThumbnails"], json::array({thumb_url(3), thumb_url(1)}));
  EXPECT_EQ(first[1]["photoCount"], 3);
  // Ordered by capture key: b (2024-01), c (2024-02), a (2024-03). The photo added by hand takes
  // its place among the matches, while the manual album above shows c before a, as they were
  // added.
  EXPECT_EQ(first[1]["previewThumbnails"], json::array({thumb_url(2), thumb_url(3), thumb_url(1)}));
  EXPECT_EQ(first[0]["containsPhoto"], true);
  EXPECT_EQ(first[1]["containsPhoto"], true);
  EXPECT_EQ(ok("list_albums", {{"search", ""}, {"photoId", a}}), first);
  auto other = ok("list_albums", {{"search", ""}, {"photoId", b}});
  EXPECT_EQ(other[0]["containsPhoto"], false);
  EXPECT_EQ(other[1]["containsPhoto"], true);
  {
    auto cache = app().state<MemberCache>();
    ASSERT_TRUE(cache);
    const auto now = with_db([](catalog::Database& db) { return *catalog::read_table_changes(db); });
    ASSERT_TRUE(now);
    ASSERT_TRUE(cache->albums.count(manual) && cache->albums.count(rule));
    // Nothing was written since the members were gathered, so the counts stored in both entries
    // equal those read now.
    for (int64_t id : {manual, rule}) EXPECT_EQ(cache->albums.at(id).seen, *now);
    EXPECT_FALSE(cache->albums.count(described));
  }

  // Manual stays at index 0 even if the command writes a new date: as text, a stamp beginning with
  // "20" sorts above the rule album's "2".
  ok("add_photos_to_album", {{"albumId", manual}, {"photoIds", {b}}});
  auto added = ok("list_albums", {{"search", ""}, {"photoId", b}});
  EXPECT_EQ(added[0]["photoCount"], 3);
  EXPECT_EQ(added[0]["containsPhoto"], true);

  // A new matching photo, written as the scan writes it: with a revision bump.
  const int64_t d = add("IMG_d.jpg", 4, "2023-12");
  with_db([&](catalog::Database& db) { ASSERT_TRUE(catalog::bump_revision(db).ok()); });
  auto scanned = ok("list_albums", {{"search", ""}, {"photoId", d}});
  EXPECT_EQ(scanned[1]["photoCount"], 4);
  EXPECT_EQ(scanned[1]["containsPhoto"], true);
  // A record shows at most three previews. The key 2023-12 puts d first, so a, now fourth in
  // capture order, drops out.
  EXPECT_EQ(scanned[1]["previewThumbnails"], json::array({thumb_url(4), thumb_url(2), thumb_url(3)}));
  auto page = ok("get_album_page", {{"albumId", rule}});
  EXPECT_EQ(page["album"]["photoCount"], 4);
  EXPECT_EQ(page["photos"]["total"], 4);
  EXPECT_EQ(ids(page["photos"]["items"]), (std::vector<int64_t>{d, b, c, a}));
  // The described rule cannot run here: its page is its manual members, counted anew.
  member(described, c);
  with_db([&](catalog::Database& db) { ASSERT_TRUE(catalog::bump_revision(db).ok()); });
  auto described_page = ok("get_album_page", {{"albumId", described}});
  EXPECT_EQ(described_page["photos"]["total"], 1);
  EXPECT_EQ(ids(described_page["photos"]["items"]), std::vector<int64_t>{c});
}

// Albums too large for one walk are read by the separate statements, with
// the same record: count, member tests, previews in album order, the cover first.
TEST_F(AlbumListsTest, LargeAlbumsGiveTheSameRecord) {
  // Fifty more than kWalkLimit, so that both albums below are too large to have their members
  // walked.
  constexpr int kPhotos = 20050;
  // The recursive part counts i from 1 to 20050. Every seventh photo gets no thumbnail. The
  // capture key falls as i rises, from 00099999 for 1 to 00079950 for 20050, and its zero padding
  // makes text order equal number order.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(kPhotos) +
       ") INSERT INTO photos(folder_id,path,source_relative_path,file_name,status,thumbnail_path,capture_key,"
       "created_at,updated_at) SELECT " + std::to_string(folder()) +
       ",'/lib/IMG_'||i||'.jpg','IMG_'||i||'.jpg','IMG_'||i||'.jpg','complete',"
       "CASE WHEN i%7=0 THEN NULL ELSE printf('/data/thumbnails/%016x.jpg',i) END,"
       "printf('%08d',100000-i),'t','2024-01-01T00:00:00Z' FROM n");
  const int64_t manual = album("Manual");
  const int64_t rule = album("Rule", std::string("{\"text\":\"img_\"}"));
  stamp(manual, "2");
  stamp(rule, "1");
  // Added in the order of the ids, so the manual order is the reverse of the capture order.
  exec("INSERT INTO album_photos(album_id,photo_id,added_at) SELECT " + std::to_string(manual) +
       ",id,'t' FROM photos ORDER BY id");
  const int64_t first_id = std::stoll(q("SELECT MIN(id) FROM photos"));
  const int64_t last_id = std::stoll(q("SELECT MAX(id) FROM photos"));
  // The cover of both: the 15th photo, which has a preview.
  const int64_t cover = first_id + 14;
  // There is no WHERE, so both albums get this cover.
  exec("UPDATE albums SET cover_photo_id=" + std::to_string(cover));
  // Turns a photo id back into the i it was inserted with. This relies on the bulk insert giving
  // consecutive ids.
  auto index = [&](int64_t id) { return static_cast<int>(id - first_id + 1); };
  // The asked photo is the last one in manual order, far from that album's preview rows, so its
  // membership cannot be read off the previews.
  auto list = ok("list_albums", {{"search", ""}, {"photoId", last_id}});
  ASSERT_EQ(list.size(), 2u);
  // Manual order is the id order; the cover comes first.
  EXPECT_EQ(list[0]["photoCount"], kPhotos);
  EXPECT_EQ(list[0]["coverPhotoId"], cover);
  EXPECT_EQ(list[0]["previewThumbnails"],
            json::array({thumb_url(index(cover)), thumb_url(1), thumb_url(2)}));
  EXPECT_EQ(list[0]["containsPhoto"], true);
  // Capture order is the reverse of the ids: the last ids first, 7's multiples skipped.
  std::vector<std::string> expected = {thumb_url(index(cover))};
  // 20050 leaves 2 when divided by 7 and 20049 leaves 1, so both are taken and the loop ends
  // before it reaches 20048, a multiple of 7.
  for (int i = kPhotos; expected.size() < 3; --i)
    if (i % 7 != 0) expected.push_back(thumb_url(i));
  EXPECT_EQ(list[1]["photoCount"], kPhotos);
  EXPECT_EQ(list[1]["previewThumbnails"], json(expected));
  EXPECT_EQ(list[1]["containsPhoto"], true);
  auto cache = app().state<MemberCache>();
  ASSERT_TRUE(cache);
  // Listing albums of this size must leave no entry behind for either of them.
  EXPECT_FALSE(cache->albums.count(manual) || cache->albums.count(rule));
}

}  // namespace
}  // namespace kavro::albums

namespace kavro::albums {
namespace {

// Every album as built without any kept members, in list order.
core::Json built_afresh(catalog::Database& db) {
  std::vector<Definition> defs;
  // The same order as the command's list, ties included, so the two arrays can be compared as a
  // whole.
  auto st = db.prepare("SELECT id FROM albums ORDER BY updated_at DESC, id DESC");
  std::vector<int64_t> ids;
  while (st.ok() && *st->step()) ids.push_back(st->int64(0));
  for (int64_t id : ids) defs.push_back(*load_definition(db, id));
  // No asked photo and no cache. This matches a list command sent without photoId, where
  // containsPhoto is false throughout.
  auto built = build_albums(db, std::move(defs), std::nullopt, nullptr);
  core::Json out = core::Json::array();
  // A failed build leaves the array empty, which then differs from the command's list and fails
  // the comparison.
  if (built.ok())
    for (const auto& a : *built) out.push_back(core::Json(a));
  return out;
}

// Each kind of change, made without moving the catalog revision, is seen by
// the next list, which then matches the albums built afresh: the members kept
// by the lists before it are never reused across a change of what they were
// gathered from, whether the change comes through this connection or another.
TEST_F(AlbumListsTest, EveryKindOfChangeIsSeenByTheNextList) {
  using testing::library::PhotoRow;
  const int64_t card = with_db([](catalog::Database& db) { return testing::library::folder(db, "/card"); });
  // n also becomes the month of the capture key, so it must be a single digit: 9 gives 2024-09.
  auto add = [&](const std::string& name, int n, std::optional<int64_t> in = std::nullopt) {
    return with_db([&](catalog::Database& db) {
      return testing::library::photo(
          db, {.folder = in.value_or(folder()), .relative = name, .thumbnail = thumb(n), .capture_key = "2024-0" + std::to_string(n)});
    });
  };
  auto run = [&](auto f) { with_db([&](catalog::Database& db) { f(db); return 0; }); };
  const int64_t p1 = add("IMG_1.jpg", 1), p2 = add("IMG_2.jpg", 2), p3 = add("IMG_3.jpg", 3);
  const int64_t p4 = add("IMG_4.jpg", 4), p5 = add("IMG_5.jpg", 5), p6 = add("IMG_6.jpg", 6);
  // Gives the card album a member, so that removing the folder later has something to change.
  const int64_t on_card = add("card.jpg", 7, card);
  // Has a keyword but no thumbnail: a member of Beach without a preview until a later change
  // writes one.
  const int64_t bare = with_db([&](catalog::Database& db) {
    return testing::library::photo(db, {.folder = folder(), .relative = "bare.jpg", .capture_key = "2024-08"});
  });
  const int64_t person = with_db([](catalog::Database& db) { return testing::library::person(db, "Ana"); });
  // These rows feed the rules below: three photos carry Beach's keyword, p4 has Ana's face, p5 has
  // a face still to be named, and p6 has a date within 2020.
  run([&](catalog::Database& db) {
    testing::library::keyword(db, p1, "beach");
    testing::library::keyword(db, p2, "beach");
    testing::library::keyword(db, bare, "beach");
    testing::library::face(db, p4, person);
    testing::library::face(db, p5, std::nullopt);
    testing::library::details(db, p6, std::string("2020-06-01T10:00:00"));
  });
  const int64_t manual = album("Manual");
  member(manual, p1);
  member(manual, p2);
  const int64_t beach = album("Beach", std::string(R"({"keywords":["beach"]})"));
  const int64_t ana = album("Ana", R"({"people":[)" + std::to_string(person) + "]}");
  album("2020", std::string(R"({"dateFrom":"2020-01-01","dateTo":"2020-12-31"})"));
  // Its members follow the membership rows of another album, so a photo added to Manual must show
  // up here as well.
  album("Of the manual album", R"({"collections":[)" + std::to_string(manual) + "]}");
  album("On the card", R"({"folders":[{"folderId":)" + std::to_string(card) + "}]}");
  album("Named img", std::string(R"({"text":"img_"})"));
  for (int i = 0; i < 12; ++i) member(album("Filler " + std::to_string(i)), p3);  // enough albums to gather together

  auto list = [&] { return ok("list_albums", {{"search", ""}}); };
  auto afresh = [&] { return with_db([](catalog::Database& db) { return built_afresh(db); }); };
  const std::string catalog_file = state().catalog_path.string();
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  // The order matters, since each change works on what the earlier ones left. The id of p1 is
  // freed before it is used again, p6 joins Manual before it is taken out, and Beach asks for
  // "sea" before p4 gets that keyword.
  const std::vector<Change> changes = {
      {"a photo added", [&] { add("IMG_9.jpg", 9); }},
      {"a photo removed", [&] { exec("DELETE FROM photos WHERE id=" + std::to_string(p1)); }},
      {"a photo added where a removed one was",
       [&] {
         // Takes p1's old id explicitly, so the id alone cannot tell the new photo from the
         // removed one. Its name, thumbnail and capture key differ.
         exec("INSERT INTO photos(id,folder_id,path,file_name,status,thumbnail_path,capture_key,created_at,updated_at)"
              " VALUES(" + std::to_string(p1) + "," + std::to_string(folder()) + ",'/lib/IMG_0.jpg','IMG_0.jpg',"
              "'complete','" + thumb(10) + "','2023-01','t','t')");
         // The name already matches "img_"; the keyword brings the photo into Beach too.
         run([&](catalog::Database& db) { testing::library::keyword(db, p1, "beach"); });
       }},
      {"a photo hidden by a failed scan", [&] { exec("UPDATE photos SET status='failed' WHERE id=" + std::to_string(p2)); }},
      {"a keyword given to a photo", [&] { run([&](catalog::Database& db) { testing::library::keyword(db, p3, "beach"); }); }},
      {"the keyword taken away again",
       [&] { exec("DELETE FROM photo_keywords WHERE keyword='beach' AND photo_id=" + std::to_string(p3)); }},
      {"a face named", [&] { exec("UPDATE faces SET person_id=" + std::to_string(person) + " WHERE photo_id=" + std::to_string(p5)); }},
      {"the face unnamed again", [&] { exec("UPDATE faces SET person_id=NULL WHERE photo_id=" + std::to_string(p5)); }},
      {"a face moved to another photo",
       [&] { exec("UPDATE faces SET photo_id=" + std::to_string(p3) + " WHERE photo_id=" + std::to_string(p4)); }},
      {"a capture date read", [&] { run([&](catalog::Database& db) { testing::library::details(db, p4, std::string("2020-02-02T10:00:00")); }); }},
      {"an event named as the keyword",
       [&] { exec("UPDATE photo_metadata SET event_name='Beach' WHERE photo_id=" + std::to_string(p6)); }},
      {"a thumbnail written", [&] { exec("UPDATE photos SET thumbnail_path='" + thumb(8) + "' WHERE id=" + std::to_string(bare)); }},
      {"a capture key changed", [&] { exec("UPDATE photos SET capture_key='2000-01' WHERE id=" + std::to_string(bare)); }},
      {"a file renamed", [&] { exec("UPDATE photos SET file_name='renamed.jpg' WHERE id=" + std::to_string(p3)); }},
      {"an album member added", [&] { member(manual, p6); }},
      {"an album member removed", [&] { ok("remove_photos_from_album", {{"albumId", manual}, {"photoIds", {p6}}}); }},
      {"a photo excluded", [&] { run([&](catalog::Database& db) { testing::library::exclusion(db, beach, p3); }); }},
      {"a rule edited", [&] { ok("update_album_rule", {{"albumId", beach}, {"rule", {{"keywords", {"sea"}}}}}); }},
      {"a person deleted", [&] { exec("DELETE FROM people WHERE id=" + std::to_string(person)); }},
      {"a folder removed", [&] { exec("DELETE FROM folders WHERE id=" + std::to_string(card)); }},
      {"a keyword given through another connection",
       [&] {
         // SQLite's total_changes and update hooks report only the writes of their own connection,
         // so a write made here does not show in those of the first one.
         auto other = catalog::Database::open(catalog_file, SQLITE_OPEN_READWRITE);
         // A failed ASSERT returns from this lambda only. The loop below still runs its checks for
         // this change and goes on to the next.
         ASSERT_TRUE(other.ok());
         // The timeout lets the write wait up to five seconds for a lock instead of failing at
         // once.
         ASSERT_TRUE(other->exec("PRAGMA busy_timeout=5000; INSERT INTO photo_keywords(photo_id,keyword) VALUES(" +
                                 std::to_string(p4) + ",'sea')").ok());
       }},
      {"a photo removed through another connection",
       [&] {
         auto other = catalog::Database::open(catalog_file, SQLITE_OPEN_READWRITE);
         ASSERT_TRUE(other.ok());
         // Foreign key enforcement is set for each connection separately, so this one must turn it
         // on for the delete to act on the rows that refer to the photo.
         ASSERT_TRUE(other->exec("PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON; DELETE FROM photos WHERE id=" +
                                 std::to_string(p4)).ok());
       }},
  };
  (void)ana;
  (void)on_card;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // Gives the cache its entries for the current catalog, so the change that follows meets kept
    // members and not an empty cache.
    const auto before = list();
    EXPECT_EQ(list(), before);  // answered from what the first list kept
    change.make();
    const auto after = list();
    // Guards the next check: if a change had no visible effect, a stale answer would equal the
    // fresh one and prove nothing.
    EXPECT_NE(after, before);
    EXPECT_EQ(after, afresh());
  }
}

}  // namespace
}  // namespace kavro::albums
