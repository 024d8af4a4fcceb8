/*
 * Checks face indexing at three depths: the pure functions that set worker and memory limits,
 * index_pending on a prepared list of photos, and whole runs started by the command or by
 * run_face_index_job. A run's outcome is read back from two places, the progress events the shell
 * recorded and the rows in the catalog. Hooks on the events run on the thread that emits them, so
 * a test can stop, edit or break a run at an exact photo. The catalog lock is taken in short inner
 * scopes, because the run commits through the same catalog.
 */
#include "indexing/commands.h"
#include "indexing/job.h"
#include "indexing/kept.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "imaging/derivatives.h"
#include "recognition/models.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"
#include "util/processors.h"
#include "support/faults.h"
#include "support/images.h"
#include "support/paths.h"

namespace kavro::indexing {
namespace {

namespace fs = std::filesystem;
using testing::rows;
using testing::scalar;

// The table covers both clamps. 5 processors give 5 - 1 = 4, 64 give 63 cut to 4, and 2 give 1. A
// reported 0 still yields one worker, whereas an unknown count yields two, so nullopt and 0 must
// not be treated alike.
TEST(WorkerCount, OneToFourWorkers) {
  const std::pair<std::optional<unsigned>, size_t> cases[] = {{std::nullopt, 2}, {0u, 1}, {1u, 1}, {2u, 1},
                                                              {3u, 2},           {5u, 4}, {8u, 4}, {64u, 4}};
  // An unknown processor count is printed as -1 when a case fails, which keeps it apart from the
  // reported 0.
  for (const auto& [reported, workers] : cases)
    EXPECT_EQ(worker_count(reported), workers) << (reported ? int(*reported) : -1);
}

TEST(WorkerCount, HalfTheWorkersDecodeHeifAtOnce) {
  // Odd counts show the rounding: 3 workers give 1.5, raised to 2, and 5 give 2.5, raised to 3.
  // Zero workers still allow one decode, so a limit built from this number cannot block everyone.
  const std::pair<size_t, size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}};
  for (const auto& [workers, at_once] : cases) EXPECT_EQ(heif_decodes_at_once(workers), at_once) << workers;
}

TEST(WorkerCount, AtMostThreeFullSizeImagesAtOnceAndOneFewerWhileTheCommitsAreBehind) {
  // Each row is workers, the limit while commits keep up, and the limit while they are behind.
  // With 4 workers the cap gives 3 and the backlog takes one off, leaving 2. With 1 worker the
  // subtraction would reach 0, so the floor of one holds; without it the single worker could not
  // decode and the backlog rule would stall the run.
  const struct {
    size_t workers, at_once, behind;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 2}, {4, 3, 2}, {8, 3, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(full_images_at_once(c.workers, false), c.at_once) << c.workers;
    EXPECT_EQ(full_images_at_once(c.workers, true), c.behind) << c.workers;
  }
}

// Each case changes one thing about a stored preview: no path, an old version, no version, a file
// that is gone, and a directory where the file should be. The last one means that a path which
// merely exists is not enough; it has to be a regular file.
TEST(StalePreview, OnlyCurrentExistingFilesAreKept) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "p.jpg";
  std::ofstream(file) << "x";
  const std::string current(imaging::kPreviewVersion);
  const std::string path = file.string();
  const std::string missing = (dir.path() / "gone.jpg").string();
  struct Case {
    std::optional<std::string> path, version;
    bool rewrite;
  };
  const Case cases[] = {
      {std::nullopt, current, false}, {path, current, false},   {path, "preview-512-v1", true},
      {path, std::nullopt, true},     {missing, current, true}, {dir.path().string(), current, true},
  };
  for (const auto& c : cases) {
    auto got = stale_preview(c.path, c.version);
    EXPECT_EQ(got.has_value(), c.rewrite) << c.path.value_or("-") << " " << c.version.value_or("-");
    if (got) {
      // A rewrite goes to the stored path itself, so the catalog's reference to the preview stays
      // valid.
      EXPECT_EQ(got->string(), *c.path);
    }
  }
}

// Prepares three photos for index_pending: one whose bytes cannot be decoded and two real ones.
// The list is in alphabetical order, so a query ordered by path returns its rows at the same
// indices as pending_. The groups and progress live in the fixture because index_pending updates
// them in place.
class IndexPipeline : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    lib_ = temp_.path() / "lib";
    fs::create_directories(lib_);
    fs::create_directories(state().faces_dir);
    for (const char* name : {"sample2.jpg", "sample3.jpg"})
      fs::copy_file(testing::source_dir() / "tests/data/downloads/photos" / name, lib_ / name);
    // Plain text under a .jpg name: decoding fails, so this photo takes the failed branch of an
    // analysis while the ones after it still have to be indexed.
    std::ofstream(lib_ / "broken.jpg") << "not a photo";
    auto lock = state().lock_catalog();
    folder_ = testing::add_folder(lock.db(), lib_.string());
    for (const char* name : {"broken.jpg", "sample2.jpg", "sample3.jpg"}) {
      const std::string path = (lib_ / name).string();
      pending_.push_back({testing::add_photo(lock.db(), folder_, path), path, std::nullopt});
    }
  }
  // Leaves the thresholds at their defaults and the analyzer empty, so the workers of these tests
  // build real face engines at detector size 640.
  IndexJobContext job(size_t workers) {
    return {
        state().catalog_connection, state().faces_dir, state().cancel, 640, state().edit_generation, workers};
  }
  fs::path lib_;
  int64_t folder_ = 0;
  std::vector<PendingPhoto> pending_;
  PersonGroups groups_;
  IndexProgress progress_;
};

