/*
 * Feeds hand-made event lists to the scan receiver and checks what it leaves in the catalog, in
 * the emitted events and on disk; the ScanNotes tests check the closing sentences and the number
 * format without a catalog. A list goes into a channel that is closed before the receiver starts,
 * and the receiver then runs on the test's own thread, so events arrive in exactly the written
 * order. Each such run is one whole scan with its own report, while the catalog lives on through a
 * test, so a second run meets the rows of the first. The query helpers hold the catalog lock for
 * one statement only, because the receiver takes the same lock itself.
 */
#include "scan/receiver.h"

#include <gtest/gtest.h>

#include "metadata/sidecars.h"
#include "support/catalog_fixture.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace kavro::scan {
namespace {

namespace fs = std::filesystem;
using testing::rows;
using testing::scalar;
using testing::write_file;
using namespace std::chrono_literals;

// A clock that moves on by `step` every time it is read.
class TickingEnv : public util::env::Env {
 public:
  explicit TickingEnv(Clock::duration step) : step_(step) {}
  // The count rises before it is multiplied, so the first read gives one step after the clock's
  // epoch and the n-th gives n steps. Time depends only on how often the receiver asks, not on how
  // fast the test runs.
  Clock::time_point now() override { return Clock::time_point(step_ * ++reads_); }

 private:
  Clock::duration step_;
  int64_t reads_ = 0;
};

// Gives the tests a catalog that knows one source, folder 1 at lib_, and a way to run one scan
// over a list of events. Tests that need more sources, photos or people insert them with sql()
// before they call receive().
class Receiver : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Batch sizes such as 48, 96 and 100 hold only if the 250 ms rule stays quiet, so the default
    // clock must not follow real time.
    env_.use_manual_clock();
    lib_ = temp_.path() / "lib";
    sql("INSERT INTO folders(id,path,created_at) VALUES(1,'" + lib_.string() + "','2026-01-01T00:00:00+00:00')");
    // Must name the same id and path as the folders row above. Relative paths are measured from
    // this root: lib/sub/a.jpg is expected to be stored as sub/a.jpg.
    roots_ = {{1, lib_.string()}};
  }

  // ASSERT_TRUE leaves only this helper, not the calling test: a failed statement marks the test
  // as failed, but its remaining lines still run. The statement is printed with the error because
  // most are pieced together from strings.
  void sql(const std::string& s) {
    auto lock = state().lock_catalog();
    auto r = lock.db().exec(s);
    ASSERT_TRUE(r.ok()) << r.error() << "\n" << s;
  }
  // Returns a single value as text, with SQL NULL shown as the word NULL. The lock ends with the
  // function, so a call may stand directly before or after receive().
  std::string one(const std::string& q) {
    auto lock = state().lock_catalog();
    return scalar(lock.db(), q);
  }
  std::vector<std::vector<std::string>> all(const std::string& q) {
    auto lock = state().lock_catalog();
    return rows(lock.db(), q);
  }
  // The tests compare this with a value read shortly before the events go in, so only the
  // difference counts, not where the counter starts.
  int64_t revision() { return std::stoll(one("SELECT value FROM settings WHERE key='catalog_revision'")); }

  // Builds the facts of a photo below lib_ without creating a file. The preview name uses only the
  // first character of rel, so p0.jpg and p99.jpg share one preview path; a test that needs
  // distinct previews must use distinct first letters.
  PhotoMetadata meta(const std::string& rel, int64_t size = 10) {
    PhotoMetadata m;
    m.path = lib_ / rel;
    m.file_name = m.path.filename().string();
    m.preview_path = state().thumbnails_dir / (rel.substr(0, 1) + "000000000000000.jpg");
    m.modified_at = "2026-02-03T04:05:06+00:00";
    m.folder_id = 1;
    m.size_bytes = size;
    return m;
  }
  static ScanEvent complete(PhotoMetadata m) { return event::Photo{outcome::Complete{std::move(m)}}; }

  // Runs one complete scan and returns its result. The stop flag is fixed before the first event,
  // so cancel=true means that the stop was asked from the very start. Without a clock argument the
  // fixture's env_ is used.
  Result<ScanReport> receive(std::vector<ScanEvent> evs, bool cancel = false, util::env::Env* env = nullptr) {
    // Nothing reads the channel until all events are sent, so it needs room for the whole list;
    // with less, a send could wait for a reader that never comes. The extra place keeps the
    // capacity above zero for an empty list.
    util::Channel<ScanEvent> ch(evs.size() + 1);
    for (auto& e : evs) ch.send(std::move(e));
    // The receiver ends only once the channel is closed and drained. Since it runs on this same
    // thread, closing must come first.
    ch.close();
    std::atomic<bool> stop{cancel};
    return receive_scan_events(ch, roots_, *state().catalog_connection, app(), stop, env ? *env : env_);
  }

  // The progress events' `completed` values, in order.
  std::vector<int64_t> progress_completed() {
    std::vector<int64_t> out;
    for (const auto& e : events().named("scan-progress")) out.push_back(e.payload.at("completed").get<int64_t>());
    return out;
  }

  fs::path lib_;
  std::map<int64_t, std::string> roots_;
  testing::FakeEnv env_;
};

