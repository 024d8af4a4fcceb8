/*
 * Runs the cover code against real catalogs and folders, partly through direct calls and partly
 * through application commands such as merge_people. CoverFilesTest sets up the covers folder and
 * one library folder; its person helper creates rows whose chosen cover is a real file, and
 * cover_of reads both columns back as one string. The merge and sweep tests then compare the
 * database with what is left on disk. The migration test stands apart: it opens a catalog of its
 * own repeatedly instead of using the fixture.
 */
#include "covers/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "catalog/open.h"
#include "covers/files.h"
#include "covers/sweep.h"
#include "support/catalog_file.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::covers {
namespace {

namespace fs = std::filesystem;
using testing::add_face;
using testing::add_folder;
using testing::add_person;
using testing::add_photo;
using testing::FaceRow;

class CoverFilesTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The covers folder is made here because person writes cover files straight into it, without
    // save_cover.
    fs::create_directories(state().custom_dir);
    auto lock = state().lock_catalog();
    folder_ = add_folder(lock.db(), "/lib");
  }
  // A person with one visible face and, when `cover` names a file, that file
  // as its chosen cover.
  int64_t person(const std::string& cover = "") {
    // The row is inserted first because its id goes into the photo path, which keeps paths
    // distinct between people.
    const int64_t p = with_db([&](auto& db) {
      const int64_t id = add_person(db);
      add_face(db, FaceRow{.photo = add_photo(db, folder_, "/lib/" + std::to_string(id) + ".jpg"), .person = id});
      return id;
    });
    if (!cover.empty()) {
      testing::write_file(file(cover), "jpeg");
      exec("UPDATE people SET representative_source='user',user_cover_path='" + file(cover).string() +
           "' WHERE id=" + std::to_string(p));
    }
    return p;
  }
  fs::path file(const std::string& name) const { return state().custom_dir / name; }
  std::string cover_of(int64_t p) {
    // Reads as automatic:- without a cover; COALESCE is needed because joining with NULL would
    // make the whole text NULL.
    return q("SELECT representative_source||':'||COALESCE(user_cover_path,'-') FROM people WHERE id=" +
             std::to_string(p));
  }

  int64_t folder_ = 0;
};