// The same list is indexed with one worker and then with three, and the events must come out
// identically. With three workers a later photo can be analysed before an earlier one, which makes
// the list order of the commits visible. The second round works although the photos already have
// results, since index_pending takes the list it is given.
TEST_F(IndexPipeline, CommitsInListOrderWhateverTheWorkers) {
  pending_[1].rewrite_preview = temp_.path() / "preview.jpg";
  for (size_t workers : {1u, 3u}) {
    events().clear();
    // The counts go on from whatever progress holds, so without this reset the second round would
    // report 4, 5 and 6 as completed instead of 1, 2 and 3.
    progress_ = {};
    auto st = index_pending(job(workers), groups_, pending_, progress_, app());
    ASSERT_TRUE(st.ok()) << st.error();
    auto emitted = events().named(kFaceIndexProgressEvent);
    ASSERT_EQ(emitted.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(emitted[i].payload["currentFile"], pending_[i].path) << workers;
      // A failed photo counts as completed too: the broken one comes first and already reports 1.
      // The failed count is kept beside it and stands at 1 after the last photo.
      EXPECT_EQ(emitted[i].payload["completed"], int64_t(i + 1));
    }
    EXPECT_EQ(emitted[2].payload["failed"], 1);
  }
  auto lock = state().lock_catalog();
  auto photos = rows(lock.db(), "SELECT face_status, thumbnail_version FROM photos ORDER BY path");
  EXPECT_EQ(photos[0][0], "failed");
  // This is the photo that was given a preview path, so its row must carry the current preview
  // version as well as its faces. The file itself is checked further down.
  EXPECT_EQ(photos[1], (std::vector<std::string>{"complete", std::string(imaging::kPreviewVersion)}));
  EXPECT_EQ(photos[2][0], "complete");
  EXPECT_TRUE(fs::is_regular_file(temp_.path() / "preview.jpg"));
  EXPECT_NE(scalar(lock.db(), "SELECT COUNT(*) FROM faces"), "0");
}

// A stop is reported as success with nothing committed. The status alone therefore cannot tell a
// stopped pipeline from a finished one; a caller has to look at the cancel flag too.
TEST_F(IndexPipeline, StopBeforeTheFirstPhotoCommitsNothing) {
  state().cancel->store(true);
  auto st = index_pending(job(2), groups_, pending_, progress_, app());
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(events().named(kFaceIndexProgressEvent).empty());
  auto lock = state().lock_catalog();
  EXPECT_EQ(scalar(lock.db(), "SELECT COUNT(*) FROM photos WHERE face_status='pending'"), "3");
}

TEST_F(IndexPipeline, CommitErrorEndsThePipeline) {
  {
    auto lock = state().lock_catalog();
    // Removing the table makes the first commit fail inside SQLite, whose message names the
    // missing table. That text has to reach the caller unchanged enough to find the name in it. No
    // event follows, since an event stands for a photo that was committed.
    testing::exec_ok(lock.db(), "DROP TABLE face_index_state");
  }
  auto st = index_pending(job(2), groups_, pending_, progress_, app());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("face_index_state"), std::string::npos) << st.error();
  EXPECT_TRUE(events().named(kFaceIndexProgressEvent).empty());
}

TEST_F(IndexPipeline, AThreadThatCannotStartEndsThePipelineWithEveryThreadStarted) {
  // Two workers and the feeder: the first worker, the second or the feeder
  // is the one the system refuses.
  for (int allowed : {0, 1, 2}) {
    // Events and progress are reset for each round, so the check for no events covers this round's
    // refusal and not the sum of all three.
    events().clear();
    progress_ = {};
    Status st;
    {
      // The inner scope limits the refusal to this one call, while the status is declared outside
      // it so that it can be examined afterwards. The value of allowed moves the refusal from the
      // first worker (0) to the second (1) and then the feeder (2).
      testing::FailThreadStarts refuse(allowed);
      st = index_pending(job(2), groups_, pending_, progress_, app());
      EXPECT_EQ(refuse.refused(), 1) << allowed;
    }
    ASSERT_FALSE(st.ok()) << allowed;
    EXPECT_EQ(st.error(), kUnexpectedStop);
    EXPECT_TRUE(events().named(kFaceIndexProgressEvent).empty());
  }
  auto lock = state().lock_catalog();
  EXPECT_EQ(scalar(lock.db(), "SELECT COUNT(*) FROM photos WHERE face_status='pending'"), "3");
}