// Finding a photo does not count towards a batch; only outcomes do. The 100 PhotoFound events
// therefore cause no write, and the progress list starts at 48.
TEST_F(Receiver, WritesFullBatchesOf48WithOneRevisionEach) {
  int64_t before = revision();
  std::vector<ScanEvent> evs;
  for (int i = 0; i < 100; ++i) evs.push_back(event::PhotoFound{});
  for (int i = 0; i < 100; ++i) evs.push_back(complete(meta("p" + std::to_string(i) + ".jpg")));
  auto r = receive(std::move(evs));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->photos_found, 100);
  EXPECT_EQ(one("SELECT COUNT(*) FROM photos WHERE status='complete'"), "100");
  // 100 outcomes make batches of 48, 48 and 4, the last one written when the channel is drained.
  // The revision rises once per batch, however many rows the batch holds.
  EXPECT_EQ(revision(), before + 3);
  EXPECT_EQ(progress_completed(), (std::vector<int64_t>{48, 96, 100}));
  auto st = all("SELECT total,completed,failed,stage,total_known,current_file FROM scan_state");
  // No DiscoveryFinished was sent, so the stage stays "discovering" and the total counts as not
  // yet known, although 100 of 100 are done. The current file is the last photo of the last batch.
  EXPECT_EQ(st[0], (std::vector<std::string>{"100", "100", "0", "discovering", "0", (lib_ / "p99.jpg").string()}));
}

TEST_F(Receiver, WritesWhatWaited250ms) {
  // Each read of the clock moves it 100 ms: a batch goes out on every third event.
  TickingEnv ticking(100ms);
  int64_t before = revision();
  std::vector<ScanEvent> evs;
  for (int i = 0; i < 9; ++i) evs.push_back(complete(meta("p" + std::to_string(i) + ".jpg")));
  auto r = receive(std::move(evs), false, &ticking);
  ASSERT_TRUE(r.ok()) << r.error();
  // Two steps make 200 ms, still under the limit; three make 300 ms, so outcomes 3, 6 and 9 each
  // trigger a write. The closing write then finds an empty batch but still announces progress,
  // which gives the second 9.
  EXPECT_EQ(progress_completed(), (std::vector<int64_t>{3, 6, 9, 9}));
  EXPECT_EQ(revision(), before + 3);  // the last write had nothing to store
}

// An unchanged photo counts as completed, so progress reaches the total, but it brings no row and
// must not raise the revision.
TEST_F(Receiver, UnchangedPhotosWriteNothingButProgress) {
  int64_t before = revision();
  std::vector<ScanEvent> evs;
  for (int i = 0; i < 10; ++i) evs.push_back(event::PhotoFound{});
  for (int i = 0; i < 10; ++i) evs.push_back(event::Photo{outcome::Unchanged{}});
  evs.push_back(event::DiscoveryFinished{10, 0, 0});
  auto r = receive(std::move(evs));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(one("SELECT COUNT(*) FROM photos"), "0");
  EXPECT_EQ(revision(), before);
  auto st = all("SELECT total,completed,stage,total_known,current_file FROM scan_state");
  // DiscoveryFinished moves the stage to "processing" and marks the total as known. The current
  // file stays NULL because an Unchanged outcome carries no path.
  EXPECT_EQ(st[0], (std::vector<std::string>{"10", "10", "processing", "1", "NULL"}));
}

