/*
 * These tests point a library folder at a new root through the preview and apply commands, then
 * check the report, the error text and the catalog rows. Each starts from three real files and
 * three photo rows under an old root, and most copy that tree to "moved" and damage the copy or
 * the rows before they ask. A preview reports counts and conflicts, and an apply rewrites the
 * stored paths or refuses and leaves them alone. The last two tests replace the environment with a
 * fake one on a manual clock, so that a hung path can reach its deadline without real waiting.
 */
#include "library/relink.h"

#include <gtest/gtest.h>

#include <future>

#include "scan/discovery.h"
#include "support/catalog_fixture.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace kavro::library {
namespace {

namespace fs = std::filesystem;
using testing::rows;
using testing::scalar;
using testing::write_file;
using Rows = std::vector<std::vector<std::string>>;

class Relink : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    old_ = dir("old");
    for (const char* rel : {"a.jpg", "sub/b.jpg", "sub/c.png"}) write_file(old_ / rel, std::string("photo ") + rel);
    auto r = call("set_library_folder", {{"folder", old_.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    id_ = r->at("folders")[0].at("id").get<int64_t>();
    // a has a stored relative path, the others are placed by their full path.
    add_photo(old_ / "a.jpg", "a.jpg");
    // The order of these inserts matters: the photos get ids 1, 2 and 3, and the tests name those
    // ids directly in their SQL and expected rows.
    add_photo(old_ / "sub/b.jpg", std::nullopt);
    add_photo(old_ / "sub/c.png", std::nullopt);
  }

  // The folder is created first because canonical fails on a path that does not exist. The
  // canonical form lets expected strings equal the stored ones even when the temporary directory
  // is reached through a link.
  fs::path dir(const std::string& rel) {
    fs::create_directories(temp_ / rel);
    return fs::canonical(temp_ / rel);
  }
  void sql(const std::string& s) {
    auto lock = state().lock_catalog();
    auto r = lock.db().exec(s);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  Rows all(const std::string& q) {
    auto lock = state().lock_catalog();
    return rows(lock.db(), q);
  }
  // A photo row with the file facts as the scan stores them.
  void add_photo(const fs::path& p, std::optional<std::string> rel, bool facts = true) {
    auto m = scan::photo_metadata(p, state().thumbnails_dir, id_);
    auto lock = state().lock_catalog();
    auto st = lock->prepare(
        "INSERT INTO photos(folder_id,path,source_relative_path,file_name,size_bytes,modified_at,status,"
        "created_at,updated_at) VALUES(?1,?2,?3,'x',?4,?5,'complete','t','t')");
    ASSERT_TRUE(st.ok());
    st->bind(1, id_).bind(2, p.string()).bind(3, rel);
    if (facts && m.ok()) st->bind(4, m->size_bytes).bind(5, m->modified_at);
    ASSERT_TRUE(st->run().ok());
  }
  // Copies the old tree with its modification times.
  fs::path copy_tree(const std::string& name) {
    fs::path to = dir(name);
    for (auto& e : fs::recursive_directory_iterator(old_)) {
      fs::path target = to / fs::relative(e.path(), old_);
      if (e.is_directory()) {
        // The iterator yields a directory before its contents, so the parent of each copied file
        // already exists under the new root.
        fs::create_directories(target);
      } else {
        fs::copy_file(e.path(), target);
        // copy_file does not carry the modification time over. The relink compares it with the
        // stored one, so without this line each copied photo would count as changed.
        fs::last_write_time(target, fs::last_write_time(e.path()));
      }
    }
    return to;
  }
  Result<core::Json> preview(const fs::path& p) {
    return call("preview_relink_source", {{"folderId", id_}, {"newPath", p.string()}});
  }
  Result<core::Json> apply(const fs::path& p) {
    return call("apply_relink_source", {{"folderId", id_}, {"newPath", p.string()}});
  }

  fs::path old_;
  int64_t id_ = 0;
};

TEST_F(Relink, AMovedSourceKeepsItsPhotoIdsAndEverythingOnThem) {
  fs::path moved = copy_tree("moved");
  sql("INSERT INTO faces(photo_id,box_x,box_y,box_width,box_height,created_at) VALUES(2,0,0,1,1,'t')");
  // Two sidecars, one under the old root and one outside it, show which paths the relink rewrites:
  // the first moves to the new root, the second stays as it is. No b.xmp is ever written, so the
  // rewrite does not depend on the sidecar being there.
  sql("UPDATE photos SET sidecar_path='" + old_.string() + "/sub/b.xmp' WHERE id=2");
  sql("UPDATE photos SET sidecar_path='/elsewhere/c.xmp' WHERE id=3");
  sql("INSERT INTO scan_issues(folder_id,path,stage,reason) VALUES(" + std::to_string(id_) + ",'x','Discovery','r')");
  // A probe time is set so that the end of the test can see the apply clear it; the old root's
  // probe says nothing about the new one.
  state().source_probes->probes[id_].last_probe = std::chrono::steady_clock::now();
  // Read after the SQL edits and before the preview. The later check for exactly one more
  // therefore also shows that the preview leaves the revision alone.
  std::string revision = all("SELECT value FROM settings WHERE key='catalog_revision'")[0][0];

  auto p = preview(moved);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->dump(), core::Json({{"oldPath", old_.string()},
                                  {"newPath", moved.string()},
                                  {"matched", 3},
                                  {"missing", 0},
                                  {"changed", 0},
                                  {"unverified", 0},
                                  {"conflicting", 0},
                                  {"conflicts", core::Json::array()},
                                  {"ready", true}})
                           .dump());

  auto r = apply(moved);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("folders")[0].at("path"), moved.string());
  EXPECT_EQ(r->at("folders")[0].at("availability"), "available");
  // Rows 2 and 3 began without a relative path and now have one, worked out from their full path
  // and the old root. Row 2's "/old/sub/b.jpg", for example, gives "sub/b.jpg".
  EXPECT_EQ(all("SELECT id,path,source_relative_path,sidecar_path FROM photos ORDER BY id"),
            (Rows{{"1", (moved / "a.jpg").string(), "a.jpg", "NULL"},
                  {"2", (moved / "sub/b.jpg").string(), "sub/b.jpg", (moved / "sub/b.xmp").string()},
                  {"3", (moved / "sub/c.png").string(), "sub/c.png", "/elsewhere/c.xmp"}}));
  EXPECT_EQ(all("SELECT photo_id FROM faces"), (Rows{{"2"}}));
  EXPECT_EQ(all("SELECT COUNT(*) FROM scan_issues"), (Rows{{"0"}}));
  EXPECT_EQ(std::stoll(all("SELECT value FROM settings WHERE key='catalog_revision'")[0][0]), std::stoll(revision) + 1);
  EXPECT_FALSE(state().source_probes->probes[id_].last_probe);
  EXPECT_FALSE(state().busy->load());
}

// An identical root is not counted as an overlap, although a folder inside the old root is
// refused.
TEST_F(Relink, ItsOwnPathIsAllowed) {
  auto p = preview(old_);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_TRUE(p->at("ready").get<bool>());
  EXPECT_EQ(p->at("matched"), 3);
  EXPECT_TRUE(apply(old_).ok());
}

TEST_F(Relink, RootsThatOverlapOrCollideAreRefused) {
  fs::path other = dir("other");
  ASSERT_TRUE(call("set_library_folder", {{"folder", other.string()}}).ok());
  // Both commands must refuse each root with the same sentence. temp_ holds the old root as well
  // as "other", yet the answer speaks of a folder in the library, so the check against other
  // sources is reported before the overlap with the old one.
  struct Case {
    fs::path root;
    std::string message;
  } cases[] = {
      {old_ / "sub", "Choose a separate source root; the new path overlaps the old source"},
      {temp_.path(), "That folder already contains a folder in this library. Remove the nested folder first, or keep "
                     "using the existing one."},
      {dir("holder"), ""},
      {dir("other/inside"), "That folder is already in this library"},
      {temp_.path() / "absent", "Choose an available folder on this computer"},
      {"   ", "A photo folder is required"},
  };
  // A folder holding the old root (and nothing else of the library) overlaps too.
  fs::rename(old_, temp_.path() / "holder" / "old");
  // The old root's stored path now leads through a link into "holder". By their text the two are
  // siblings, so the overlap shows only once the real path of the old root is looked up.
  fs::create_symlink(temp_.path() / "holder" / "old", old_);
  cases[2].message = "Choose a separate source root; the new path overlaps the old source";
  for (const auto& c : cases) {
    auto p = preview(c.root);
    ASSERT_FALSE(p.ok()) << c.root;
    EXPECT_EQ(p.error(), c.message) << c.root;
    auto a = apply(c.root);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.message);
  }
  EXPECT_EQ(all("SELECT path FROM folders WHERE id=" + std::to_string(id_)), (Rows{{old_.string()}}));
}