// The exception comes from the event sent after the first commit and travels through index_pending
// to its caller. On the way out the worker and the feeder must be woken and ended although nobody
// takes results any more; if one stayed blocked on its channel, this test would hang.
TEST_F(IndexPipeline, ACommitThatThrowsEndsThePipelineWithEveryThread) {
  // Enough photos that the worker and the feeder are both waiting on full
  // channels when the first commit throws.
  {
    auto lock = state().lock_catalog();
    // Twelve files on top of the fixture's three make 15 photos. They are undecodable on purpose,
    // so the worker gets through them quickly and fills the channel.
    for (int i = 0; i < 12; ++i) {
      const std::string path = (lib_ / ("broken-" + std::to_string(i) + ".jpg")).string();
      std::ofstream(path) << "not a photo";
      pending_.push_back({testing::add_photo(lock.db(), folder_, path), path, std::nullopt});
    }
  }
  events().set_hook([](std::string_view name, const shell::Json&) {
    if (name == kFaceIndexProgressEvent) throw std::runtime_error("the interface went away");
  });
  EXPECT_THROW(index_pending(job(1), groups_, pending_, progress_, app()), std::runtime_error);
  events().set_hook(nullptr);
  auto lock = state().lock_catalog();
  // The commit comes before its event, so the photo whose event threw keeps its result. The other
  // 14 stay pending for a later run.
  EXPECT_EQ(scalar(lock.db(), "SELECT COUNT(*) FROM photos WHERE face_status<>'pending'"), "1");
}

class DetectorSize : public testing::AppFixture {};