TEST_F(Receiver, FailedAndCompleteRowsFollowTheConflictRules) {
  // First a complete photo, then the same path failing without file facts,
  // then failing with facts, then complete again.
  PhotoMetadata m = meta("sub/a.jpg", 10);
  // Each receive() in this test is a separate scan that meets the same row, since the path decides
  // which photo is meant.
  ASSERT_TRUE(receive({complete(m)}).ok());
  auto first = all("SELECT source_relative_path,status,thumbnail_version,created_at FROM photos");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0], "sub/a.jpg");
  EXPECT_EQ(first[0][1], "complete");
  EXPECT_EQ(first[0][2], "preview-1024-lanczos-jpeg85-v2");
  // Kept to prove that later scans update this row in place: a row deleted and inserted again
  // would get a new creation time.
  const std::string created = first[0][3];

  // Without file facts there is nothing to replace the stored ones, so only the status and reason
  // change; size, time and preview stay from the complete photo.
  outcome::Failed bare{m.path.string(), "a.jpg", "Could not read file metadata: gone", std::nullopt, 1};
  ASSERT_TRUE(receive({event::Photo{bare}}).ok());
  EXPECT_EQ(all("SELECT status,failure_reason,size_bytes,modified_at,thumbnail_path,thumbnail_version,created_at "
                "FROM photos")[0],
            (std::vector<std::string>{"failed", "Could not read file metadata: gone", "10", "2026-02-03T04:05:06+00:00",
                                      m.preview_path.string(), "preview-1024-lanczos-jpeg85-v2", created}));

  PhotoMetadata changed = m;
  changed.size_bytes = 77;
  // Facts are merged field by field: the new size 77 replaces 10, while the missing time leaves
  // the stored one standing.
  changed.modified_at = std::nullopt;
  outcome::Failed with_facts{m.path.string(), "a.jpg", "Could not decode image: bad", changed, 1};
  ASSERT_TRUE(receive({event::Photo{with_facts}}).ok());
  EXPECT_EQ(all("SELECT status,failure_reason,size_bytes,modified_at FROM photos")[0],
            (std::vector<std::string>{"failed", "Could not decode image: bad", "77", "2026-02-03T04:05:06+00:00"}));

  // A success after failures must clear the old reason and bring the size back from 77 to 10,
  // still without touching the creation time.
  ASSERT_TRUE(receive({complete(m)}).ok());
  EXPECT_EQ(all("SELECT status,failure_reason,size_bytes,created_at FROM photos")[0],
            (std::vector<std::string>{"complete", "NULL", "10", created}));

  // A photo outside its source's path gets no relative path.
  PhotoMetadata outside = meta("x.jpg");
  outside.path = "/elsewhere/x.jpg";
  ASSERT_TRUE(receive({complete(outside)}).ok());
  EXPECT_EQ(one("SELECT source_relative_path FROM photos WHERE path='/elsewhere/x.jpg'"), "NULL");
  // The counters belong to one scan. The two failures above came from earlier runs, and the last
  // run held only one complete photo.
  EXPECT_EQ(one("SELECT failed FROM scan_state"), "0");
}

