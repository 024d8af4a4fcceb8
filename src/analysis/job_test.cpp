#include "analysis/job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/open.h"
#include "support/catalog_file.h"
#include "support/describe_models.h"
#include "support/catalog_fixture.h"
#include "support/faults.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace kavro::analysis {
namespace {

namespace fs = std::filesystem;
using testing::rows;
using testing::scalar;
using namespace std::chrono_literals;

fs::path sample(int i) {
  return testing::source_dir() / "tests/data/downloads/photos" / ("sample" + std::to_string(i) + ".jpg");
}

class Analysis : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    lib_ = temp_.path() / "lib";
    fs::create_directories(lib_);
    for (int i = 1; i <= 3; ++i) fs::copy_file(sample(i), lib_ / ("photo" + std::to_string(i) + ".jpg"));
    auto r = call("set_library_folder", {{"folder", lib_.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
  }

  void wait_idle() {
    for (int i = 0; i < 12000 && state().busy->load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(state().busy->load()) << "the job did not end";
  }
  // A scan, and the analysis the scan thread runs after it.
  void scan() {
    auto started = call("begin_library_index");
    ASSERT_TRUE(started.ok()) << started.error();
    wait_idle();
  }
  std::string one(const std::string& q) {
    auto lock = state().lock_catalog();
    return scalar(lock.db(), q);
  }
  // (stage, status) of every "analysis-progress" whose status changed.
  std::vector<std::pair<std::string, std::string>> stages() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events().named("analysis-progress")) {
      std::pair<std::string, std::string> s{e.payload.at("stage"), e.payload.at("status")};
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  core::Json analysis_state() {
    auto r = call("get_analysis_state");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : core::Json();
  }
  // Model files in place, so the description stage is offered.
  void place_description_models() {
    testing::place_model_files(*app().state<describe::DescribeModel>());
  }

  // How the description stage's failure with the stand-in model files
  // begins: the helper program, when the build has one beside the tests,
  // cannot load them (its last words may follow).
  std::string description_start_failure() {
    if (!describe::helper_program().ok()) {
      return "The search-by-description helper is missing from this copy of Kavro. Reinstall Kavro.";
    }
    return "The description model could not start: it quit";
  }

  fs::path lib_;
};

using Stages = std::vector<std::pair<std::string, std::string>>;

TEST_F(Analysis, AScanIsFollowedByDetailsAndFaces) {
  scan();
  // The face pass classifies what it analyses, so composition has nothing
  // left to do.
  EXPECT_EQ(stages(), (Stages{{"details", "running"}, {"details", "complete"}}));
  EXPECT_FALSE(events().named("face-index-progress").empty());
  EXPECT_EQ(one("SELECT status FROM face_index_state"), "complete");
  EXPECT_EQ(one("SELECT COUNT(*) FROM photo_metadata"), "3");
  EXPECT_EQ(one("SELECT COUNT(*) FROM photos WHERE composition_status IS NULL"), "0");

  core::Json s = analysis_state();
  EXPECT_EQ(s.at("progress").at("status"), "complete");
  EXPECT_EQ(s.at("details").at("read"), 3);
  EXPECT_TRUE(s.at("describe").is_null());
  EXPECT_EQ(s.at("progress").at("revision").get<int64_t>(),
            std::stoll(one("SELECT value FROM settings WHERE key='catalog_revision'")));

  // Everything current: the chain asks and runs nothing, and says nothing.
  events().clear();
  auto again = call("begin_analysis");
  ASSERT_TRUE(again.ok()) << again.error();
  wait_idle();
  EXPECT_TRUE(events().named("analysis-progress").empty());
  EXPECT_TRUE(events().named("face-index-progress").empty());
  EXPECT_EQ(analysis_state().at("progress"), s.at("progress"));
}

// A chain that found nothing to do remembers what it found that from, and
// the next one asks again as soon as any of it changed: each edit below
// leaves one pass with work, which the next chain does.
TEST_F(Analysis, AChainThatFoundNothingToDoAsksAgainOnceItsInputsChange) {
  scan();
  auto settled = app().state<SettledAnalysis>();
  ASSERT_TRUE(settled);
  auto now = [&] {
    auto lock = state().lock_catalog();
    return settled_inputs(lock.db());
  };
  // The scan's chain ran passes: what they left is not yet known to be settled.
  auto again = [&] {
    events().clear();
    auto r = call("begin_analysis");
    ASSERT_TRUE(r.ok()) << r.error();
    wait_idle();
  };
  again();
  ASSERT_TRUE(now().has_value());
  EXPECT_EQ(settled->inputs, now());
  EXPECT_TRUE(events().named("analysis-progress").empty());

  struct Edit {
    const char* sql;
    Stages stages;       // of the chain after the edit
    bool faces = false;  // whether the face pass runs
  };
  const std::vector<Edit> edits = {
      {"UPDATE photo_metadata SET version=0 WHERE photo_id=(SELECT MIN(id) FROM photos)",
       {{"details", "running"}, {"details", "complete"}}},
      {"UPDATE photos SET composition_status=NULL WHERE id=(SELECT MIN(id) FROM photos)",
       {{"composition", "running"}, {"composition", "complete"}}},
      {"UPDATE photos SET face_status='pending' WHERE id=(SELECT MIN(id) FROM photos)", {}, true},
      // Another detector size: every photo's faces are of another version.
      {"UPDATE face_index_state SET detector_size=1280", {}, true},
      {"UPDATE face_index_state SET detector_size=640", {}, true},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.sql);
    {
      auto lock = state().lock_catalog();
      ASSERT_TRUE(lock.db().exec(e.sql).ok());
    }
    EXPECT_NE(settled->inputs, now());
    again();
    EXPECT_EQ(stages(), e.stages);
    EXPECT_EQ(events().named("face-index-progress").empty(), !e.faces);
    // Then nothing is left, and the chain after says so without a pass.
    again();
    EXPECT_TRUE(events().named("analysis-progress").empty());
    EXPECT_TRUE(events().named("face-index-progress").empty());
    EXPECT_EQ(settled->inputs, now());
  }

  // A source whose availability changed is asked about again too.
  {
    auto lock = state().lock_catalog();
    ASSERT_TRUE(lock.db().exec("UPDATE folders SET availability='unknown'").ok());
  }
  EXPECT_NE(settled->inputs, now());
  again();
  EXPECT_EQ(settled->inputs, now());
}

// The scan state carries the run's mark from the start answer until the
// chain after the scan has ended, also for a page that reads it while the
// chain runs; the run's last "scan-progress" comes after the chain.
TEST_F(Analysis, TheScanStateMarksTheRunUntilTheChainAfterTheScanHasEnded) {
  std::optional<core::Json> mid_chain;  // the library's scan, read while the details pass runs
  bool busy_then = false;
  events().set_hook([&](std::string_view name, const shell::Json& payload) {
    if (name != "analysis-progress" || payload.at("status") != "running" || mid_chain) return;
    auto library = call("get_library_state");
    mid_chain = library.ok() ? library->at("scan") : core::Json();
    busy_then = state().busy->load();
  });
  auto started = call("begin_library_index");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->at("chainRunning"), true);
  wait_idle();
  events().set_hook({});

  ASSERT_TRUE(mid_chain.has_value()) << "the details pass did not run";
  EXPECT_EQ(mid_chain->at("status"), "complete");
  EXPECT_EQ(mid_chain->at("chainRunning"), true);
  EXPECT_TRUE(busy_then);

  auto all = events().events();
  size_t last_scan = 0, last_chain = 0, scans = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == "scan-progress") last_scan = i, ++scans;
    if (all[i].name == "analysis-progress" || all[i].name == "face-index-progress") last_chain = i;
  }
  ASSERT_GT(last_chain, 0u);
  EXPECT_GT(last_scan, last_chain);
  for (size_t i = 0, seen = 0; i < all.size(); ++i) {
    if (all[i].name != "scan-progress") continue;
    EXPECT_EQ(all[i].payload.at("chainRunning"), ++seen < scans) << all[i].payload.dump();
  }
  EXPECT_EQ(all[last_scan].payload.at("status"), "complete");
  auto after = call("get_library_state");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->at("scan").at("chainRunning"), false);
  EXPECT_EQ(after->at("scan").at("startedAt"), started->at("startedAt"));
}