// The catalog starts as complete with one photo indexed at 640. After the change to 1280 the state
// must read idle, because a result at the old size no longer counts as a finished index at the new
// one.
TEST_F(DetectorSize, OnlyTheTwoSizesAndNeverDuringARun) {
  {
    auto lock = state().lock_catalog();
    int64_t folder = testing::add_folder(lock.db(), "/lib");
    testing::add_photo(lock.db(), folder, "/lib/a.jpg", "complete", recognition::face_model_version(640));
    testing::exec_ok(lock.db(), "UPDATE face_index_state SET status='complete'");
  }
  auto bad = call("set_detector_size", {{"detectorSize", 800}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Choose Standard (640) or High detail (1280)");
  // The refusal must leave the busy flag down. Were it left up, every later scan, index or export
  // would be told to wait for work that does not exist.
  EXPECT_FALSE(state().busy->load());

  // The test raises the flag itself to play a run under way. It also lowers it again, as a refused
  // command must not touch a flag that belongs to someone else.
  state().busy->store(true);
  auto busy = call("set_detector_size", {{"detectorSize", 1280}});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "Wait for the current scan, face index, or export to finish");
  state().busy->store(false);

  auto r = call("set_detector_size", {{"detectorSize", 1280}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["detectorSize"], 1280);
  EXPECT_EQ((*r)["modelVersion"], recognition::face_model_version(1280));
  EXPECT_EQ((*r)["status"], "idle");
  EXPECT_FALSE(state().busy->load());
}

// Runs the job over a library in the temporary directory. Tests that start it with
// begin_face_index get it on another thread and need wait_for_end; those that call
// run_face_index_job directly have it finished when the call returns.
class FaceIndexRun : public testing::AppFixture {
 protected:
  void add_library(std::initializer_list<const char*> names) {
    lib_ = temp_.path() / "lib";
    fs::create_directories(lib_);
    auto lock = state().lock_catalog();
    int64_t folder = testing::add_folder(lock.db(), lib_.string());
    for (const char* name : names) {
      fs::copy_file(testing::source_dir() / "tests/data/downloads/photos" / name, lib_ / name);
      testing::add_photo(lock.db(), folder, (lib_ / name).string());
    }
  }
  static bool finished(const core::Json& s) { return s["status"] == "complete" || s["status"] == "failed"; }
  // The final event of the run, after the busy flag was released.
  core::Json wait_for_end() {
    // The final event goes out while the run still holds the busy flag, so the event alone does
    // not mean that a new run would be accepted. The loop after it polls for up to 3000 × 10 ms,
    // or 30 seconds, until the flag is down.
    EXPECT_TRUE(events().wait_for(kFaceIndexProgressEvent, finished, std::chrono::seconds(300)));
    for (int i = 0; i < 3000 && state().busy->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(state().busy->load());
    return events().named(kFaceIndexProgressEvent).back().payload;
  }
  std::string db_scalar(const std::string& sql) {
    auto lock = state().lock_catalog();
    return scalar(lock.db(), sql);
  }
  fs::path lib_;
};

// HEIC photos, of which only some workers decode at a time, end with the
// faces each photo has when analysed alone.
TEST_F(FaceIndexRun, HeicPhotosFindTheFacesEachHasAlone) {
  lib_ = temp_.path() / "lib";
  std::vector<fs::path> photos;
  for (int n = 1; n <= 4; ++n) {
    photos.push_back(lib_ / ("sample" + std::to_string(n) + ".heic"));
    testing::heif_enc(testing::sample_photo(n), photos.back());
  }
  {
    auto lock = state().lock_catalog();
    int64_t folder = testing::add_folder(lock.db(), lib_.string());
    for (const auto& p : photos) testing::add_photo(lock.db(), folder, p.string());
  }
  ASSERT_TRUE(call("begin_face_index").ok());
  auto end = wait_for_end();
  ASSERT_EQ(end["status"], "complete") << end.dump();
  EXPECT_EQ(end["completed"], 4);

  // The reference is built after the run, with one engine and one photo at a time, so no other
  // worker shares the detector or limits the decodes. Both sides use size 640; a different size
  // could find other faces and make the totals incomparable.
  auto engine = recognition::FaceEngine::create(640);
  ASSERT_TRUE(engine.ok()) << engine.error();
  size_t alone = 0;
  for (const auto& p : photos) {
    PendingPhoto pending;
    pending.path = p.string();
    auto analysis = analyze_photo(**engine, pending);
    ASSERT_TRUE(std::holds_alternative<AnalysedPhoto>(analysis)) << p;
    alone += std::get<AnalysedPhoto>(analysis).faces.size();
  }
  // Without this check the comparison below could hold as 0 == 0 and say nothing about the decoded
  // images.
  EXPECT_GT(alone, 0u);
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM faces"), std::to_string(alone));
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM photos WHERE face_status='complete'"), "4");
}

TEST_F(FaceIndexRun, NothingScannedIsRefusedAndFreesTheBusyFlag) {
  auto r = call("begin_face_index");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Scan a folder with readable photos before finding people");
  EXPECT_FALSE(state().busy->load());
  // The flag is now raised by hand and a photo is added, so an empty library can no longer be the
  // reason for the refusal. What remains is the busy flag, and the message has to say so.
  state().busy->store(true);
  add_library({"sample1.jpg"});
  auto busy = call("begin_face_index");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "Wait for the current scan, face index, or export to finish");
  state().busy->store(false);
}

// Covers a complete run, the groups it leaves in memory for the next one, and a second run that
// finds no work.
TEST_F(FaceIndexRun, AWholeRunThenARunWithNothingLeft) {
  add_library({"sample1.jpg", "sample2.jpg", "sample3.jpg"});
  {
    auto lock = state().lock_catalog();
    // An unnamed person whose faces are all gone is removed at the end.
    testing::add_person(lock.db());
  }
  state().cancel->store(true);  // left over from an earlier stop; the command clears it
  auto r = call("begin_face_index");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["status"], "indexing");
  EXPECT_EQ((*r)["total"], 3);
  auto end = wait_for_end();
  EXPECT_EQ(end["status"], "complete") << end.dump();
  EXPECT_EQ(end["completed"], 3);
  auto emitted = events().named(kFaceIndexProgressEvent);
  // One event opens the run, each of the three photos adds one, and one closes it, which makes 5.
  // The opening event reports 0 completed.
  ASSERT_EQ(emitted.size(), 5u);  // start, three photos, end
  EXPECT_EQ(emitted.front().payload["completed"], 0);
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM photos WHERE face_status='complete'"), "3");
  EXPECT_NE(db_scalar("SELECT COUNT(*) FROM faces"), "0");
  EXPECT_EQ(
      db_scalar(
          "SELECT COUNT(*) FROM people WHERE NOT EXISTS (SELECT 1 FROM faces WHERE person_id=people.id)"),
      "0");
  EXPECT_EQ(db_scalar("SELECT status FROM face_index_state"), "complete");
  // The run kept its groups for the next one, as the catalog holds them; a
  // later run takes them without reading every person again.
  auto kept = app().state<KeptGroups>();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->holds());
  // The counter tells whether taking the groups went back to the catalog. It is read before the
  // take and compared after the groups are handed back, so a hidden reload in between would show
  // up.
  const size_t whole_reads = kept->whole_reads();
  {
    auto lock = state().lock_catalog();
    // The kept groups are compared with a fresh load, down to the order of people and of each
    // person's samples. Take and keep happen under one catalog lock, so no edit can slip in while
    // the groups are out.
    FollowedChanges followed;
    auto groups = kept->take(lock.db(), followed);
    ASSERT_TRUE(groups.ok());
    auto loaded = load_groups(lock.db());
    ASSERT_EQ(groups->size(), loaded->size());
    EXPECT_FALSE(groups->empty());
    for (size_t g = 0; g < groups->size(); ++g) {
      EXPECT_EQ(groups->person_id(g), loaded->person_id(g));
      ASSERT_EQ((*groups)[g].samples.size(), (*loaded)[g].samples.size());
      for (size_t k = 0; k < (*groups)[g].samples.size(); ++k)
        EXPECT_EQ(groups->sample_face(g, k), loaded->sample_face(g, k));
    }
    // Taking moves the groups out of the keeper. They go back with the same record of followed
    // changes, so the next run in this test finds them there again.
    kept->keep(lock.db(), std::move(*groups), followed);
  }
  EXPECT_EQ(kept->whole_reads(), whole_reads);

  // Clearing keeps the first run's events out of the counts below. The second run sends an opening
  // and a closing event, 2 in all, and opens at 3 completed because finished photos count from the
  // start.
  events().clear();
  const std::string faces = db_scalar("SELECT COUNT(*) FROM faces");
  ASSERT_TRUE(call("begin_face_index").ok());
  auto again = wait_for_end();
  EXPECT_EQ(again["status"], "complete");
  emitted = events().named(kFaceIndexProgressEvent);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted.front().payload["completed"], 3);
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM faces"), faces);
}