TEST_F(Relink, ChangedMissingAndMisplacedPhotosBlockTheApply) {
  fs::path moved = copy_tree("moved");
  // a: same size, new time; sub/b: gone; sub/c: a folder now.
  fs::last_write_time(moved / "a.jpg", fs::last_write_time(moved / "a.jpg") + std::chrono::seconds(5));
  fs::remove(moved / "sub/b.jpg");
  fs::remove(moved / "sub/c.png");
  fs::create_directory(moved / "sub/c.png");
  auto p = preview(moved);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->at("changed"), 1);
  // The folder standing where c.png was counts as missing along with the deleted b.jpg, though its
  // conflict line has different words.
  EXPECT_EQ(p->at("missing"), 2);
  EXPECT_EQ(p->at("conflicts"), core::Json::array({"Changed file: a.jpg", "sub/b.jpg: No such file or directory",
                                                  "Not a file: sub/c.png"}));
  EXPECT_FALSE(p->at("ready").get<bool>());
  auto a = apply(moved);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(),
            "Some photos are missing, changed, or ambiguous. Review the preview and choose a matching source before "
            "relinking.");
  // One unusable photo is enough to refuse the whole apply, and the busy flag must be down again
  // after the refusal.
  EXPECT_EQ(all("SELECT path FROM photos WHERE id=1"), (Rows{{(old_ / "a.jpg").string()}}));
  EXPECT_FALSE(state().busy->load());
}