// Folder 2 exists in the table but not in roots_; its status and issue are stored by id all the
// same.
TEST_F(Receiver, SourceStatusAndIssuesAreStored) {
  sql("INSERT INTO folders(id,path,created_at) VALUES(2,'/media/anna/CARD','t')");
  auto r = receive({event::FolderStatus{1, library::Availability::Available},
                    event::FolderStatus{2, library::Availability::Disconnected},
                    event::Issue{2, "/media/anna/CARD", "Source access", "Its drive or network share is not connected"},
                    event::Issue{1, (lib_ / "x").string(), "Discovery", "first"},
                    event::Issue{1, (lib_ / "x").string(), "Discovery", "second"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(all("SELECT id,availability FROM folders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "available"}, {"2", "disconnected"}}));
  // Each status event announces the list of sources again. Entry 1 of the second list is folder 2,
  // already with its new state, so the row is written before the event goes out.
  auto lists = events().named("library-folders");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].payload[1].at("availability"), "disconnected");
  EXPECT_EQ(r->available, 1);
  ASSERT_EQ(r->unavailable.size(), 1u);
  // The report names a source by the last part of its path, here CARD from /media/anna/CARD.
  EXPECT_EQ(r->unavailable[0].first, "CARD");
  EXPECT_EQ(r->unreadable, 2);
  // Two issues for the same folder and path leave one row, and the later reason wins: "second"
  // replaces "first".
  EXPECT_EQ(all("SELECT folder_id,stage,reason FROM scan_issues ORDER BY folder_id"),
            (std::vector<std::vector<std::string>>{{"1", "Discovery", "second"},
                                                   {"2", "Source access", "Its drive or network share is not connected"}}));
}

TEST_F(Receiver, PruningRemovesVanishedPhotosWithTheirUnnamedPeopleAndFiles) {
  fs::path thumbs = state().thumbnails_dir, faces = temp_.path() / "faces", custom = temp_.path() / "custom";
  // No ids are given, so the photos get 1 to 4 in this order; the face rows below refer to a, b
  // and c by those numbers.
  for (const char* p : {"a", "b", "c", "d"}) {
    std::string path = (lib_ / (std::string(p) == "d" ? "locked/d.jpg" : std::string(p) + ".jpg")).string();
    std::string thumb = (thumbs / (std::string(p) + "000000000000000.jpg")).string();
    write_file(thumb, "jpeg");
    sql("INSERT INTO photos(folder_id,path,file_name,status,thumbnail_path,created_at,updated_at) VALUES(1,'" + path +
        "','x','complete','" + thumb + "','t','t')");
  }
  // Ann's only face is on b; Bo has faces on b and c; Cy has none; person 4,
  // unnamed, has its only face on b and a chosen cover; person 5, unnamed, a
  // face on c and an ignored one on b; Di's only face left is ignored.
  sql("INSERT INTO people(id,name,created_at,updated_at,representative_face_id,user_cover_path) VALUES"
      "(1,'Ann','t','t',1,'" + (custom / "1-1.jpg").string() + "'),(2,'Bo','t','t',2,NULL),(3,'Cy','t','t',NULL,NULL),"
      "(4,NULL,'t','t',5,'" + (custom / "4-1.jpg").string() + "'),(5,NULL,'t','t',6,NULL),(6,'Di','t','t',8,NULL)");
  // The fields are face, photo, person, confidence and ignored. When photo 2 (b) goes, faces 1, 2,
  // 5, 7 and 8 go with it. Bo's cover face was 2, so it must move to one of his faces on c: face 4
  // with 0.7 beats face 3 with 0.5. Di keeps only face 9, and an ignored face cannot represent a
  // person, so hers becomes NULL.
  for (auto [id, photo, person, conf, ignored] : std::vector<std::tuple<int, int, int, double, int>>{
           {1, 2, 1, 0.9, 0}, {2, 2, 2, 0.99, 0}, {3, 3, 2, 0.5, 0}, {4, 3, 2, 0.7, 0},
           {5, 2, 4, 0.8, 0}, {6, 3, 5, 0.6, 0}, {7, 2, 5, 0.9, 1}, {8, 2, 6, 0.9, 0}, {9, 1, 6, 0.9, 1}}) {
    std::string crop = (faces / (std::to_string(id) + "-1-0.jpg")).string();
    write_file(crop, "crop");
    sql("INSERT INTO faces(id,photo_id,box_x,box_y,box_width,box_height,person_id,confidence,ignored,thumbnail_path,"
        "created_at) VALUES(" + std::to_string(id) + "," + std::to_string(photo) + ",0,0,1,1," +
        std::to_string(person) + "," + std::to_string(conf) + "," + std::to_string(ignored) + ",'" + crop + "','t')");
  }
  sql("INSERT INTO dismissed_merge_suggestions(left_id,right_id,created_at) VALUES(1,2,'t')");
  write_file(custom / "1-1.jpg", "cover");
  write_file(custom / "4-1.jpg", "cover");
  int64_t before = revision();

  // The walk could not read the folder "locked" and found a and c. Both b and d are missing from
  // the found paths, but d lies under the unread folder, so its absence proves nothing and only b
  // may be pruned.
  event::FolderFinished done{1, {lib_ / "locked"}, {(lib_ / "a.jpg").string(), (lib_ / "c.jpg").string()}, {}};
  auto r = receive({done});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->removed, 1);
  EXPECT_EQ(all("SELECT file_name, path FROM photos ORDER BY id").size(), 3u);  // a, c, and d under the locked folder
  EXPECT_EQ(one("SELECT COUNT(*) FROM photos WHERE path LIKE '%b.jpg'"), "0");
  // Named people stay, with their names and covers, faces or not; the
  // unnamed person without a face goes.
  EXPECT_EQ(all("SELECT id,quote(name),quote(representative_face_id),quote(user_cover_path) FROM people ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "'Ann'", "NULL", "'" + (custom / "1-1.jpg").string() + "'"},
                                                   {"2", "'Bo'", "4", "NULL"},
                                                   {"3", "'Cy'", "NULL", "NULL"},
                                                   {"5", "NULL", "6", "NULL"},
                                                   {"6", "'Di'", "NULL", "NULL"}}));
  // Both people of the dismissed pair are still there, Ann even without a face, so the user's
  // decision must survive.
  EXPECT_EQ(one("SELECT left_id || ',' || right_id FROM dismissed_merge_suggestions"), "1,2");
  // The whole pruning of a source, with its faces, people and covers, counts as a single change.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_FALSE(fs::exists(thumbs / "b000000000000000.jpg"));
  EXPECT_FALSE(fs::exists(faces / "1-1-0.jpg"));
  EXPECT_FALSE(fs::exists(faces / "2-1-0.jpg"));
  EXPECT_FALSE(fs::exists(faces / "5-1-0.jpg"));
  // A chosen cover follows its person, not the faces: Ann is named and stays, so hers stays too,
  // while person 4 and the cover 4-1.jpg go together.
  EXPECT_TRUE(fs::exists(custom / "1-1.jpg"));
  EXPECT_FALSE(fs::exists(custom / "4-1.jpg"));
  EXPECT_TRUE(fs::exists(thumbs / "a000000000000000.jpg"));
  EXPECT_TRUE(fs::exists(faces / "3-1-0.jpg"));

  // The same source read whole later, with d gone too: d goes.
  event::FolderFinished later{1, {}, {(lib_ / "a.jpg").string(), (lib_ / "c.jpg").string()}, {}};
  auto again = receive({later});
  ASSERT_TRUE(again.ok());
  // The removal count starts anew with each scan: this is d alone, not b and d.
  EXPECT_EQ(again->removed, 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM photos"), "2");
}

TEST_F(Receiver, PhotosFoundByIdOrByPathAreKept) {
  for (int i = 1; i <= 6; ++i)
    sql("INSERT INTO photos(id,folder_id,path,file_name,status,created_at,updated_at) VALUES(" + std::to_string(i) +
        ",1,'" + (lib_ / ("p" + std::to_string(i) + ".jpg")).string() + "','x','complete','t','t')");
  // 1, 4 and 6 found in the catalog, 5 found as a new path; 2 and 3 are gone.
  event::FolderFinished done{1, {}, {(lib_ / "p5.jpg").string()}, {}, {1, 4, 6, 99}};
  // A photo stays if either its id or its path is listed, so 1, 4, 5 and 6 remain. Id 99 belongs
  // to no row and has no effect.
  auto r = receive({done});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->removed, 2);
  EXPECT_EQ(all("SELECT id FROM photos ORDER BY id"), (std::vector<std::vector<std::string>>{{"1"}, {"4"}, {"5"}, {"6"}}));
  EXPECT_TRUE(r->emptied.empty());
}

TEST_F(Receiver, ASourceThatYieldsNoPhotoKeepsItsPhotos) {
  for (int i = 0; i < 10; ++i)
    sql("INSERT INTO photos(folder_id,path,file_name,status,created_at,updated_at) VALUES(1,'" +
        (lib_ / ("p" + std::to_string(i) + ".jpg")).string() + "','x','complete','t','t')");
  int64_t before = revision();
  // Neither a path nor an id was found, though no folder was unreadable. An unmounted share can
  // look just like this, so the source is reported instead of losing all ten photos.
  auto r = receive({event::FolderFinished{1, {}, {}, {}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(one("SELECT COUNT(*) FROM photos"), "10");
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(r->removed, 0);
  EXPECT_EQ(r->emptied, (std::vector<std::string>{"lib"}));
  // No Issue event was sent; the receiver itself records this problem, under the source's own
  // path.
  EXPECT_EQ(all("SELECT path,stage,reason FROM scan_issues"),
            (std::vector<std::vector<std::string>>{
                {lib_.string(), "Source access",
                 "The source contains no photos now. If it is a network share, it may not be mounted; its cached "
                 "photos were kept."}}));
  // The emptied source gets its own closing note, so it must not be counted among the unreadable
  // entries as well.
  EXPECT_EQ(r->unreadable, 0);
}

// A worker found the source gone before its walk ended: what the walk saw is
// not trusted to prune by, so every photo stays, and the source is reported.
TEST_F(Receiver, ASourceFoundGoneBeforeItsWalkEndedKeepsItsPhotos) {
  for (int i = 1; i <= 6; ++i)
    sql("INSERT INTO photos(id,folder_id,path,file_name,status,created_at,updated_at) VALUES(" + std::to_string(i) +
        ",1,'" + (lib_ / ("p" + std::to_string(i) + ".jpg")).string() + "','x','complete','t','t')");
  int64_t before = revision();
  event::FolderFinished done{1, {}, {}, {}, {1, 4}};
  // The order matters: the source is reported gone before its walk finishes. Without that outcome,
  // ids 1 and 4 would count as the only photos found, and the other four would be pruned.
  auto r = receive({event::FolderStatus{1, library::Availability::Available}, event::PhotoFound{},
                    event::Photo{outcome::SourceGone{1, library::Availability::Disconnected}}, done,
                    event::DiscoveryFinished{1, 0, 0}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->removed, 0);
  // The first status had counted the source as available; the worker's later finding takes that
  // back and lists it as unavailable instead.
  EXPECT_EQ(r->available, 0);
  EXPECT_EQ(r->unavailable.size(), 1u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM photos"), "6");
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(one("SELECT availability FROM folders WHERE id=1"), "disconnected");
  // The outcome still counts as completed, so progress can reach the total, and it is no failure
  // of the photo.
  EXPECT_EQ(all("SELECT completed,failed FROM scan_state"), (std::vector<std::vector<std::string>>{{"1", "0"}}));
}

TEST_F(Receiver, FatalEndsAtOnceWithoutWriting) {
  auto r = receive({complete(meta("a.jpg")), event::Fatal{"Could not read cached photo: disk I/O error"},
                    complete(meta("b.jpg"))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not read cached photo: disk I/O error");
  // Unlike a stop, a fatal event also drops what is waiting: a.jpg came before it but sat in an
  // unfinished batch, and b.jpg is not taken up at all.
  EXPECT_EQ(one("SELECT COUNT(*) FROM photos"), "0");
}

TEST_F(Receiver, AStopStillWritesEverythingAndTheSidecars) {
  PhotoMetadata m = meta("a.jpg");
  // The key is the photo's path without its extension, which is how a.jpg is matched with a.xmp.
  // The second value is stored as the sidecar's signature just as it stands.
  metadata::SidecarMap sidecars{{(lib_ / "a").string(), {(lib_ / "a.xmp").string(), "3:1"}}};
  // The source's walk ends before its photo's outcome arrives; the sidecar is
  // still recorded, after the last batch.
  auto r = receive({event::PhotoFound{}, event::FolderFinished{1, {}, {util::text::path_text(m.path)}, sidecars},
                    complete(m)},
                   /*cancel=*/true);
  // The scan reports failure although all its rows were stored; a caller must not take this error
  // to mean that nothing changed.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Stopped by user. Resume to continue.");
  EXPECT_EQ(all("SELECT status,sidecar_path,sidecar_signature FROM photos"),
            (std::vector<std::vector<std::string>>{{"complete", (lib_ / "a.xmp").string(), "3:1"}}));
}

TEST(ScanNotes, EachNoteWhenItsConditionHolds) {
  using library::Availability;
  ScanReport one_missing;
  // With exactly one unavailable source the note names it and gives the reason. The available
  // source and the five photos below keep the "No supported photos found" note away.
  one_missing.unavailable = {{"Photos", Availability::Disconnected}};
  one_missing.available = 1;
  one_missing.photos_found = 5;
  EXPECT_EQ(scan_notes(one_missing),
            (std::vector<std::string>{"\u201CPhotos\u201D could not be opened because its drive or share is not "
                                      "connected; its cached photos were kept."}));

  struct Case {
    Availability word;
    const char* reason;
  } reasons[] = {{Availability::Missing, "the folder is missing"},
                 {Availability::PermissionDenied, "permission was denied"},
                 {Availability::Unreadable, "it could not be read"},
                 {Availability::Unresponsive, "it could not be read"}};
  // Unreadable and Unresponsive deliberately share one sentence. Index 0 works because the note
  // about unavailable sources comes first.
  for (const auto& c : reasons) {
    ScanReport r;
    r.unavailable = {{"X", c.word}};
    EXPECT_EQ(scan_notes(r)[0],
              std::string("\u201CX\u201D could not be opened because ") + c.reason + "; its cached photos were kept.");
  }

  ScanReport many;
  // From two sources on, the note gives only their number and points to Settings. Emptied sources,
  // in contrast, get one note each, in the order of the list.
  many.unavailable = {{"A", Availability::Missing}, {"B", Availability::Disconnected}};
  many.unreadable = 1;
  many.emptied = {"Share", "Card"};
  many.removed = 1204;
  EXPECT_EQ(scan_notes(many),
            (std::vector<std::string>{
                "2 sources could not be opened; their cached photos were kept. See Settings for each one.",
                "1 folder or file inside your sources could not be read, so photos in them were skipped this time. "
                "Everything else was indexed; see the paths in Settings.",
                "\u201CShare\u201D contains no photos now. If it is a network share it may not be mounted; its cached "
                "photos were kept.",
                "\u201CCard\u201D contains no photos now. If it is a network share it may not be mounted; its cached "
                "photos were kept.",
                "Removed 1,204 photos that no longer exist in their folders."}));

  // One source could be opened and no photo was found, so the "No supported photos found" note
  // appears, between the unreadable entries and the removals.
  ScanReport nothing;
  nothing.available = 1;
  nothing.files = 3;
  nothing.unsupported = 3;
  nothing.links = 1;
  nothing.unreadable = 2;
  nothing.removed = 1;
  EXPECT_EQ(scan_notes(nothing),
            (std::vector<std::string>{
                "2 folders or files inside your sources could not be read, so photos in them were skipped this time. "
                "Everything else was indexed; see the paths in Settings.",
                "No supported photos found. Checked 3 regular files (3 unsupported) and 1 linked entry. Kavro scans "
                "JPEG, PNG, HEIC, and HEIF; RAW, TIFF, and linked folders are not scanned.",
                "Removed 1 photo that no longer exist in their folders."}));
  // The same report with the numbers swapped covers the other word forms: one "file", two
  // "entries". The unreadable note is still first, so the text sought is in note 1.
  nothing.files = 1;
  nothing.links = 2;
  EXPECT_NE(scan_notes(nothing)[1].find("Checked 1 regular file (3 unsupported) and 2 linked entries."),
            std::string::npos);

  EXPECT_TRUE(scan_notes(ScanReport{}).empty());  // nothing available: no "no photos" note
}

TEST(ScanNotes, Formatted) {
  // 999 and 1000 lie on either side of the first comma. INT64_MIN is there because its positive
  // value does not fit into int64_t: simply negating it would overflow.
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
               {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases) EXPECT_EQ(to_formatted(c.n), c.text);
}

}  // namespace
}  // namespace kavro::scan