// A catalog whose face crops were cut in an earlier form (before a photo's
// edge was kept out of them): the next run cuts them again, as a first run
// would have, and leaves every face, person and subject as it was; the run
// after it has nothing left to do.
TEST_F(FaceIndexRun, CropsOfAnEarlierFormAreCutAgainKeepingFacesAndPeople) {
  add_library({"sample1.jpg", "sample2.jpg"});
  ASSERT_TRUE(call("begin_face_index").ok());
  ASSERT_EQ(wait_for_end()["status"], "complete");
  // Crops are keyed by face id and compared by content, not by path, since cutting them again puts
  // them in other files.
  auto read_crops = [&] {
    std::map<std::string, std::string> bytes;  // face id: its crop file
    auto lock = state().lock_catalog();
    for (const auto& row : rows(lock.db(), "SELECT id,thumbnail_path FROM faces WHERE thumbnail_path IS NOT NULL"))
      bytes[row[0]] = testing::read_file(row[1]);
    return bytes;
  };
  const auto first = read_crops();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM photos WHERE face_crop_version='" + std::string(kFaceCropVersion) + "'"),
            "2");
  // As an earlier version left them: no form recorded, other pictures.
  std::vector<std::string> old_paths;
  {
    auto lock = state().lock_catalog();
    // The photos stay complete; the missing crop version alone makes the next run pick them up
    // again.
    testing::exec_ok(lock.db(), "UPDATE photos SET face_crop_version=NULL");
    for (const auto& row : rows(lock.db(), "SELECT thumbnail_path FROM faces WHERE thumbnail_path IS NOT NULL")) {
      // Overwriting the files means that the later comparison with the first crops cannot pass
      // just because nothing was touched. The paths are remembered, as these files must be gone
      // once the new crops are in place.
      testing::write_file(row[0], "an earlier crop");
      old_paths.push_back(row[0]);
    }
  }
  // Lists what cutting crops again must not change: ids, boxes, embeddings, people, confidences
  // and representative faces. The crop path is left out because it does change. The embedding is
  // turned into hex so that its bytes compare as text, and the left join keeps faces that have no
  // person.
  const std::string kept_sql =
      "SELECT f.id,f.photo_id,f.box_x,f.box_y,f.box_width,f.box_height,hex(f.embedding),f.person_id,f.confidence,"
      "p.representative_face_id FROM faces f LEFT JOIN people p ON p.id=f.person_id ORDER BY f.id";
  const auto kept = [&] {
    std::string all;
    auto lock = state().lock_catalog();
    for (const auto& row : rows(lock.db(), kept_sql))
      for (const auto& v : row) all += v + "|";
    return all + scalar(lock.db(), "SELECT group_concat(id) FROM people") + "|" +
           scalar(lock.db(), "SELECT COUNT(*) FROM photo_subjects");
  };
  const std::string before = kept();

  events().clear();
  ASSERT_TRUE(call("begin_face_index").ok());
  auto end = wait_for_end();
  EXPECT_EQ(end["status"], "complete") << end.dump();
  EXPECT_EQ(end["completed"], 2);
  EXPECT_EQ(end["failed"], 0);
  EXPECT_EQ(kept(), before);
  EXPECT_EQ(read_crops(), first) << "the crops a first run cuts";
  for (const auto& p : old_paths) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM photos WHERE face_crop_version='" + std::string(kFaceCropVersion) + "'"),
            "2");

  events().clear();
  ASSERT_TRUE(call("begin_face_index").ok());
  wait_for_end();
  auto emitted = events().named(kFaceIndexProgressEvent);
  ASSERT_EQ(emitted.size(), 2u);  // start and end: nothing left
  EXPECT_EQ(emitted.front().payload["completed"], 2);
}