TEST_F(Analysis, BeginAnalysisWhileBusyIsRefused) {
  state().busy->store(true);
  auto r = call("begin_analysis");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Wait for the current scan, face index, or export to finish");
  state().busy->store(false);
}

// The chain has a thread of its own: images served from the blocking pool do
// not wait behind it, even with one thread in that pool.
TEST_F(Analysis, ImagesAreServedWhileTheChainRuns) {
  shell::HeadlessShell own(temp_.path() / "own", 2, 1);
  ASSERT_TRUE(app::setup(own.handle()).ok());
  auto own_state = own.handle().state<core::AppState>();
  std::promise<void> served;
  auto answer = served.get_future();
  {
    // The chain's first question waits for the catalog.
    auto lock = own_state->lock_catalog();
    ASSERT_TRUE(start(own.handle(), own_state).ok());
    own.handle().runtime().spawn_blocking([&served] { served.set_value(); });
    EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
  }
  for (int i = 0; i < 6000 && own_state->busy->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(own_state->busy->load());
}

TEST_F(Analysis, AChainThatCannotStartFreesTheBusyFlag) {
  {
    testing::FailThreadStarts refuse(0);
    auto r = start(app(), state_);
    EXPECT_EQ(refuse.refused(), 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Could not start the analysis: ", 0), 0u) << r.error();
  }
  EXPECT_FALSE(state().busy->load());
}

TEST_F(Analysis, AStopDuringDetailsEndsTheChain) {
  scan();
  {
    auto lock = state().lock_catalog();
    ASSERT_TRUE(lock.db().exec("DELETE FROM photo_metadata; UPDATE photos SET face_status='pending'").ok());
  }
  events().clear();
  state().cancel->store(true);
  AnalysisJob::from_state(app(), state()).run();
  EXPECT_EQ(stages(), (Stages{{"details", "running"}, {"details", "failed"}}));
  EXPECT_EQ(events().named("analysis-progress").back().payload.at("error"), "Stopped by user. Resume to continue.");
  EXPECT_TRUE(events().named("face-index-progress").empty());
}

TEST_F(Analysis, TheDescriptionStageRunsWhenTheModelFilesArePresent) {
  place_description_models();
  scan();
  auto s = stages();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), (std::pair<std::string, std::string>{"describe", "failed"}));
  core::Json st = analysis_state();
  // The helper program beside the tests cannot load the stand-in model files.
  std::string error = st.at("progress").at("error");
  EXPECT_EQ(error.substr(0, description_start_failure().size()), description_start_failure()) << error;
  EXPECT_EQ(st.at("progress").at("total"), 3);
  EXPECT_EQ(st.at("describe"), (core::Json{{"described", 0}, {"pending", 3}, {"failed", 0}}));

  // Composition pending again, details and faces current: composition runs
  // and the description stage after it.
  {
    auto lock = state().lock_catalog();
    ASSERT_TRUE(lock.db().exec("UPDATE photos SET composition_status=NULL").ok());
  }
  events().clear();
  ASSERT_TRUE(call("begin_analysis").ok());
  wait_idle();
  EXPECT_EQ(stages(), (Stages{{"composition", "running"},
                              {"composition", "complete"},
                              {"describe", "running"},
                              {"describe", "failed"}}));
}

