/*
 * Drives the availability refresh through the shell commands and checks its results in the stored
 * word and in the "library-folders" events. Requesting the library state is what sends out the
 * probes, so the tests that need a failing or hanging listing arrange it in the FakeEnv before
 * that request. The probes run on threads of their own; the tests therefore wait for an event, or
 * for wait_idle, before they judge the outcome. Where time matters, the fake's manual clock is
 * stepped by hand.
 */
#include "library/refresh.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "library/folders.h"
#include "support/catalog_fixture.h"
#include "support/fake_env.h"

namespace kavro::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AvailabilityRefresh : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    env_ = std::make_shared<testing::FakeEnv>();
    // source_env prefers an Env registered with the shell, so the fake has to be in place before
    // the first state request.
    app().manage<util::env::Env>(env_);
  }
  void TearDown() override {
    // A listing left hanging would keep its probe marked as probing and run wait_idle to its
    // limit, so hung listings are let go first.
    env_->release();
    wait_idle();
    AppFixture::TearDown();
  }
  fs::path dir(const std::string& rel) {
    fs::path p = temp_ / rel;
    fs::create_directories(p);
    // canonical fails on a path that does not exist, so the directory is created before.
    return fs::canonical(p);
  }
  int64_t add(const fs::path& p) {
    auto r = call("set_library_folder", {{"folder", p.string()}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // Takes the folder just added to be the last in the reply; 0 stands for a failed call.
    return r.ok() ? r->at("folders").back().at("id").get<int64_t>() : 0;
  }
  std::string word(int64_t id) {
    auto lock = state().lock_catalog();
    return testing::scalar(lock.db(), "SELECT availability FROM folders WHERE id=" + std::to_string(id));
  }
  core::Json library_state() {
    auto r = call("get_library_state");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : core::Json();
  }
  // Whether some "library-folders" event reports `id` with `availability`.
  bool wait_word(int64_t id, const std::string& availability, std::chrono::milliseconds timeout = 60s) {
    return events().wait_for(
        "library-folders",
        [&](const shell::Json& list) {
          for (const auto& f : list)
            if (f.at("id") == id && f.at("availability") == availability) return true;
          return false;
        },
        timeout);
  }
  size_t folder_events() { return events().named("library-folders").size(); }
  void wait_idle() {
    // 12000 rounds of 5 ms give the probes at least 60 s. The mutex is released before each sleep
    // so that other threads can take it.
    for (int i = 0; i < 12000; ++i) {
      {
        std::lock_guard lock(state().source_probes->mutex);
        bool running = false;
        for (auto& [id, p] : state().source_probes->probes) running |= p.probing;
        if (!running) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "probes still running";
  }

  std::shared_ptr<testing::FakeEnv> env_;
};

TEST_F(AvailabilityRefresh, EachFolderGetsItsWordThroughTheEvent) {
  int64_t ok = add(dir("ok"));
  int64_t gone = add(dir("gone"));
  int64_t file = add(dir("file"));
  int64_t locked = add(dir("locked"));
  // The folders are added while they exist and spoiled afterwards; a plain file in a folder's
  // place counts as missing too.
  fs::remove(temp_ / "gone");
  fs::remove(temp_ / "file");
  testing::write_file(temp_ / "file", "not a folder");
  env_->fail_listing(temp_ / "locked", {EACCES, EACCES, EACCES});

  auto st = library_state();
  for (const auto& f : st.at("folders")) EXPECT_EQ(f.at("availability"), "unknown");  // the stored words

  EXPECT_TRUE(wait_word(ok, "available"));
  EXPECT_TRUE(wait_word(gone, "missing"));
  EXPECT_TRUE(wait_word(file, "missing"));
  EXPECT_TRUE(wait_word(locked, "permissionDenied"));
  wait_idle();
  EXPECT_EQ(word(ok), "available");
  EXPECT_EQ(word(locked), "permissionDenied");
  // The next state carries the words stored by the refresh.
  st = library_state();
  // Index 0 is "ok" and index 1 is "gone", in the order they were added.
  EXPECT_EQ(st.at("folders")[0].at("available"), true);
  EXPECT_EQ(st.at("folders")[1].at("availability"), "missing");
}

TEST_F(AvailabilityRefresh, HungProbeIsUnresponsiveAfterTheDeadlineThenItsWord) {
  env_->use_manual_clock();
  fs::path share = dir("share");
  int64_t id = add(share);
  env_->hang_listing(share);

  auto st = library_state();  // answers at once although the probe hangs
  EXPECT_EQ(st.at("folders")[0].at("availability"), "unknown");
  ASSERT_TRUE(env_->wait_hanging(1));

  // 7 s is one short of kProbeDeadline, so the word must not have turned yet; the next second
  // completes the 8.
  env_->advance(7s);
  ASSERT_TRUE(env_->wait_deadlines_ahead());
  EXPECT_FALSE(wait_word(id, "unresponsive", 0ms));
  env_->advance(1s);
  ASSERT_TRUE(wait_word(id, "unresponsive"));
  EXPECT_EQ(word(id), "unresponsive");

  // While the probe hangs the folder is not probed again, however much later.
  env_->advance(60s);
  st = library_state();
  EXPECT_EQ(st.at("folders")[0].at("availability"), "unresponsive");
  // The clock has moved 7 + 1 + 60 = 68 s, well past kProbeSpacing, so only the probe still being
  // out holds back a second one.
  EXPECT_EQ(env_->listing_calls(share), 1);

  env_->release();
  ASSERT_TRUE(wait_word(id, "available"));
  wait_idle();
  EXPECT_EQ(word(id), "available");
  // One event for "unresponsive" and one for "available".
  EXPECT_EQ(folder_events(), 2u);
}

TEST_F(AvailabilityRefresh, AFolderIsProbedAtMostOnceIn20Seconds) {
  env_->use_manual_clock();
  fs::path photos = dir("photos");
  int64_t id = add(photos);
  library_state();
  ASSERT_TRUE(wait_word(id, "available"));
  wait_idle();
  EXPECT_EQ(env_->listing_calls(photos), 1);

  env_->advance(5s);
  library_state();
  env_->advance(14s);  // 19 s after the probe ended
  library_state();
  wait_idle();
  EXPECT_EQ(env_->listing_calls(photos), 1);

  env_->advance(6s);  // 25 s
  library_state();
  wait_idle();
  EXPECT_EQ(env_->listing_calls(photos), 2);
  // The same word again changes no row and sends no event.
  EXPECT_EQ(folder_events(), 1u);
}

// Both folders change while their probes hang: one row is deleted, the other keeps its id but gets
// a new path. The answers belong to the old paths, so neither is stored or sent.
TEST_F(AvailabilityRefresh, AProbeOfAFolderRemovedOrMovedMeanwhileChangesNothing) {
  fs::path a = dir("a"), b = dir("b");
  int64_t ida = add(a);
  int64_t idb = add(b);
  env_->hang_listing(a);
  env_->hang_listing(b);
  library_state();
  ASSERT_TRUE(env_->wait_hanging(2));
  ASSERT_TRUE(call("remove_library_folder", {{"folderId", ida}}).ok());
  {
    auto lock = state().lock_catalog();
    ASSERT_TRUE(lock->exec("UPDATE folders SET path='/elsewhere' WHERE id=" + std::to_string(idb)).ok());
  }
  env_->release();
  wait_idle();
  EXPECT_EQ(folder_events(), 0u);
  EXPECT_EQ(word(idb), "unknown");
}

// A scan that ends while a probe is out knows the folder better than the
// probe, which looked before it: the probe's late word leaves the scan's.
TEST_F(AvailabilityRefresh, AWordWrittenWhileTheProbeWasOutStays) {
  fs::path share = dir("share");
  int64_t id = add(share);
  env_->hang_listing(share);
  library_state();
  ASSERT_TRUE(env_->wait_hanging(1));
  {
    auto lock = state().lock_catalog();
    // Plays the part of the scan. "missing" differs from what a probe of this existing folder
    // would answer, so an overwrite would show.
    ASSERT_TRUE(lock->exec("UPDATE folders SET availability='missing' WHERE id=" + std::to_string(id)).ok());
  }
  env_->release();
  wait_idle();
  EXPECT_EQ(word(id), "missing");
  EXPECT_EQ(folder_events(), 0u);
}

}  // namespace
}  // namespace kavro::library