// A run whose photos are analysed by a given analyzer instead of the
// networks: identification and the duplicate merge at its end group the
// faces at the thresholds the run is given.
TEST_F(FaceIndexRun, AnAnalyzerStandsInForTheEnginesAndTheThresholdsDecideTheGrouping) {
  std::vector<std::string> paths;
  {
    auto lock = state().lock_catalog();
    const int64_t folder = testing::add_folder(lock.db(), "/lib");
    for (const char* name : {"/lib/a.jpg", "/lib/b.jpg"}) {
      testing::add_photo(lock.db(), folder, name);
      paths.push_back(name);
    }
  }
  // The two photos' faces are 0.5 alike.
  const std::map<std::string, std::vector<float>> embedding{{paths[0], testing::axis(0)},
                                                            {paths[1], testing::toward(0.5f, 1)}};
  // Two workers call the analyzer at once and a std::set does not allow concurrent inserts. The
  // embedding map needs no lock, as it is only read.
  std::mutex mutex;
  std::set<std::string> analysed;
  const PhotoAnalyzer analyzer = [&](const PendingPhoto& photo) -> PhotoAnalysis {
    {
      std::lock_guard lock(mutex);
      analysed.insert(photo.path);
    }
    recognition::IndexedFace face;
    face.embedding = embedding.at(photo.path);
    // The crop must have three bytes for each pixel of the square, so the buffer is side × side ×
    // 3 long. Its content is a flat grey, since grouping goes by the embedding.
    face.crop = {recognition::kCropSide, recognition::kCropSide,
                 std::vector<uint8_t>(recognition::kCropSide * recognition::kCropSide * 3, 128)};
    face.bounds = {0.4f, 0.4f, 0.2f, 0.2f};
    face.confidence = 0.9f;
    recognition::Subject subject;
    subject.face = 0;
    subject.bounds = face.bounds;
    return AnalysedPhoto{{std::move(face)}, {subject}, false};
  };
  struct Case {
    const char* name;
    float identify, merge;
    const char* people;
  };
  // The similarity of 0.5 is held against each pair of thresholds. At identify 0.45 the second
  // face joins the first person at once. At 0.55 it starts a person of its own, and then merge
  // 0.45 joins the two at the end, while merge 0.55 leaves them apart.
  const Case cases[] = {
      {"identified as one person", 0.45f, 0.99f, "1"},
      {"two people that the merge joins", 0.55f, 0.45f, "1"},
      {"two people kept apart", 0.55f, 0.55f, "2"},
  };
  for (const auto& c : cases) {
    {
      auto lock = state().lock_catalog();
      // Puts the catalog back to two unanalysed photos, so that no person from the previous case
      // can influence the grouping of this one.
      testing::exec_ok(lock.db(),
                       "DELETE FROM faces; DELETE FROM people; UPDATE photos SET face_status='pending'");
    }
    analysed.clear();
    IndexJobContext job{state().catalog_connection, state().faces_dir, state().cancel, 640,
                        state().edit_generation, 2};
    job.thresholds.identify = c.identify;
    job.thresholds.duplicate_merge = c.merge;
    job.analyzer = analyzer;
    // Runs on the test's own thread, so the state can be read straight after the call. The /lib
    // photos need not exist on disk, because the analyzer takes the place of decoding.
    run_face_index_job(app(), job);
    EXPECT_EQ(db_scalar("SELECT status FROM face_index_state"), "complete") << c.name;
    EXPECT_EQ(analysed, std::set<std::string>(paths.begin(), paths.end())) << c.name;
    EXPECT_EQ(db_scalar("SELECT COUNT(DISTINCT person_id) FROM faces"), c.people) << c.name;
  }
}

// The catalog's page cache is small while the workers run and back to its
// usual size after the run, also after one that was stopped.
TEST_F(FaceIndexRun, TheCatalogKeepsASmallCacheWhileTheWorkersRun) {
  {
    auto lock = state().lock_catalog();
    const int64_t folder = testing::add_folder(lock.db(), "/lib");
    testing::add_photo(lock.db(), folder, "/lib/a.jpg");
  }
  // Also called from the analyzer on the worker's thread, where it waits for the catalog lock. It
  // can answer there because the job does not hold that lock while it waits for a worker's result.
  auto cache_size = [&] {
    auto lock = state().lock_catalog();
    auto size = catalog::query_int(lock.db(), "PRAGMA cache_size");
    return size.ok() ? size->value_or(0) : 0;
  };
  const struct {
    const char* name;
    bool stop;
    const char* status;
  } cases[] = {{"a run that completes", false, "complete"}, {"a run that is stopped", true, "failed"}};
  for (const auto& c : cases) {
    {
      auto lock = state().lock_catalog();
      testing::exec_ok(lock.db(), "UPDATE photos SET face_status='pending'");
    }
    // The stopped case leaves the cancel flag raised, and run_face_index_job expects its caller to
    // have cleared it.
    state().cancel->store(false);
    EXPECT_EQ(cache_size(), catalog::kCatalogCacheSize) << c.name;
    std::vector<int64_t> during;
    IndexJobContext job{state().catalog_connection, state().faces_dir, state().cancel, 640,
                        state().edit_generation, 1};
    job.analyzer = [&](const PendingPhoto&) -> PhotoAnalysis {
      // No mutex is needed here: there is a single worker, and the vector is read after the run
      // has returned and its threads have ended.
      during.push_back(cache_size());
      if (c.stop) state().cancel->store(true);
      return AnalysedPhoto{};
    };
    run_face_index_job(app(), job);
    EXPECT_EQ(db_scalar("SELECT status FROM face_index_state"), c.status) << c.name;
    // SQLite reads a negative cache_size as KiB, so -8192 is a cache of 8 MiB. One photo gives
    // exactly one reading.
    EXPECT_EQ(during, std::vector<int64_t>{-8192}) << c.name;
    EXPECT_EQ(cache_size(), catalog::kCatalogCacheSize) << c.name;
  }
  state().cancel->store(false);
}

