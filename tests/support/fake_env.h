// An Env for tests: the real system unless told otherwise. A test can give a
// path a made-up status or error (which holds for root too, unlike permission
// bits), make listings fail a number of times or hang until released, supply
// a mount table, and run a manual clock that jumps instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "util/env.h"

namespace kavro::testing {

class FakeEnv : public env::Env {
 public:
  // A made-up status for `path` (exact spelling).
  void set_status(const std::filesystem::path& path, env::FileStatus st) {
    std::lock_guard lock(mutex_);
    statuses_[path.native()] = st;
  }
  void set_status_error(const std::filesystem::path& path, int error) {
    std::lock_guard lock(mutex_);
    statuses_[path.native()] = error;
  }
  // The next listings of `path` fail with these errors, in order.
  void fail_listing(const std::filesystem::path& path, std::vector<int> errors) {
    std::lock_guard lock(mutex_);
    auto& q = listing_errors_[path.native()];
    q.insert(q.end(), errors.begin(), errors.end());
  }
  // Reading the entries of directory `path` fails with `error` from now on.
  void fail_directory(const std::filesystem::path& path, int error) {
    std::lock_guard lock(mutex_);
    directory_errors_[path.native()] = error;
  }
  // Listings of `path` block until release().
  void hang_listing(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    hung_.insert(path.native());
  }
  void release() {
    std::lock_guard lock(mutex_);
    hung_.clear();
    cv_.notify_all();
  }
  // Waits (really) until `n` listings are blocked in hang_listing.
  bool wait_hanging(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return hanging_ >= n; });
  }
  int listing_calls(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    return listing_calls_[path.native()];
  }
  // Waits (really) until the entries of directory `path` have been asked for
  // `n` times, so that a test knows a reader is past that point before it
  // moves the clock.
  bool wait_directory_reads(const std::filesystem::path& path, int n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return directory_reads_[path.native()] >= n; });
  }
  void set_mount_table(std::string text) {
    std::lock_guard lock(mutex_);
    mounts_ = std::move(text);
  }
  std::vector<Clock::duration> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // The clock stands still until advance().
  void use_manual_clock() {
    std::lock_guard lock(mutex_);
    manual_ = true;
  }
  void advance(Clock::duration d) {
    std::lock_guard lock(mutex_);
    offset_ += d;
  }

  std::error_code status(const std::filesystem::path& path, env::FileStatus& out) override {
    {
      std::lock_guard lock(mutex_);
      auto it = statuses_.find(path.native());
      if (it != statuses_.end()) {
        if (auto* e = std::get_if<int>(&it->second)) return {*e, std::system_category()};
        out = std::get<env::FileStatus>(it->second);
        return {};
      }
    }
    return Env::status(path, out);
  }

  // Through status(), so that statuses and errors set for a path hold for
  // both ways of asking.
  std::error_code status_at(const env::Directory&, const std::string&, const std::string& path,
                            env::FileStatus& out) override {
    return status(std::filesystem::path(path), out);
  }

  std::error_code open_listing(const std::filesystem::path& path) override {
    {
      std::unique_lock lock(mutex_);
      ++listing_calls_[path.native()];
      if (hung_.count(path.native())) {
        ++hanging_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hung_.count(path.native()); });
        --hanging_;
      }
      auto q = listing_errors_.find(path.native());
      if (q != listing_errors_.end() && !q->second.empty()) {
        int e = q->second.front();
        q->second.pop_front();
        return {e, std::system_category()};
      }
      auto st = statuses_.find(path.native());
      if (st != statuses_.end()) {
        if (auto* s = std::get_if<env::FileStatus>(&st->second); s && s->directory) return {};
      }
    }
    return Env::open_listing(path);
  }

  std::error_code read_directory(const std::filesystem::path& path, std::vector<env::DirEntry>& out) override {
    {
      std::lock_guard lock(mutex_);
      ++directory_reads_[path.native()];
      cv_.notify_all();
      auto it = directory_errors_.find(path.native());
      if (it != directory_errors_.end()) {
        out.clear();
        return {it->second, std::system_category()};
      }
    }
    return Env::read_directory(path, out);
  }

  std::string mount_table() override {
    std::lock_guard lock(mutex_);
    return mounts_;
  }

  Clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return manual_ ? Clock::time_point(offset_) + std::chrono::hours(1000) : Clock::now() + offset_;
  }

  void sleep_for(Clock::duration d) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    offset_ += d;
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point deadline,
                  const std::function<bool()>& ready) override {
    while (!ready()) {
      if (now() >= deadline) return false;
      cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::variant<env::FileStatus, int>> statuses_;
  std::map<std::string, std::deque<int>> listing_errors_;
  std::map<std::string, int> directory_errors_;
  std::map<std::string, int> listing_calls_;
  std::map<std::string, int> directory_reads_;
  std::set<std::string> hung_;
  int hanging_ = 0;
  std::string mounts_;
  std::vector<Clock::duration> sleeps_;
  bool manual_ = false;
  Clock::duration offset_{0};
};

}  // namespace kavro::testing
