/*
 * Drives the assignment, preview and folder commands by name with JSON arguments, and checks their
 * replies, their refusals and the rows left in the catalog. The fixture supplies the photos,
 * albums and calls: ok expects success and refused returns the error sentence. Rows of
 * album_photos are read in rowid order, which is how the tests see the order of insertion. The
 * folder test works on real directories and a symbolic link, because that command resolves paths
 * on disk.
 */
#include "albums/scopes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/album_fixture.h"

namespace kavro::albums {
namespace {

using json = core::Json;
namespace fs = std::filesystem;

json photos_scope(const json& ids) { return {{"type", "photos"}, {"photoIds", ids}}; }

class AssignTest : public testing::AlbumFixture {};

// The photos are created as p5, p3, early but captured as early, p5, p3, so a result in id order
// or in argument order fails.
TEST_F(AssignTest, ChosenPhotosEnterOnceInCaptureOrder) {
  const int64_t p5 = photo("5.jpg", "2024-02-01T10:00:00");
  const int64_t p3 = photo("3.jpg", "2024-03-01T10:00:00");
  const int64_t early = photo("early.jpg", "2024-01-01T10:00:00");
  const int64_t a = album("A");
  auto preview = ok("preview_album_assignment", {{"albumId", a}, {"scope", photos_scope({p3, p5, early, p3})}});
  // Four ids with p3 given twice count as three photos.
  EXPECT_EQ(preview["total"], 3);
  EXPECT_EQ(preview["alreadyIn"], 0);
  EXPECT_EQ(ids(preview["samples"]), (std::vector<int64_t>{early, p5, p3}));
  // Three ids with p5 given twice must leave two rows, February before March.
  auto r = ok("assign_to_album", {{"albumId", a}, {"scope", photos_scope({p5, p3, p5})}});
  EXPECT_EQ(r["photoCount"], 2);
  EXPECT_EQ(lines("SELECT photo_id FROM album_photos ORDER BY rowid"),
            (std::vector<std::string>{std::to_string(p5), std::to_string(p3)}));
}

TEST_F(AssignTest, RefusedScopesChangeNothing) {
  const int64_t a = album("A");
  const int64_t failed = photo("failed.jpg", std::nullopt, "failed");
  const int64_t live = photo("live.jpg");
  // Taken after the set-up, so the comparison at the end covers the refused calls and the previews
  // alone.
  const auto state = album_state();
  // The cases stop at different points: an empty id list, one unknown id that spoils a list with a
  // live one, a set that matches nothing, a filter without conditions, an unknown folder and an
  // impossible date.
  struct Case {
    json scope;
    std::string sentence;
  } cases[] = {
      {photos_scope(json::array()), "Choose at least one photo"},
      {photos_scope({live, live + 100}), "That photo is no longer in the catalog"},
      {photos_scope({failed}), "Nothing matches; no photos were added"},
      {{{"type", "filter"}, {"filter", {{"peopleMode", "any"}}}}, "Add at least one filter before adding its results"},
      {{{"type", "folder"}, {"folder", {{"folderId", folder() + 7}}}},
       "A folder in this filter was removed from the library"},
      {{{"type", "filter"}, {"filter", {{"dateFrom", "2024-02-30"}}}}, "“2024-02-30” is not a date; use YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused("assign_to_album", {{"albumId", a}, {"scope", c.scope}}), c.sentence) << c.scope.dump();
    // Matching nothing is an error only for the assignment. The preview of the same set succeeds
    // with zeros, as checked after the loop.
    if (c.sentence != "Nothing matches; no photos were added") {
      EXPECT_EQ(refused("preview_album_assignment", {{"albumId", a}, {"scope", c.scope}}), c.sentence);
    }
  }
  auto empty = ok("preview_album_assignment", {{"albumId", a}, {"scope", photos_scope({failed})}});
  EXPECT_EQ(empty, json::parse(R"({"total":0,"alreadyIn":0,"samples":[]})"));
  // The scope is valid here, so the refusal can come only from the unknown album.
  EXPECT_EQ(refused("assign_to_album", {{"albumId", a + 9}, {"scope", photos_scope({live})}}),
            "This album is no longer in the catalog");
  // The preview reads the scope before the album.
  EXPECT_EQ(refused("preview_album_assignment", {{"albumId", a + 9}, {"scope", photos_scope(json::array())}}),
            "Choose at least one photo");
  EXPECT_EQ(album_state(), state);
}

TEST_F(AssignTest, ScopesAreReadStrictly) {
  const int64_t a = album("A");
  struct Case {
    json scope;
    // Just a part of the message; the whole one also names the argument, which the loop checks
    // separately.
    std::string contains;
  } cases[] = {
      {{{"photoIds", {1}}}, "missing field `type`"},
      {{{"type", "Photos"}, {"photoIds", {1}}}, "unknown variant `Photos`, expected one of `photos`, `folder`, `filter`"},
      {{{"type", "folder"}}, "missing field `folder`"},
      {{{"type", "photos"}, {"photoIds", "1"}}, "expected a sequence"},
      {{{"type", "filter"}, {"filter", 5}}, "expected struct FilterSpec"},
  };
  for (const auto& c : cases) {
    const std::string e = refused("assign_to_album", {{"albumId", a}, {"scope", c.scope}});
    EXPECT_NE(e.find(c.contains), std::string::npos) << e;
    EXPECT_NE(e.find("`scope`"), std::string::npos) << e;
  }
}

// Covers the three states a photo can have towards an album: already a member, excluded, and
// neither. All three must end up as members.
TEST_F(AssignTest, PartlyPresentScopesKeepRowsAndLiftExclusions) {
  const int64_t kept = photo("kept.jpg", "2024-01-01T00:00:00");
  const int64_t excluded = photo("excluded.jpg", "2024-01-02T00:00:00");
  const int64_t fresh = photo("fresh.jpg", "2024-01-03T00:00:00");
  // The album's own filter finds none of these photos, so membership before the assignment comes
  // from the manual row alone.
  const int64_t c = album("C", std::string("{\"text\":\"nomatch\"}"));
  member(c, kept);
  exec("INSERT INTO album_exclusions VALUES(" + std::to_string(c) + "," + std::to_string(excluded) + ",'t')");
  auto preview = ok("preview_album_assignment", {{"albumId", c}, {"scope", {{"type", "folder"}, {"folder", {{"folderId", folder()}}}}}});
  EXPECT_EQ(preview["total"], 3);
  // The excluded photo counts in the total but not as already in, which leaves only `kept`.
  EXPECT_EQ(preview["alreadyIn"], 1);
  // Reaches the same three photos by a filter instead of the folder, since the file names all
  // contain `.jpg`.
  auto r = ok("assign_to_album", {{"albumId", c}, {"scope", {{"type", "filter"}, {"filter", {{"text", ".jpg"}}}}}});
  EXPECT_EQ(r["photoCount"], 3);
  EXPECT_EQ(r["excludedCount"], 0);
  // The value `t` must survive, which shows that the existing row was kept and not replaced.
  EXPECT_EQ(lines("SELECT photo_id,added_at FROM album_photos ORDER BY rowid")[0], std::to_string(kept) + "|t");
  EXPECT_EQ(lines("SELECT photo_id FROM album_photos ORDER BY rowid"),
            (std::vector<std::string>{std::to_string(kept), std::to_string(excluded), std::to_string(fresh)}));
}

TEST_F(AssignTest, AHundredThousandIdsBindAsOneValue) {
  constexpr int kCount = 100000;
  with_db([&](catalog::Database& db) {
    // One transaction around the loop matters for speed: without it SQLite would commit each of
    // the 100,000 rows separately.
    EXPECT_TRUE(db.exec("BEGIN").ok());
    // ?2 fills the path, the relative path and the file name alike. The capture key is the same
    // for all rows, so their order falls to the id.
    auto st = db.prepare(
        "INSERT INTO photos(folder_id,path,source_relative_path,file_name,status,capture_key,created_at,updated_at) "
        "VALUES(?1,'/lib/'||?2,?2,?2,'complete','~','t','t')");
    EXPECT_TRUE(st.ok());
    for (int i = 0; i < kCount; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      st->reset();
      st->bind(1, folder()).bind(2, "p" + std::to_string(i) + ".jpg");
      EXPECT_TRUE(st->run().ok());
    }
    EXPECT_TRUE(db.exec("COMMIT").ok());
    return 0;
  });
  json all = json::array();
  for (const auto& id : lines("SELECT id FROM photos ORDER BY id")) all.push_back(std::stoll(id));
  // Stops the test if the set-up fell short, as the counts below would then mean nothing.
  ASSERT_EQ(all.size(), static_cast<size_t>(kCount));
  const int64_t a = album("A");
  auto preview = ok("preview_album_assignment", {{"albumId", a}, {"scope", photos_scope(all)}});
  EXPECT_EQ(preview["total"], kCount);
  auto r = ok("assign_to_album", {{"albumId", a}, {"scope", photos_scope(all)}});
  EXPECT_EQ(r["photoCount"], kCount);
}

class ResolveFolderTest : public testing::AlbumFixture {};

TEST_F(ResolveFolderTest, FindsTheFolderAndTheSubFolder) {
  const fs::path root = temp_.path() / "Photos";
  fs::create_directories(root / "2020" / "Summer");
  // Shares its leading text with `Photos` but lies beside it, so a match by text prefix would
  // wrongly accept it.
  fs::create_directories(temp_.path() / "Photos2020");
  // A path through the link lies outside the root as written, and matches only once links are
  // resolved.
  fs::create_symlink(root / "2020", temp_.path() / "link");
  // Added before the folder nested in it; the cases expect this outer one to win for paths that
  // lie in both.
  const int64_t f = with_db([&](catalog::Database& db) { return testing::library::folder(db, root.string()); });
  const int64_t nested = with_db([&](catalog::Database& db) {
    return testing::library::folder(db, (root / "2020").string());
  });
  (void)nested;
  // The second path has spaces around it and a trailing slash, both of which must vanish from the
  // result. The last one does not exist, which has to end in the ordinary refusal and not in a
  // file system error.
  struct Case {
    std::string path;
    json want;  // null when refused
  } cases[] = {
      {root.string(), {{"folderId", f}, {"path", nullptr}}},
      {"  " + root.string() + "/2020/Summer/  ", {{"folderId", f}, {"path", "2020/Summer"}}},
      {(temp_.path() / "link" / "Summer").string(), {{"folderId", f}, {"path", "2020/Summer"}}},
      {(temp_.path() / "Photos2020").string(), nullptr},
      {"/nowhere/at/all", nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("resolve_folder_scope", {{"path", c.path}});
    if (c.want.is_null()) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), "That folder is not inside a folder in this library");
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      // Compared as text, so the order of the keys counts too.
      EXPECT_EQ(r->dump(), c.want.dump()) << c.path;
    }
  }
}

}  // namespace
}  // namespace kavro::albums