TEST_F(FaceIndexRun, AStopKeepsWhatWasCommittedAndTheNextRunContinues) {
  add_library({"sample1.jpg", "sample2.jpg", "sample3.jpg", "sample4.jpg", "sample5.jpg"});
  // The stop lands as the first photo's progress goes out, on the run's own
  // thread, before it commits another photo: however the machine schedules
  // the threads, the run cannot finish first.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The exchange makes the stop happen once. The flag is shared with the hook by a shared_ptr, so
  // it lives as long as the hook does.
  events().set_hook([this, stopped](std::string_view name, const shell::Json& payload) {
    if (name == kFaceIndexProgressEvent && payload["completed"] == 1 && !stopped->exchange(true))
      ASSERT_TRUE(call("stop_operation").ok());
  });
  ASSERT_TRUE(call("begin_face_index").ok());
  auto end = wait_for_end();
  events().set_hook(nullptr);
  EXPECT_TRUE(stopped->load());
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"], "Stopped by user. Resume to continue.");
  // The number is taken from the final event instead of being assumed, and then checked against
  // the rows, so event and catalog must agree on what was kept.
  const int64_t committed = end["completed"];
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM photos WHERE face_status='complete'"), std::to_string(committed));
  EXPECT_EQ(db_scalar("SELECT status FROM face_index_state"), "failed");

  events().clear();
  ASSERT_TRUE(call("begin_face_index").ok());
  auto resumed = wait_for_end();
  EXPECT_EQ(resumed["status"], "complete");
  EXPECT_EQ(events().named(kFaceIndexProgressEvent).front().payload["completed"], committed);
  // The resumed run sends one event for each photo left plus an opening and a closing one. With 1
  // photo committed before the stop that is 5 - 1 + 2 = 6.
  EXPECT_EQ(events().named(kFaceIndexProgressEvent).size(), size_t(5 - committed + 2));
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM photos WHERE face_status='complete'"), "5");
}

TEST_F(FaceIndexRun, APeopleEditBetweenPhotosIsSeen) {
  add_library({"sample1.jpg", "sample2.jpg", "sample3.jpg", "sample4.jpg"});
  // The edit is made as the first photo's progress goes out, on the run's own
  // thread, so that it always falls between that photo and the next.
  auto edited = std::make_shared<std::atomic<bool>>(false);
  events().set_hook([this, edited](std::string_view name, const shell::Json& payload) {
    if (name != kFaceIndexProgressEvent || payload["completed"] != 1 || edited->exchange(true)) return;
    // As a people edit would: every face so far goes to one named person and
    // the automatic people are gone.
    auto lock = state().lock_catalog();
    auto& db = lock.db();
    const int64_t ana = testing::add_person(db, "Ana");
    // Faces are moved to the named person before the unnamed people are deleted, so none is left
    // pointing at a deleted row by the edit itself. Any such face found at the end must come from
    // the run.
    testing::exec_ok(db, "UPDATE faces SET person_id=" + std::to_string(ana) + ", assignment_source='named'");
    testing::exec_ok(db, "DELETE FROM people WHERE name IS NULL");
    // The raised generation is how the run learns that the groups it holds in memory are out of
    // date. Without it, later faces could be assigned to the people just deleted.
    state().edit_generation->fetch_add(1);
  });
  ASSERT_TRUE(call("begin_face_index").ok());
  auto end = wait_for_end();
  events().set_hook(nullptr);
  EXPECT_TRUE(edited->load());
  EXPECT_EQ(end["status"], "complete") << end.dump();
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM photos WHERE face_status='complete'"), "4");
  // Counts faces whose person no longer exists, which is the trace that stale groups would leave
  // behind.
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL AND person_id NOT IN "
                      "(SELECT id FROM people)"),
            "0");
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM people WHERE name='Ana'"), "1");
  EXPECT_NE(db_scalar("SELECT COUNT(*) FROM faces WHERE assignment_source='named'"), "0");
}

// An exception on the run's thread must still end in a recorded failure, a final event and a
// lowered busy flag. Otherwise the catalog would say 'indexing' for good and no further run could
// start.
TEST_F(FaceIndexRun, AFaultInTheCommitLoopFailsTheRunAndFreesTheBusyFlag) {
  add_library({"sample1.jpg", "sample2.jpg", "sample3.jpg"});
  std::atomic<bool> thrown{false};
  events().set_hook([&](std::string_view name, const shell::Json& payload) {
    // The hook stays in place for the second run, whose opening event also reports 1 completed, as
    // the first photo was committed before the throw. The exchange then returns true, so that
    // event passes without throwing again.
    if (name == kFaceIndexProgressEvent && payload["completed"] == 1 && !thrown.exchange(true))
      throw std::runtime_error("the interface went away");
  });
  ASSERT_TRUE(call("begin_face_index").ok());
  auto end = wait_for_end();
  EXPECT_TRUE(thrown.load());
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"], kUnexpectedStop);
  EXPECT_EQ(db_scalar("SELECT status || ':' || error FROM face_index_state"),
            "failed:" + std::string(kUnexpectedStop));

  // The next run is accepted and finishes the photos.
  events().clear();
  ASSERT_TRUE(call("begin_face_index").ok());
  EXPECT_EQ(wait_for_end()["status"], "complete");
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM photos WHERE face_status='complete'"), "3");
}