TEST_F(Analysis, AStopDuringCompositionSkipsTheDescriptionStage) {
  place_description_models();
  scan();
  {
    auto lock = state().lock_catalog();
    ASSERT_TRUE(lock.db().exec("UPDATE photos SET composition_status=NULL").ok());
  }
  events().clear();
  // The stop lands as the composition stage says it runs, on the run's own
  // thread: however the machine schedules it, the stage cannot end first.
  bool stopped = false;
  events().set_hook([&](std::string_view name, const shell::Json& p) {
    if (name != "analysis-progress" || p.at("stage") != "composition" || p.at("status") != "running") return;
    stopped = true;
    state().cancel->store(true);
  });
  AnalysisJob::from_state(app(), state()).run();
  events().set_hook({});
  EXPECT_TRUE(stopped);
  EXPECT_EQ(stages(), (Stages{{"composition", "running"}, {"composition", "failed"}}));
  EXPECT_EQ(events().named("analysis-progress").back().payload.at("error"), "Stopped by user. Resume to continue.");
}

TEST(DescribeCounts, PendingFollowsVersionSizeAndTime) {
  testing::TempDir temp;
  auto db = testing::open_catalog(temp.path() / "catalog.sqlite", temp.path() / "backups");
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(db->exec("INSERT INTO folders(id,path,created_at) VALUES(1,'/lib','t');"
                       "INSERT INTO photos(id,folder_id,path,file_name,status,size_bytes,modified_at,created_at,"
                       "updated_at) VALUES"
                       "(1,1,'/lib/a.jpg','a','complete',10,'m1','t','t'),"
                       "(2,1,'/lib/b.jpg','b','complete',10,'m1','t','t'),"
                       "(3,1,'/lib/c.jpg','c','complete',10,NULL,'t','t'),"
                       "(4,1,'/lib/d.jpg','d','failed',10,'m1','t','t'),"
                       "(5,1,'/lib/e.jpg','e','complete',10,'m1','t','t'),"
                       "(6,1,'/lib/f.jpg','f','complete',10,'m1','t','t');"
                       "INSERT INTO photo_descriptions(photo_id,model_version,size_bytes,modified_at,vector,"
                       "failure_reason,described_at) VALUES"
                       "(1,'embeddinggemma-2-q8-1/140',10,'m1',x'00','',  't'),"   // current, described
                       "(2,'embeddinggemma-2-q8-1/140',10,'m1',NULL,'bad','t'),"   // current, failed
                       "(3,'embeddinggemma-2-q8-1/140',10,NULL,x'00',NULL,'t'),"   // NULL time matches NULL
                       "(5,'embeddinggemma-2-q8-1/139',10,'m1',x'00',NULL,'t'),"   // another version: pending
                       "(6,'embeddinggemma-2-q8-1/140',11,'m1',x'00',NULL,'t')")  // another size: pending
                  .ok());
  auto s = describe::summary(*db);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->pending, 2);
  EXPECT_EQ(s->described, 3);  // 1, 3 and 6 (6 still counts until it is redone)
  EXPECT_EQ(s->failed, 1);
  auto p = describe::has_pending(*db);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(*p);
  ASSERT_TRUE(db->exec("DELETE FROM photo_descriptions WHERE photo_id IN (5,6);"
                       "UPDATE photos SET status='failed' WHERE id IN (5,6)")
                  .ok());
  EXPECT_FALSE(*describe::has_pending(*db));
}

}  // namespace
}  // namespace kavro::analysis