TEST_F(CoverFilesTest, MergeHandsTheChosenCoverToATargetWithoutOne) {
  struct Case {
    const char* name;
    bool source_cover, target_cover;
    bool target_takes_source;  // else the target keeps what it had
  };
  // The four rows cover the combinations of the two flags; the source's cover moves in just the
  // first, where the target has none of its own.
  const Case cases[] = {
      {"chosen into automatic", true, false, true},
      {"chosen into chosen", true, true, false},
      {"automatic into chosen", false, true, false},
      {"automatic into automatic", false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // n is raised in the first initialiser, which is complete before the second runs, so the first
    // case uses 1-1.jpg and 1-2.jpg. New numbers keep leftovers of one case out of the next.
    const std::string source_file = std::to_string(++n) + "-1.jpg", target_file = std::to_string(n) + "-2.jpg";
    const int64_t source = person(c.source_cover ? source_file : "");
    const int64_t target = person(c.target_cover ? target_file : "");
    auto r = call("merge_people", {{"sourceId", source}, {"targetId", target}});
    ASSERT_TRUE(r.ok()) << r.error();
    const bool user = c.target_cover || c.target_takes_source;
    EXPECT_EQ((*r)["coverSource"], user ? "user" : "automatic");
    const std::string expected = c.target_cover          ? "user:" + file(target_file).string()
                                 : c.target_takes_source ? "user:" + file(source_file).string()
                                                         : "automatic:-";
    EXPECT_EQ(cover_of(target), expected);
    if (user) {
      const std::string url = (*r)["representativeThumbnail"];
      EXPECT_NE(url.find("/custom/" + (c.target_cover ? target_file : source_file)), std::string::npos) << url;
    }
    // The source's file lives on only when the target took it; the sweep after
    // the merge deletes it otherwise.
    EXPECT_EQ(fs::exists(file(source_file)), c.target_takes_source);
    EXPECT_EQ(fs::exists(file(target_file)), c.target_cover);
    EXPECT_EQ(q("SELECT COUNT(*) FROM people WHERE id=" + std::to_string(source)), "0");
  }
}

TEST_F(CoverFilesTest, FailedHandOverUndoesTheWholeMerge) {
  const int64_t source = person("1-1.jpg");
  const int64_t target = person();
  // Created after both people, since person itself updates representative_source and would be
  // aborted. During the merge it stops the first hand-over statement, whose row matches because
  // the source has a chosen cover and the target has none.
  exec("CREATE TRIGGER frozen BEFORE UPDATE OF representative_source ON people "
       "BEGIN SELECT RAISE(ABORT,'frozen'); END");
  auto r = call("merge_people", {{"sourceId", source}, {"targetId", target}});
  EXPECT_EQ(r.error(), "Could not keep the cover: frozen");
  EXPECT_EQ(cover_of(source), "user:" + file("1-1.jpg").string());
  EXPECT_EQ(cover_of(target), "automatic:-");
  EXPECT_TRUE(fs::exists(file("1-1.jpg")));
}

TEST_F(CoverFilesTest, SweepDeletesOnlyFilesNobodyReferences) {
  const int64_t kept = person("1-1.jpg");
  person("2-1.jpg");
  testing::write_file(file("3-1.jpg"), "stray");
  testing::write_file(file("notes.txt"), "stray");
  fs::create_directories(file("sub"));
  testing::write_file(file("sub/4-1.jpg"), "inside");
  // The data folder reached by other spellings: through a link, and from a
  // home folder that has since moved. The covers stay.
  const fs::path link = temp_.path() / "linked-data";
  fs::create_directory_symlink(state().custom_dir.parent_path(), link);
  // Two people exist at this point, so the id<> condition selects the owner of 2-1.jpg. The person
  // for 6-1.jpg is added afterwards and stays out of this update.
  exec("UPDATE people SET user_cover_path='" + (link / "custom" / "2-1.jpg").string() + "' WHERE id<>" +
       std::to_string(kept));
  const int64_t moved = person("6-1.jpg");
  exec("UPDATE people SET user_cover_path='/home/before-the-move/.local/share/com.kavro.virazirazovi/custom/6-1.jpg'"
       " WHERE id=" + std::to_string(moved));
  // Two stored paths now name other folders than custom_dir, so their files survive by file name
  // alone.
  ASSERT_TRUE(with_db([&](auto& db) { return sweep_covers(db, state().custom_dir); }).ok());
  for (const char* kept_file : {"1-1.jpg", "2-1.jpg", "6-1.jpg"}) EXPECT_TRUE(fs::exists(file(kept_file))) << kept_file;
  for (const char* gone : {"3-1.jpg", "notes.txt"}) EXPECT_FALSE(fs::exists(file(gone))) << gone;
  EXPECT_TRUE(fs::exists(file("sub/4-1.jpg")));  // subfolders are not emptied
  // A stray file whose name only begins with a cover's goes.
  testing::write_file(file("6-1.jpg.part"), "stray");
  ASSERT_TRUE(with_db([&](auto& db) { return sweep_covers(db, state().custom_dir); }).ok());
  EXPECT_FALSE(fs::exists(file("6-1.jpg.part")));
  EXPECT_TRUE(fs::exists(file("6-1.jpg")));

  // Every edit but naming sweeps, also when it is refused.
  testing::write_file(file("5-1.jpg"), "stray");
  // Naming leaves the stray in place, which shows that its later disappearance comes from the
  // refused ignore_face.
  EXPECT_TRUE(call("name_person", {{"personId", kept}, {"name", "Ada"}}).ok());
  EXPECT_TRUE(fs::exists(file("5-1.jpg")));
  EXPECT_FALSE(call("ignore_face", {{"faceId", 987654}}).ok());
  EXPECT_FALSE(fs::exists(file("5-1.jpg")));
  EXPECT_TRUE(fs::exists(file("1-1.jpg")));

  // No folder yet is no failure.
  fs::remove_all(state().custom_dir);
  EXPECT_TRUE(with_db([&](auto& db) { return sweep_covers(db, state().custom_dir); }).ok());
}

TEST_F(CoverFilesTest, OrphanedCoversAreThoseNoLongerReferenced) {
  const int64_t a = person("1-1.jpg");
  const int64_t b = person("2-1.jpg");
  const int64_t c = person("3-1.jpg");
  with_db([&](auto& db) {
    // The list is taken before the edits and compared with the table after them; orphaned_covers
    // reports what has dropped out in between.
    auto before = cover_files(db);
    EXPECT_TRUE(before.ok());
    EXPECT_EQ(before->size(), 3u);
    testing::exec_ok(db, "DELETE FROM people WHERE id=" + std::to_string(b) +
                             ";UPDATE people SET representative_source='automatic',user_cover_path=NULL WHERE id=" +
                             std::to_string(c));
    auto orphans = orphaned_covers(db, *before);
    EXPECT_TRUE(orphans.ok());
    std::sort(orphans->begin(), orphans->end());
    EXPECT_EQ(*orphans, (std::vector<std::string>{file("2-1.jpg").string(), file("3-1.jpg").string()}));
    return 0;
  });
  EXPECT_EQ(cover_of(a), "user:" + file("1-1.jpg").string());
}

TEST_F(CoverFilesTest, PersonChecksAndReads) {
  const int64_t p = person("1-1.jpg");
  with_db([&](auto& db) {
    EXPECT_TRUE(person_exists(db, p).ok());
    EXPECT_EQ(person_exists(db, 424242).error(), "This person is no longer in the catalog");
    EXPECT_EQ(*previous_cover(db, p), file("1-1.jpg").string());
    EXPECT_EQ(*previous_cover(db, 424242), std::nullopt);
    // With the table renamed the statements cannot be prepared, which brings out the read error
    // rather than the missing-person one.
    testing::exec_ok(db, "ALTER TABLE people RENAME TO folks");
    EXPECT_EQ(person_exists(db, p).error().rfind("Could not read this person: ", 0), 0u);
    EXPECT_EQ(previous_cover(db, p).error().rfind("Could not read the cover: ", 0), 0u);
    // The people table is restored first, so the next failure comes from photos alone.
    testing::exec_ok(db, "ALTER TABLE folks RENAME TO people; ALTER TABLE photos RENAME TO pictures");
    EXPECT_EQ(person_face(db, p, 1).error().rfind("Could not read that photo: ", 0), 0u);
    testing::exec_ok(db, "ALTER TABLE pictures RENAME TO photos");
    return 0;
  });
}

TEST(CoverMigration, RepairsChosenCoversWithoutAFile) {
  testing::TempDir t;
  const fs::path catalog = t / "catalog.sqlite";
  {
    auto db = testing::open_catalog(catalog, t / "backups");
    ASSERT_TRUE(db.ok()) << db.error();
    // Opening has already added the columns, so the rows can be inserted in the states under test:
    // 1 is marked 'user' without a path, 2 has a path, 3 is automatic. Row 2 keeps its cover
    // although no such file is made here, since the migration looks at the column and not at the
    // disk. The trigger bears one of the names the migration drops.
    testing::exec_ok(*db,
                     "INSERT INTO people(id,created_at,updated_at,representative_source,user_cover_path) VALUES"
                     "(1,'t','t','user',NULL),(2,'t','t','user','/x/custom/2-1.jpg'),(3,'t','t','automatic',NULL);"
                     "CREATE TRIGGER person_cover_face_deleted AFTER DELETE ON faces BEGIN SELECT 1; END;");
  }
  // The first pass repairs, the second shows that another opening changes nothing more.
  for (int opening = 0; opening < 2; ++opening) {
    auto db = testing::open_catalog(catalog, t / "backups");
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(testing::rows(*db, "SELECT id,representative_source,COALESCE(user_cover_path,'-') FROM people"),
              (std::vector<std::vector<std::string>>{
                  {"1", "automatic", "-"}, {"2", "user", "/x/custom/2-1.jpg"}, {"3", "automatic", "-"}}));
    EXPECT_EQ(testing::scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'person_cover%'"),
              "0");
  }
}

}  // namespace
}  // namespace kavro::covers