// The job itself runs on the test's thread, so the refused start is that of its first worker. The
// photo stays pending instead of being marked failed, which lets a later run take it up.
TEST_F(FaceIndexRun, AWorkerThatCannotStartFailsTheRun) {
  add_library({"sample1.jpg"});
  {
    testing::FailThreadStarts refuse(0);
    run_face_index_job(app(), state().catalog_connection, state().faces_dir, state().cancel,
                       state().edit_generation);
    EXPECT_EQ(refuse.refused(), 1);
  }
  auto end = events().named(kFaceIndexProgressEvent).back().payload;
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"], kUnexpectedStop);
  EXPECT_EQ(db_scalar("SELECT face_status FROM photos"), "pending");
}

// Here the thread refused is the one for the run itself, so no job exists that could record the
// failure. The command has to do it: the returned error, the stored state and the single event all
// tell of the same failure, and the busy flag comes down.
TEST_F(FaceIndexRun, ARunThatCannotStartIsRecordedAndFreesTheBusyFlag) {
  add_library({"sample1.jpg"});
  Result<nlohmann::ordered_json> r = fail("");
  {
    testing::FailThreadStarts refuse(0);
    r = begin_face_index(app());
    EXPECT_EQ(refuse.refused(), 1);
  }
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, since the rest is the system's reason and differs
  // between machines.
  EXPECT_EQ(r.error().rfind("Could not start face indexing: ", 0), 0u) << r.error();
  EXPECT_FALSE(state().busy->load());
  EXPECT_EQ(db_scalar("SELECT status || ':' || error FROM face_index_state"), "failed:" + r.error());
  auto emitted = events().named(kFaceIndexProgressEvent);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload["status"], "failed");
}

// The run has a thread of its own: images served from the blocking pool do
// not wait behind it, even with one thread in that pool.
TEST_F(FaceIndexRun, ImagesAreServedWhileARunIsUnderWay) {
  shell::HeadlessShell own(temp_.path() / "own", 2, 1);
  ASSERT_TRUE(app::setup(own.handle()).ok());
  auto own_state = own.handle().state<core::AppState>();
  {
    auto lock = own_state->lock_catalog();
    const fs::path photo = temp_.path() / "own-lib" / "sample1.jpg";
    fs::create_directories(photo.parent_path());
    fs::copy_file(testing::source_dir() / "tests/data/downloads/photos/sample1.jpg", photo);
    testing::add_photo(lock.db(), testing::add_folder(lock.db(), photo.parent_path().string()), photo.string());
  }
  std::promise<void> go_on;
  // The hook has to be copyable and std::future is not, so it captures a shared_future. It holds
  // the run at its opening event until go_on is set.
  std::shared_future<void> held = go_on.get_future().share();
  own.events().set_hook([held](std::string_view name, const shell::Json& payload) {
    if (name == kFaceIndexProgressEvent && payload["status"] == "indexing" && payload["completed"] == 0)
      held.wait();
  });
  // The command returns although the hook is blocking the opening event, which shows that this
  // event comes from the run's thread and not from the caller's.
  auto started = app::call_command(own.handle(), "begin_face_index", nlohmann::json::object());
  ASSERT_TRUE(started && started->ok());

  std::promise<void> served;
  auto answer = served.get_future();
  own.handle().runtime().spawn_blocking([&served] { served.set_value(); });
  // An expectation rather than an assertion, so a failure here still goes on to release the run
  // and wait for it to end.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  go_on.set_value();
  for (int i = 0; i < 30000 && own_state->busy->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(own_state->busy->load());
}

TEST_F(FaceIndexRun, TheEndKeepsPeopleWithIgnoredFacesAndRecordsFailures) {
  run_face_index_job(app(), state().catalog_connection, state().faces_dir, state().cancel,
                     state().edit_generation);
  // An empty catalog gives one event, the failure, with no opening event before it. Called
  // directly, the job makes the same check as the command and records the reason itself.
  auto failed = events().named(kFaceIndexProgressEvent);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload["status"], "failed");
  EXPECT_EQ(failed[0].payload["error"], "Scan a folder with readable photos before finding people");

  int64_t ignored_only = 0;
  {
    auto lock = state().lock_catalog();
    auto& db = lock.db();
    int64_t folder = testing::add_folder(db, "/lib");
    int64_t photo =
        testing::add_photo(db, folder, "/lib/a.jpg", "complete", recognition::face_model_version(640));
    ignored_only = testing::add_person(db);
    testing::FaceRow row;
    row.photo = photo;
    row.person = ignored_only;
    row.ignored = 1;
    testing::add_face(db, row);
    testing::add_person(db);  // no face at all
  }
  events().clear();
  run_face_index_job(app(), state().catalog_connection, state().faces_dir, state().cancel,
                     state().edit_generation);
  auto emitted = events().named(kFaceIndexProgressEvent);
  ASSERT_EQ(emitted.size(), 2u);  // no photo was pending
  EXPECT_EQ(emitted[0].payload["completed"], 1);
  EXPECT_EQ(emitted[1].payload["status"], "complete");
  // Of the two unnamed people, the one whose single face is ignored stays and the one with no face
  // goes. An ignored face still counts as a face here; skipping it would delete a person that a
  // row in faces refers to.
  EXPECT_EQ(db_scalar("SELECT GROUP_CONCAT(id) FROM people"), std::to_string(ignored_only));
}

}  // namespace
}  // namespace kavro::indexing
