#include "indexing/job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "imaging/derivatives.h"
#include "recognition/models.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::indexing {
namespace {

namespace fs = std::filesystem;
using testing::rows;
using testing::scalar;

TEST(WorkerCount, OneToFourWorkers) {
  const std::pair<std::optional<unsigned>, size_t> cases[] = {{std::nullopt, 2}, {0u, 1}, {1u, 1}, {2u, 1},
                                                              {3u, 2},           {5u, 4}, {8u, 4}, {64u, 4}};
  for (const auto& [reported, workers] : cases)
    EXPECT_EQ(worker_count(reported), workers) << (reported ? int(*reported) : -1);
}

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
      EXPECT_EQ(got->string(), *c.path);
    }
  }
}

class IndexPipeline : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    lib_ = temp_.path() / "lib";
    fs::create_directories(lib_);
    fs::create_directories(state().faces_dir);
    for (const char* name : {"sample2.jpg", "sample3.jpg"})
      fs::copy_file(fs::path(KAVRO_SOURCE_DIR) / "tests/data/downloads/photos" / name, lib_ / name);
    std::ofstream(lib_ / "broken.jpg") << "not a photo";
    auto lock = state().lock_catalog();
    int64_t folder = testing::add_folder(lock.db(), lib_.string());
    for (const char* name : {"broken.jpg", "sample2.jpg", "sample3.jpg"}) {
      const std::string path = (lib_ / name).string();
      pending_.push_back({testing::add_photo(lock.db(), folder, path), path, std::nullopt});
    }
  }
  IndexJobContext job(size_t workers) {
    return {
        state().catalog_connection, state().faces_dir, state().cancel, 640, state().edit_generation, workers};
  }
  fs::path lib_;
  std::vector<PendingPhoto> pending_;
  std::vector<Group> groups_;
  IndexProgress progress_;
};

TEST_F(IndexPipeline, CommitsInListOrderWhateverTheWorkers) {
  pending_[1].rewrite_preview = temp_.path() / "preview.jpg";
  for (size_t workers : {1u, 3u}) {
    events().clear();
    progress_ = {};
    auto st = index_pending(job(workers), groups_, pending_, progress_, app());
    ASSERT_TRUE(st.ok()) << st.error();
    auto emitted = events().named(kFaceIndexProgressEvent);
    ASSERT_EQ(emitted.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(emitted[i].payload["currentFile"], pending_[i].path) << workers;
      EXPECT_EQ(emitted[i].payload["completed"], int64_t(i + 1));
    }
    EXPECT_EQ(emitted[2].payload["failed"], 1);
  }
  auto lock = state().lock_catalog();
  auto photos = rows(lock.db(), "SELECT face_status, thumbnail_version FROM photos ORDER BY path");
  EXPECT_EQ(photos[0][0], "failed");
  EXPECT_EQ(photos[1], (std::vector<std::string>{"complete", std::string(imaging::kPreviewVersion)}));
  EXPECT_EQ(photos[2][0], "complete");
  EXPECT_TRUE(fs::is_regular_file(temp_.path() / "preview.jpg"));
  EXPECT_NE(scalar(lock.db(), "SELECT COUNT(*) FROM faces"), "0");
}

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
    testing::exec_ok(lock.db(), "DROP TABLE face_index_state");
  }
  auto st = index_pending(job(2), groups_, pending_, progress_, app());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("face_index_state"), std::string::npos) << st.error();
  EXPECT_TRUE(events().named(kFaceIndexProgressEvent).empty());
}

class DetectorSize : public testing::AppFixture {};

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
  EXPECT_FALSE(state().busy->load());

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

}  // namespace
}  // namespace kavro::indexing
