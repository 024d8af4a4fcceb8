// A fault that escapes a job: for each of the four jobs (and for the analysis
// and the faces chained after a scan), a fault thrown from inside the job's
// own thread, as an interface that throws from its event handler would, ends
// the job as a failure of that job. Its record and its last event say so
// with the job's sentence, no record is left saying a job runs, the busy flag
// is free again, and the fault is one of the diagnostic report's error lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scan/commands.h"
#include "support/catalog_fixture.h"
#include "support/images.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Thrown where a fault of no standard kind escapes.
struct NotAStandardFault {};

class JobFaults : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    lib_ = temp_.path() / "lib";
    fs::create_directories(lib_);
    for (int i = 1; i <= 2; ++i) fs::copy_file(testing::sample_photo(i), lib_ / ("p" + std::to_string(i) + ".jpg"));
    auto added = call("set_library_folder", {{"folder", lib_.string()}});
    ASSERT_TRUE(added.ok()) << added.error();
  }
  void TearDown() override {
    events().set_hook(nullptr);
    wait_idle();
    AppFixture::TearDown();
  }

  // Waits for the job's thread to let go of the busy flag.
  void wait_idle() {
    for (int i = 0; i < 30000 && state().busy->load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(state().busy->load()) << "the job did not end";
  }
  core::Json answer(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = call(command, args);
    EXPECT_TRUE(r.ok()) << command << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : core::Json();
  }
  // Each job's record as its command answers it.
  core::Json record(const std::string& job) {
    if (job == "scan") return answer("get_library_state").at("scan");
    if (job == "analysis") return answer("get_analysis_state").at("progress");
    if (job == "face index") return answer("get_face_index_state");
    return answer("get_export_progress");
  }

  fs::path lib_;
};

TEST_F(JobFaults, AFaultInsideEachJobEndsItAsThatJobsFailure) {
  // The photos to analyse, index and export: a scan without a fault.
  ASSERT_TRUE(scan::begin_library_index(app(), scan::AfterScan::Nothing).ok());
  wait_idle();
  ASSERT_EQ(q("SELECT status FROM scan_state"), "complete");
  const std::string photos = q("SELECT json_group_array(id) FROM photos");
  const std::string zip = (temp_.path() / "out.zip").string();

  const std::string unknown = "unknown error";
  const std::string standard = "the interface went away";
  const std::string faces_stopped = "Local face indexing stopped unexpectedly. Resume to retry unfinished photos.";
  const struct {
    const char* name;
    const char* job;      // as the report names the job started
    const char* record;   // the record that says how it ended
    const char* event;    // the event that throws, on the job's thread
    const char* status;   // ... the first time its payload has this status
    bool standard_fault;  // a std::runtime_error, else a fault of no standard kind
    std::function<Result<core::Json>()> start;
    std::string sentence;  // the record's error afterwards
  } cases[] = {
      {"the scan", "scan", "scan", "scan-progress", "scanning", false,
       [&] { return call("begin_library_index"); }, "The scan stopped unexpectedly: " + unknown},
      {"the analysis", "analysis", "analysis", "analysis-progress", "running", true,
       [&] { return call("begin_analysis"); }, "The photo analysis stopped unexpectedly: " + standard},
      {"the analysis after a scan", "scan", "analysis", "analysis-progress", "running", false,
       [&] { return call("begin_library_index"); }, "The photo analysis stopped unexpectedly: " + unknown},
      {"the faces after a scan", "scan", "face index", "face-index-progress", "indexing", true,
       [&] { return call("begin_library_index"); }, faces_stopped},
      {"the face index", "face index", "face index", "face-index-progress", "indexing", false,
       [&] { return call("begin_face_index"); }, faces_stopped},
      // (The export's first record goes out from the command, before the
      // job's thread starts; its thread's records have photos written.)
      {"the export", "export", "export", "export-progress", "running", true,
       [&] {
         return call("begin_export", {{"scope", {{"type", "photos"}, {"photoIds", nlohmann::json::parse(photos)}}},
                                      {"destination", zip},
                                      {"nameByDate", false}});
       },
       "Could not write the zip: " + standard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> thrown{false};
    events().clear();
    events().set_hook([&](std::string_view name, const shell::Json& payload) {
      if (name != c.event || payload.value("status", "") != c.status) return;
      if (name == "export-progress" && payload.value("completed", 0) == 0) return;
      if (thrown.exchange(true)) return;
      if (c.standard_fault) throw std::runtime_error(standard);
      throw NotAStandardFault{};
    });
    auto started = c.start();
    ASSERT_TRUE(started.ok()) << started.error();
    wait_idle();
    events().set_hook(nullptr);
    ASSERT_TRUE(thrown.load());

    // The record and its last event tell the failure.
    const core::Json ended = record(c.record);
    EXPECT_EQ(ended.at("status"), "failed") << ended.dump();
    EXPECT_EQ(ended.at("error"), c.sentence) << ended.dump();
    const auto sent = events().named(c.event);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().payload.at("status"), "failed");
    EXPECT_EQ(sent.back().payload.at("error"), c.sentence);
    // A scan's run ends with its last record, the chain over.
    if (std::string(c.job) == "scan") {
      const auto scans = events().named("scan-progress");
      ASSERT_FALSE(scans.empty());
      EXPECT_EQ(scans.back().payload.at("chainRunning"), false);
    }

    // No record is left saying a job runs.
    EXPECT_NE(record("scan").at("status"), "scanning");
    EXPECT_NE(record("analysis").at("status"), "running");
    EXPECT_NE(record("face index").at("status"), "indexing");
    EXPECT_NE(record("export").at("status"), "running");

    // The report's last error line is the fault, with its own text.
    const std::string report =
        answer("get_diagnostic_report", {{"recentErrors", nlohmann::json::array()}, {"copy", false}}).at("text");
    const std::string own = c.standard_fault ? standard : unknown;
    const std::string line = std::string(" · ") + c.job + " · " + c.sentence +
                             (c.sentence.find(own) == std::string::npos ? " (" + own + ")" : "") + "\n";
    EXPECT_NE(report.find(line), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with(line)) << report;
  }
}

// Each fault is kept once, in order, under the error lines' heading.
TEST_F(JobFaults, TheReportCountsTheFaultsWithTheWindowsErrors) {
  for (int run = 0; run < 2; ++run) {
    std::atomic<bool> thrown{false};
    events().set_hook([&](std::string_view name, const shell::Json& payload) {
      if (name == "scan-progress" && payload.value("status", "") == "scanning" && !thrown.exchange(true))
        throw NotAStandardFault{};
    });
    ASSERT_TRUE(call("begin_library_index").ok());
    wait_idle();
    events().set_hook(nullptr);
  }
  const std::string report =
      answer("get_diagnostic_report", {{"recentErrors", {"10:00:00 · interface · first"}}, {"copy", false}}).at("text");
  const std::regex lines(
      "Errors in this window \\(3, oldest first\\)\n"
      "   10:00:00 · interface · first\n"
      "   \\d\\d:\\d\\d:\\d\\d · scan · The scan stopped unexpectedly: unknown error\n"
      "   \\d\\d:\\d\\d:\\d\\d · scan · The scan stopped unexpectedly: unknown error\n$");
  EXPECT_TRUE(std::regex_search(report, lines)) << report;
}

}  // namespace
}  // namespace kavro
