// A scan whose data folder fills up on the way, on a small file system of its
// own (a tmpfs of 16 MB, room for the catalog and its log, where this test
// may mount one): the scan ends with its failure
// told in the user's words, whatever write met the full disk, and the state
// the interface reads says so, even though the state row could not take it;
// Stop changes nothing then; once space is free again, a new scan starts and
// catalogues every photo.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/dispatch.h"
#include "app/setup.h"
#include "core/state.h"
#include "scan/commands.h"
#include "shell/headless.h"
#include "support/catalog_fixture.h"
#include "support/images.h"
#include "support/temp_dir.h"

namespace kavro::scan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills the file system that holds `file` with it, up to `leave` bytes.
void fill(const fs::path& file, uint64_t leave) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(4096, 'x');
  for (;;) {
    std::error_code ec;
    const auto space = fs::space(file.parent_path(), ec);
    if (ec || space.available <= leave) break;
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), space.available - leave)));
    out.flush();
    if (!out) break;
  }
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = temp_.path() / "data";
    fs::create_directories(data_);
    if (::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=16m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
    shell_ = std::make_unique<shell::HeadlessShell>(data_);
    ASSERT_TRUE(app::setup(shell_->handle()).ok());
    state_ = shell_->handle().state<core::AppState>();
    ASSERT_TRUE(state_);
  }
  void TearDown() override {
    shell_.reset();
    state_.reset();
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
  }

  Result<core::Json> call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = app::call_command(shell_->handle(), name, args);
    if (!r) return fail("no answer");
    return std::move(*r);
  }
  void wait_idle() {
    for (int i = 0; i < 6000 && state_->busy->load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(state_->busy->load()) << "the scan did not end";
  }
  core::Json scan_state() {
    auto r = call("get_library_state");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r->at("scan") : core::Json();
  }

  testing::TempDir temp_;
  fs::path data_;
  bool mounted_ = false;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<core::AppState> state_;
};

TEST_F(FullDisk, AScanThatFillsTheDiskEndsWithItsFailureAndAnotherRunsOnceThereIsSpace) {
  const fs::path lib = temp_.path() / "lib";
  fs::create_directories(lib);
  testing::save_image(testing::pattern_image(64, 48, 3).get(), lib / "p0000.jpg");
  const std::string bytes = testing::read_file(lib / "p0000.jpg");
  constexpr int kPhotos = 120;
  for (int i = 1; i < kPhotos; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%04d.jpg", i);
    testing::write_file(lib / name, bytes);
  }
  ASSERT_TRUE(call("set_library_folder", {{"folder", lib.string()}}).ok());
  // Room for the start of the scan, and for some of its photos.
  fill(data_ / "filler", 400 * 1024);

  auto started = call("begin_library_index");
  ASSERT_TRUE(started.ok()) << started.error();
  wait_idle();
  core::Json s = scan_state();
  EXPECT_EQ(s.at("status"), "failed") << s.dump();
  EXPECT_LT(s.at("completed"), kPhotos) << "the disk filled only after the scan";
  ASSERT_TRUE(s.at("error").is_string()) << s.dump();
  // The step's sentence, the full disk in the user's words.
  const std::string error = s.at("error");
  EXPECT_TRUE(error.starts_with("Could not ") && error.ends_with(": the disk is full")) << error;
  EXPECT_TRUE(s.at("currentFile").is_null());
  // The last "scan-progress" says the same.
  auto told = shell_->events().named("scan-progress");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().payload.at("status"), "failed");
  EXPECT_EQ(told.back().payload.at("error"), s.at("error"));

  // Nothing runs, so Stop changes nothing; a scan now meets the full disk at once.
  ASSERT_TRUE(call("stop_operation").ok());
  EXPECT_EQ(scan_state(), s);
  auto refused = call("begin_library_index");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Could not start scan: the disk is full");
  EXPECT_FALSE(state_->busy->load());

  fs::remove(data_ / "filler");
  auto again = call("begin_library_index");
  ASSERT_TRUE(again.ok()) << again.error();
  wait_idle();
  s = scan_state();
  EXPECT_EQ(s.at("status"), "complete") << s.dump();
  EXPECT_EQ(s.at("completed"), kPhotos);
  EXPECT_EQ(s.at("failed"), 0);
  auto lock = state_->lock_catalog();
  EXPECT_EQ(testing::scalar(lock.db(), "SELECT count(*) FROM photos WHERE status='complete'"),
            std::to_string(kPhotos));
}

}  // namespace
}  // namespace kavro::scan