TEST_F(Relink, UnverifiedDuplicateLinkedAndInvalidPhotos) {
  fs::path moved = copy_tree("moved");
  fs::path real = dir("real-linked");
  write_file(real / "d.jpg", "d");
  fs::create_symlink(real, moved / "linked");
  sql("UPDATE photos SET size_bytes=NULL, modified_at=NULL WHERE id=1");  // unverified, does not block
  add_photo(old_ / "again-a.jpg", "a.jpg", false);                        // 4: a second photo on a.jpg
  add_photo(old_ / "linked/d.jpg", "linked/d.jpg");                       // 5: behind a link at the new root
  add_photo("/nowhere/e.jpg", std::nullopt);                              // 6: not under the old root
  add_photo(old_ / "f.jpg", "../f.jpg");                                  // 7: climbs out
  auto p = preview(moved);
  ASSERT_TRUE(p.ok()) << p.error();
  // Each of the seven rows is counted once: row 1 is unverified, rows 2 and 3 match, and rows 4 to
  // 7 conflict. Row 4 has no facts either but counts only as a conflict, and the duplicate is
  // charged to it rather than to row 1, which claimed a.jpg first. The invalid rows are listed by
  // their stored full path.
  EXPECT_EQ(p->at("unverified"), 1);
  EXPECT_EQ(p->at("matched"), 2);
  EXPECT_EQ(p->at("conflicting"), 4);
  EXPECT_EQ(p->at("conflicts"), core::Json::array({"Duplicate destination: " + (moved / "a.jpg").string(),
                                                  "Linked destination is not scanned: linked/d.jpg",
                                                  "Invalid relative path: /nowhere/e.jpg",
                                                  "Invalid relative path: " + (old_ / "f.jpg").string()}));
  EXPECT_FALSE(p->at("ready").get<bool>());

  // This leaves the unverified row beside the two matches, which shows that the four conflicts
  // were what held the relink back.
  sql("DELETE FROM photos WHERE id > 3");
  p = preview(moved);
  EXPECT_TRUE(p->at("ready").get<bool>());
}

TEST_F(Relink, TheProblemListIsCappedAtTwelve) {
  fs::path moved = copy_tree("moved");
  for (int i = 0; i < 30; ++i) add_photo(old_ / ("gone" + std::to_string(i) + ".jpg"), std::nullopt);
  auto p = preview(moved);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->at("missing"), 30);
  ASSERT_EQ(p->at("conflicts").size(), 12u);
  // The count runs on past the cap, and the list keeps the first twelve in row order. Sorting by
  // text would put gone10 to gone19 right after gone1 and end the list at gone19 instead of
  // gone11.
  EXPECT_EQ(p->at("conflicts")[0], "gone0.jpg: No such file or directory");
  EXPECT_EQ(p->at("conflicts")[11], "gone11.jpg: No such file or directory");
}

TEST_F(Relink, ASourceThatWentOrChangedMeanwhile) {
  fs::path moved = copy_tree("moved");
  ASSERT_TRUE(call("remove_library_folder", {{"folderId", id_}}).ok());
  for (auto r : {preview(moved), apply(moved)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "That source is no longer in the library");
  }
  // The source is already gone at this point, yet the answer is about the running job, so the busy
  // check comes before the source is looked up.
  state().busy->store(true);
  auto busy = apply(moved);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "Wait for the current scan, face index, or export to finish");
  state().busy->store(false);
}

