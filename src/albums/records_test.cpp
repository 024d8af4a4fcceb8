/*
 * Checks how photo tiles are read from catalog rows and how tiles, albums and album pages look as
 * JSON. The fixture's helpers read one photo's tile with the shared column list and turn it into
 * text, which the tests compare with exact strings. Rows made of SQL literals stand in for photos
 * where a test needs column values or types that the library helpers would not write. The last
 * test needs no catalog and fills the records by hand.
 */
#include "albums/records.h"

#include <gtest/gtest.h>

#include "imaging/derivatives.h"
#include "search/pages.h"
#include "support/catalog_fixture.h"
#include "support/library_rows.h"

namespace kavro::albums {
namespace {

namespace lib = testing::library;

const std::string kPreview = "/data/thumbnails/0123456789abcdef.jpg";

class AlbumRecordsTest : public testing::AppFixture {
 protected:
  // The tile of one photo read straight from its row, from column 0.
  Result<AlbumPhoto> tile(int64_t photo) {
    // A missing photo becomes the error "no row", so album_photo_at is called only when the
    // statement stands on a row.
    return with_db([&](catalog::Database& db) -> Result<AlbumPhoto> {
      auto st = db.prepare_uncached("SELECT " + std::string(kAlbumPhotoColumns) +
                                    " FROM photos p JOIN folders fo ON fo.id=p.folder_id WHERE p.id=?1");
      if (!st.ok()) return st.take_error();
      st->bind(1, photo);
      auto row = st->step();
      if (!row.ok()) return row.take_error();
      if (!*row) return fail("no row");
      return album_photo_at(*st, 0);
    });
  }
  // A failed read is reported here and gives an empty string, so the caller's comparison fails too
  // instead of reading a missing value.
  std::string tile_json(int64_t photo) {
    auto t = tile(photo);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
    return t.ok() ? to_json_text(*t) : std::string();
  }
};

// The two photos differ in subfolder, preview and capture time, so the optional values are seen
// both filled and null. The path joins folder and relative path, "/lib" and "a/b.jpg" giving
// "/lib/a/b.jpg", while fileName keeps just the last part.
TEST_F(AlbumRecordsTest, TileFieldsAndJson) {
  int64_t with_preview = 0, without = 0;
  with_db([&](catalog::Database& db) {
    const auto fo = lib::folder(db, "/lib", "available", "Disk");
    with_preview = lib::photo(db, {.folder = fo, .relative = "a/b.jpg", .thumbnail = kPreview});
    without = lib::photo(db, {.folder = fo, .relative = "c.jpg"});
    lib::details(db, with_preview, "2024-05-01T10:11:12");
    lib::details(db, without, std::nullopt);
  });
  const auto a = *tile(with_preview);
  // The expected address is computed by the same function from the stored path and a fixed time,
  // so the test does not depend on the form of the address.
  EXPECT_EQ(a.thumbnail, imaging::photo_thumbnail_url(kPreview, std::string("2024-01-01T00:00:00Z")));
  ASSERT_TRUE(a.thumbnail);
  // The thumbnail goes into the expected text unescaped, which works as long as it has no
  // character that JSON must escape.
  EXPECT_EQ(tile_json(with_preview),
            R"({"id":)" + std::to_string(with_preview) + R"(,"fileName":"b.jpg","path":"/lib/a/b.jpg","thumbnail":")" +
                *a.thumbnail +
                R"(","originalAvailable":true,"originalStatus":"available","volumeLabel":"Disk","folderPath":"/lib",)"
                R"("capturedAt":"2024-05-01T10:11:12"})");
  EXPECT_EQ(tile_json(without),
            R"({"id":)" + std::to_string(without) +
                R"(,"fileName":"c.jpg","path":"/lib/c.jpg","thumbnail":null,"originalAvailable":true,)"
                R"("originalStatus":"available","volumeLabel":"Disk","folderPath":"/lib","capturedAt":null})");
}

// "unknown" counts as available, like "available" itself; the other five words do not. The status
// word is passed on unchanged in all cases. No details are written for these photos, so the
// capture time has to be empty.
TEST_F(AlbumRecordsTest, AvailabilityWordsAndVolumeLabels) {
  struct Case {
    const char* word;
    bool available;
  } cases[] = {{"available", true},     {"unknown", true},          {"missing", false},     {"disconnected", false},
               {"unreadable", false},   {"permissionDenied", false}, {"unresponsive", false}};
  int n = 0;
  for (const auto& k : cases) {
    const auto photo = with_db([&](catalog::Database& db) {
      // The counter gives every case a folder path of its own: "/f0", "/f1" and so on.
      const auto fo = lib::folder(db, "/f" + std::to_string(n++), k.word, "");
      return lib::photo(db, {.folder = fo, .relative = "x.jpg"});
    });
    const auto t = *tile(photo);
    EXPECT_EQ(t.original_available, k.available) << k.word;
    EXPECT_EQ(t.original_status, k.word);
    EXPECT_EQ(t.volume_label, "This computer");
    EXPECT_FALSE(t.captured_at);
  }
}

