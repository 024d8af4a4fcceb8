#include "albums/lists.h"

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
  std::vector<std::string> names(const json& albums) {
    std::vector<std::string> out;
    for (const auto& a : albums) out.push_back(a["name"]);
    return out;
  }
  void stamp(int64_t album, const std::string& when) {
    exec("UPDATE albums SET updated_at='" + when + "' WHERE id=" + std::to_string(album));
  }
};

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
  EXPECT_EQ(names(ok("list_albums", {{"search", ""}})),
            (std::vector<std::string>{"Trip to Oslo", "Home", "Summer trip", "ΣΟΦΙΑ"}));
  EXPECT_EQ(names(ok("list_albums", {{"search", "σοφια"}})), std::vector<std::string>{"ΣΟΦΙΑ"});
}

TEST_F(AlbumListsTest, ContainsPhotoAnswersForTheAskedPhoto) {
  const int64_t a = album("A");
  const int64_t b = album("B");
  const int64_t p = photo("p.jpg");
  member(a, p);
  stamp(a, "2");
  stamp(b, "1");
  auto asked = ok("list_albums", {{"search", ""}, {"photoId", p}});
  EXPECT_EQ(asked[0]["containsPhoto"], true);
  EXPECT_EQ(asked[1]["containsPhoto"], false);
  for (const auto& album : ok("list_albums", {{"search", ""}, {"photoId", nullptr}}))
    EXPECT_EQ(album["containsPhoto"], false);
}

TEST_F(AlbumListsTest, ManualPagesFollowTheAddedOrderWithLimits) {
  const int64_t a = album("A");
  std::vector<int64_t> added;
  for (int i = 0; i < 120; ++i) added.push_back(photo("p" + std::to_string(i) + ".jpg"));
  // Added in the reverse of their ids, so that the page order is the added order.
  for (auto it = added.rbegin(); it != added.rend(); ++it) member(a, *it);
  struct Case {
    json limit;
    size_t size;
  } cases[] = {{nullptr, 60}, {0, 1}, {-5, 1}, {500, 100}, {7, 7}};
  for (const auto& c : cases) {
    json args = {{"albumId", a}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto page = ok("get_album_page", args)["photos"];
    EXPECT_EQ(page["items"].size(), c.size) << c.limit.dump();
    EXPECT_EQ(page["items"][0]["id"], added.back());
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
  EXPECT_EQ(first["photos"]["nextCursor"], q("SELECT rowid FROM album_photos WHERE photo_id=" + std::to_string(pb)));
  EXPECT_EQ(first["photos"]["revision"], revision());
  auto second = ok("get_album_page", {{"albumId", a}, {"limit", 2}, {"cursor", first["photos"]["nextCursor"]}});
  EXPECT_EQ(ids(second["photos"]["items"]), std::vector<int64_t>{pc});
  EXPECT_EQ(second["photos"]["nextCursor"], nullptr);
  auto plus = ok("get_album_page", {{"albumId", a}, {"cursor", "+1"}});
  EXPECT_EQ(ids(plus["photos"]["items"]), (std::vector<int64_t>{pb, pc}));
  for (const char* bad : {"", "x", "-", "1.5", "99999999999999999999"})
    EXPECT_EQ(refused("get_album_page", {{"albumId", a}, {"cursor", bad}}), "Invalid page cursor") << bad;
  EXPECT_EQ(refused("get_album_page", {{"albumId", a + 5}}), "This album is no longer in the catalog");
}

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
  EXPECT_EQ(rest["photos"]["total"], 3);
}

TEST_F(AlbumListsTest, FileNamePagesMatchAsciiCaseAndEveryStatus) {
  const int64_t img = photo("img_0042.jpg", std::nullopt, "failed");
  const int64_t other = photo("DSC_1.jpg");
  auto page = ok("search_photos_page", {{"search", " IMG "}});
  EXPECT_EQ(ids(page["items"]), std::vector<int64_t>{img});
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(ids(ok("search_photos_page", {{"search", "   "}})["items"]), (std::vector<int64_t>{img, other}));
  auto limited = ok("search_photos_page", {{"search", ""}, {"limit", 1}});
  EXPECT_EQ(limited["nextCursor"], std::to_string(img));
  EXPECT_EQ(refused("search_photos_page", {{"search", ""}, {"cursor", "a"}}), "Invalid page cursor");
}

TEST_F(AlbumListsTest, OriginalsOfPhotosOutsideTheLibraryAreNotOpened) {
  const int64_t other = with_db([&](catalog::Database& db) {
    return testing::library::folder(db, "/media/user/Card", "disconnected", "Card");
  });
  const int64_t away = photo("away.jpg", std::nullopt, "complete", other);
  EXPECT_EQ(refused("open_photo", {{"photoId", away}}),
            "This photo is missing. Reconnect the drive “Card” to open it. It was at /media/user/Card/away.jpg.");
  EXPECT_EQ(refused("reveal_photo", {{"photoId", away + 100}}), "That photo is no longer in the catalog");
  exec("PRAGMA foreign_keys=OFF; DELETE FROM folders WHERE id=" + std::to_string(other) +
       "; PRAGMA foreign_keys=ON;");
  EXPECT_EQ(refused("open_photo", {{"photoId", away}}), "That photo is no longer in the catalog");
}

std::string thumb(int n) {
  char name[40];
  std::snprintf(name, sizeof name, "/data/thumbnails/%016x.jpg", n);
  return name;
}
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
  stamp(manual, "3");
  stamp(rule, "2");
  stamp(described, "1");
  member(manual, c);
  member(manual, a);
  member(rule, c);

  auto first = ok("list_albums", {{"search", ""}, {"photoId", a}});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["photoCount"], 2);
  EXPECT_EQ(first[0]["previewThumbnails"], json::array({thumb_url(3), thumb_url(1)}));
  EXPECT_EQ(first[1]["photoCount"], 3);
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
    for (int64_t id : {manual, rule}) EXPECT_EQ(cache->albums.at(id).seen, *now);
    EXPECT_FALSE(cache->albums.count(described));
  }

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
  constexpr int kPhotos = 20050;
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
  exec("UPDATE albums SET cover_photo_id=" + std::to_string(cover));
  auto index = [&](int64_t id) { return static_cast<int>(id - first_id + 1); };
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
  for (int i = kPhotos; expected.size() < 3; --i)
    if (i % 7 != 0) expected.push_back(thumb_url(i));
  EXPECT_EQ(list[1]["photoCount"], kPhotos);
  EXPECT_EQ(list[1]["previewThumbnails"], json(expected));
  EXPECT_EQ(list[1]["containsPhoto"], true);
  auto cache = app().state<MemberCache>();
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->albums.count(manual) || cache->albums.count(rule));
}

}  // namespace
}  // namespace kavro::albums