TEST_F(Relink, ADestinationOfAnotherSourceIsRefusedWhole) {
  fs::path moved = copy_tree("moved");
  fs::path other = dir("other");
  auto r = call("set_library_folder", {{"folder", other.string()}});
  ASSERT_TRUE(r.ok());
  int64_t other_id = r->at("folders")[1].at("id").get<int64_t>();
  // A stale row of the other source claims one destination.
  sql("INSERT INTO photos(folder_id,path,file_name,status,created_at,updated_at) VALUES(" + std::to_string(other_id) +
      ",'" + (moved / "sub/c.png").string() + "','x','complete','t','t')");
  auto a = apply(moved);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Destination already belongs to another source: " + (moved / "sub/c.png").string());
  EXPECT_EQ(all("SELECT path FROM photos WHERE id=1"), (Rows{{(old_ / "a.jpg").string()}}));
  EXPECT_EQ(all("SELECT path FROM folders WHERE id=" + std::to_string(id_)), (Rows{{old_.string()}}));
}

// The usual relink: the old root is a share that stopped answering. Its real
// path is looked up only until the deadline, and the relink goes on.
TEST_F(Relink, AHungOldRootHoldsThePreviewOnlyUntilTheDeadline) {
  fs::path moved = copy_tree("moved");
  auto env = std::make_shared<testing::FakeEnv>();
  env->use_manual_clock();
  app().manage<util::env::Env>(env);
  env->hang_path(old_);

  // The preview blocks on the hung path, so it runs on its own thread while this one moves the
  // clock.
  auto p = std::async(std::launch::async, [&] { return preview(moved); });
  // The clock may move only once the look is hanging. Moved earlier, the seconds would pass before
  // the deadline was set and would not count towards it.
  ASSERT_TRUE(env->wait_hanging_on(old_));
  env->advance(std::chrono::seconds(7));
  ASSERT_TRUE(env->wait_deadlines_ahead());
  // A wait of zero only asks for the state: after 7 of the 8 seconds the preview must still be
  // running. The next second brings it to the deadline.
  EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  env->advance(std::chrono::seconds(1));
  ASSERT_EQ(p.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = p.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("matched"), 3);
  EXPECT_EQ(r->at("ready"), true);
  env->release();
}

// Each look under the new root must answer within the deadline, counted from
// the walk's latest step: a slow photo that answers in time does not end the
// walk, one that never answers ends it with the sentence, and the apply
// leaves every stored path and the busy flag as they were.
TEST_F(Relink, EveryLookUnderTheNewRootMustAnswerInTime) {
  fs::path moved = copy_tree("moved");
  auto env = std::make_shared<testing::FakeEnv>();
  env->use_manual_clock();
  app().manage<util::env::Env>(env);
  env->hang_path(moved / "a.jpg");
  env->hang_path(moved / "sub/b.jpg");

  auto p = std::async(std::launch::async, [&] { return preview(moved); });
  ASSERT_TRUE(env->wait_hanging_on(moved / "a.jpg"));
  env->advance(std::chrono::seconds(7));
  env->release_path(moved / "a.jpg");
  // The look at b.jpg begins only after a.jpg has answered at second 7, so its own deadline falls
  // at second 15.
  ASSERT_TRUE(env->wait_hanging_on(moved / "sub/b.jpg"));
  env->advance(std::chrono::seconds(7));
  ASSERT_TRUE(env->wait_deadlines_ahead());
  // The clock stands at 14 seconds, well past 8 from the start of the walk, and the preview still
  // runs. A single deadline for the whole walk would have ended it at second 8.
  EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  env->advance(std::chrono::seconds(1));
  ASSERT_EQ(p.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = p.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not read the new source root: it did not answer within 8 seconds");

  // The preview's look is still stuck there; the apply's joins it.
  auto a = std::async(std::launch::async, [&] { return apply(moved); });
  // The count of 2 waits for the apply's look as well as the preview's. Waiting for one would
  // succeed at once on the old look, and the clock could move before the apply had its deadline.
  ASSERT_TRUE(env->wait_hanging_on(moved / "sub/b.jpg", 2));
  env->advance(std::chrono::seconds(8));
  ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto applied = a.get();
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "Could not read the new source root: it did not answer within 8 seconds");
  EXPECT_FALSE(state().busy->load());
  EXPECT_EQ(all("SELECT path FROM folders WHERE id=" + std::to_string(id_)), (Rows{{old_.string()}}));

  env->release();
  // Once the path answers, the same apply goes through, so the timed-out attempt left nothing
  // behind that bars a retry.
  auto ok = apply(moved);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->at("folders")[0].at("path"), moved.string());
}

}  // namespace
}  // namespace kavro::library