TEST_F(AlbumRecordsTest, AnEmptyOrMissingLabelIsTheLocalDisk) {
  with_db([&](catalog::Database& db) {
    for (const char* label : {"NULL", "''", "'Photos Disk'"}) {
      // Nine literals take the places of the tile columns. The label is the sixth, at index 5, and
      // is pasted in as SQL, so NULL and the empty string are tested as different inputs with the
      // same result.
      auto st = db.prepare_uncached(std::string("SELECT 1,'f','p',NULL,'fo',") + label + ",'available',NULL,NULL");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(*st->step());
      auto r = album_photo_at(*st, 0);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->volume_label, std::string(label) == "'Photos Disk'" ? "Photos Disk" : "This computer") << label;
    }
  });
}

// Each of the three rows breaks the reader in a different way, and the exact message is compared,
// including index and column name.
TEST_F(AlbumRecordsTest, RowReaderErrors) {
  with_db([&](catalog::Database& db) {
    // The status at index 6 is NULL, which is an error, whereas the NULL thumbnail at index 3 is
    // accepted. SQLite names an unnamed literal column after its own text, hence "name: NULL".
    auto st = db.prepare_uncached("SELECT 1,'f','p',NULL,'fo','v',NULL,NULL,NULL");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    auto r = album_photo_at(*st, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Invalid column type Null at index: 6, name: NULL");
    // The row ends at index 2, yet the error names index 6: the absent optional columns before it
    // are not what gets reported.
    auto short_row = db.prepare_uncached("SELECT 1,'f','p'");
    ASSERT_TRUE(*short_row->step());
    auto missing = album_photo_at(*short_row, 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Invalid column index: 6");
    // Text in the id column must be refused. SQLite's own conversion would turn 'one' into 0, and
    // the tile would carry a wrong id.
    auto wrong = db.prepare_uncached("SELECT 'one','f','p',NULL,'fo','v','available',NULL,NULL");
    ASSERT_TRUE(*wrong->step());
    auto bad_id = album_photo_at(*wrong, 0);
    ASSERT_FALSE(bad_id.ok());
    EXPECT_EQ(bad_id.error(), "Invalid column type Text at index: 0, name: 'one'");
  });
}

// The search page and the direct read must give the same text, so a difference in any key, value
// or order shows up. The default filter has no conditions, so the one photo in the catalog is on
// the page.
TEST_F(AlbumRecordsTest, SearchPageTileIsTheSameRecord) {
  const auto photo = with_db([&](catalog::Database& db) {
    const auto fo = lib::folder(db, "/lib", "unknown", "");
    const auto id = lib::photo(db, {.folder = fo, .relative = "x.jpg", .thumbnail = kPreview});
    lib::details(db, id, "2020-02-02T02:02:02");
    return id;
  });
  auto page = with_db([&](catalog::Database& db) {
    return search::photos_page(db, search::compile(search::FilterSpec{}), std::nullopt, 10);
  });
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(to_json_text(page->items[0]), tile_json(photo));
}

TEST(AlbumRecordJson, EveryKeyInOrder) {
  Album a;
  a.id = 4;
  a.name = "Trip";
  a.kind = "album";
  // Apart from id, name and kind the album is left at its defaults, which shows that empty
  // optionals are written as null and empty lists as [].
  EXPECT_EQ(to_json_text(a),
            R"({"id":4,"name":"Trip","kind":"album","photoCount":0,"coverThumbnail":null,"previewThumbnails":[],)"
            R"("containsPhoto":false,"coverPhotoId":null,"eventStart":null,"eventEnd":null,"location":null,)"
            R"("rule":null,"ruleProblems":[],"canUndoRule":false,"excludedCount":0})");
  a.rule = search::FilterSpec{};
  // The largest 32-bit unsigned value; passing through a signed 32-bit type would turn it into -1.
  a.rule->version = 4294967295u;
  const auto j = nlohmann::ordered_json::parse(to_json_text(a));
  EXPECT_EQ(j["rule"]["version"], 4294967295u);
  // A rule is written with all its keys even when it filters nothing, so a key added to the filter
  // changes this count.
  EXPECT_EQ(j["rule"].size(), 12u);

  AlbumPage page;
  page.album = a;
  page.photos.total = 3;
  page.photos.revision = 9;
  const auto p = nlohmann::ordered_json::parse(to_json_text(page));
  EXPECT_EQ(p.begin().key(), "album");
  EXPECT_EQ(p["photos"].dump(), R"({"items":[],"total":3,"nextCursor":null,"revision":9})");
}

}  // namespace
}  // namespace kavro::albums
