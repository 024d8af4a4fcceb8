// An Env for tests: the real system unless told otherwise. A test can give a
// path a made-up status or error (which holds for root too, unlike permission
// bits), make listings fail a number of times or hang until released, make
// the status and canonical form of a path hang until released, supply
// a mount table, run a manual clock that jumps instead of sleeping, make reads
// of a file fail part-way or be interrupted, watch every read, give the files
// it creates a disk that fills up or whose write-behind fails, watch what it
// creates, and make the free space or a rename lie.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "util/env.h"

namespace kavro::testing {

class FakeEnv : public util::env::Env {
 public:
  // A made-up status for `path` (exact spelling).
  void set_status(const std::filesystem::path& path, util::env::FileStatus st) {
    std::lock_guard lock(mutex_);
    statuses_[path.native()] = st;
  }
  void set_status_error(const std::filesystem::path& path, int error) {
    std::lock_guard lock(mutex_);
    statuses_[path.native()] = error;
  }
  // `path` answers with its real status again.
  void clear_status(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    statuses_.erase(path.native());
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
  // Status reads and canonical forms of exactly `path` block until release(),
  // as on a network share that stopped answering; they count as hanging.
  void hang_path(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    hung_paths_.insert(path.native());
  }
  void release() {
    std::lock_guard lock(mutex_);
    hung_.clear();
    hung_paths_.clear();
    cv_.notify_all();
  }
  // Lets the status reads and canonical forms of `path` answer again.
  void release_path(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    hung_paths_.erase(path.native());
    cv_.notify_all();
  }
  // Waits (really) until `n` calls on `path` are blocked by hang_path.
  bool wait_hanging_on(const std::filesystem::path& path, size_t n = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return hanging_paths_.count(path.native()) >= n; });
  }
  // Waits (really) until `n` calls are blocked in hang_listing or hang_path.
  bool wait_hanging(int n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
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
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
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
    move_clock(d);
  }
  // Waits (really) until every wait for a deadline on this Env's clock has
  // looked at the clock since it last moved and found its deadline still
  // ahead (at least one such wait must be under way). False, at once, when a
  // wait found its deadline passed; false after `timeout` when none looked.
  // A test knows then that what waits for the deadline still waits, however
  // slowly the machine runs, instead of hoping a short real wait showed it.
  bool wait_deadlines_ahead(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    auto seen = [&] {
      if (passed_at_ == clock_moves_) return true;
      if (waits_.empty()) return false;
      for (const auto& [id, moves] : waits_)
        if (moves != clock_moves_) return false;
      return true;
    };
    return cv_.wait_for(lock, timeout, seen) && passed_at_ != clock_moves_;
  }

  // Reads of `path` fail with `error` once `after` bytes were read.
  void fail_read(const std::filesystem::path& path, uint64_t after, int error) {
    std::lock_guard lock(mutex_);
    read_failures_[path.native()] = {after, error};
  }
  // The next `count` reads of `path` are interrupted (EINTR) before reading.
  void interrupt_reads(const std::filesystem::path& path, int count) {
    std::lock_guard lock(mutex_);
    interrupts_[path.native()] += count;
  }
  // Called before every read of any file opened through this Env, with the
  // path and the offset the read starts at.
  void on_read(std::function<void(const std::string&, uint64_t)> hook) {
    std::lock_guard lock(mutex_);
    read_hook_ = std::move(hook);
  }
  // Every read advances the clock by `d`.
  void advance_per_read(Clock::duration d) {
    std::lock_guard lock(mutex_);
    per_read_ = d;
  }
  // Files created through this Env lie on a disk of `capacity` bytes each:
  // what would reach past it is refused with ENOSPC after what fits is written.
  void limit_disk(uint64_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity;
  }
  // The write-behind of files created through this Env fails with `error`
  // once a range ending past `after` bytes is waited for.
  void fail_writeback(uint64_t after, int error) {
    std::lock_guard lock(mutex_);
    writeback_failure_ = {after, error};
  }
  // The ranges waited for by finish_writeback, in order, as [offset, end).
  std::vector<std::pair<uint64_t, uint64_t>> written_back() {
    std::lock_guard lock(mutex_);
    return written_back_;
  }
  void set_free_space(std::optional<uint64_t> bytes, int error = 0) {
    std::lock_guard lock(mutex_);
    free_space_ = bytes;
    free_space_error_ = error;
  }
  void fail_rename(int error) {
    std::lock_guard lock(mutex_);
    rename_error_ = error;
  }
  // Called with the path before every create_new_file, outside the Env's lock.
  void on_create(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    create_hook_ = std::move(hook);
  }
  // The paths handed to create_new_file, in order, created or not.
  std::vector<std::string> created() {
    std::lock_guard lock(mutex_);
    return created_;
  }

  // The calls that fail_call can make fail and calls() reports.
  enum class Call {
    OpenForWriting,  // open_for_writing and create_new_file
    Write,           // write_at of a file opened through this Env
    Sync,            // sync of such a file
    SetMode,
    Close,
    Rename,
    Exchange,
    RemoveFile,
    RemoveTree,
    CreateDirectories,
    MakeDirectory,
    SyncFile,
    SyncDirectory,
    ReadDirectory,
  };
  // Of the calls of kind `call` on a path ending with `suffix` (both paths of
  // a rename or an exchange count; an empty suffix matches every path), the
  // first `skip` reach the system, and the `times` after them (every one
  // from then on when negative) fail with `error` instead.
  void fail_call(Call call, std::string suffix, int error, int times = -1, int skip = 0) {
    std::lock_guard lock(mutex_);
    faults_.push_back({call, std::move(suffix), error, times, skip});
  }
  // Called with the path before each call of kind `call` that takes one path
  // (a sync, a directory made or read), outside the Env's lock: what the
  // disk does to a file before the program looks at it again.
  void on_call(Call call, std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    call_hooks_[call] = std::move(hook);
  }
  // Every call of the kinds above, in order, with its first path.
  std::vector<std::pair<Call, std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // How many calls of kind `call` were made on a path ending with `suffix`.
  int count(Call call, const std::string& suffix = "") {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [c, p] : calls_) n += c == call && p.ends_with(suffix);
    return n;
  }

  std::unique_ptr<util::env::WritableFile> open_for_writing(const std::filesystem::path& path, bool truncate,
                                                      std::error_code& error, unsigned mode) override {
    std::optional<uint64_t> capacity;
    {
      std::lock_guard lock(mutex_);
      capacity = capacity_;
      if ((error = fault(Call::OpenForWriting, {&path.native()}))) return nullptr;
    }
    auto inner = Env::open_for_writing(path, truncate, error, mode);
    if (!inner) return inner;
    return std::make_unique<Disk>(*this, path.native(), std::move(inner), capacity);
  }

  std::error_code exchange_files(const std::filesystem::path& a, const std::filesystem::path& b) override {
    {
      std::lock_guard lock(mutex_);
      if (auto ec = fault(Call::Exchange, {&a.native(), &b.native()})) return ec;
    }
    return Env::exchange_files(a, b);
  }
  std::error_code remove_file(const std::filesystem::path& path) override {
    if (auto ec = checked(Call::RemoveFile, path)) return ec;
    return Env::remove_file(path);
  }
  std::error_code remove_tree(const std::filesystem::path& path) override {
    if (auto ec = checked(Call::RemoveTree, path)) return ec;
    return Env::remove_tree(path);
  }
  std::error_code create_directories(const std::filesystem::path& path) override {
    if (auto ec = checked(Call::CreateDirectories, path)) return ec;
    return Env::create_directories(path);
  }
  std::error_code make_unique_directory(const std::filesystem::path& prefix, std::filesystem::path& out) override {
    if (auto ec = checked(Call::MakeDirectory, prefix)) return ec;
    return Env::make_unique_directory(prefix, out);
  }
  std::error_code sync_file(const std::filesystem::path& path) override {
    if (auto ec = checked(Call::SyncFile, path)) return ec;
    return Env::sync_file(path);
  }
  std::error_code sync_directory(const std::filesystem::path& path) override {
    if (auto ec = checked(Call::SyncDirectory, path)) return ec;
    return Env::sync_directory(path);
  }

  std::unique_ptr<util::env::ReadableFile> open_readable(const std::filesystem::path& path,
                                                   std::error_code& error) override {
    {
      std::lock_guard lock(mutex_);
      auto it = statuses_.find(path.native());
      if (it != statuses_.end()) {
        if (auto* e = std::get_if<int>(&it->second)) {
          error = {*e, std::system_category()};
          return nullptr;
        }
      }
    }
    auto inner = Env::open_readable(path, error);
    if (!inner) return nullptr;
    return std::make_unique<Readable>(*this, path.native(), std::move(inner));
  }

  std::unique_ptr<util::env::WritableFile> create_new_file(const std::filesystem::path& path,
                                                     std::error_code& error) override {
    std::optional<uint64_t> capacity;
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      created_.push_back(path.native());
      capacity = capacity_;
      hook = create_hook_;
    }
    if (hook) hook(path.native());
    {
      std::lock_guard lock(mutex_);
      if ((error = fault(Call::OpenForWriting, {&path.native()}))) return nullptr;
    }
    auto inner = Env::create_new_file(path, error);
    if (!inner) return inner;
    return std::make_unique<Disk>(*this, path.native(), std::move(inner), capacity);
  }

  std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    {
      std::lock_guard lock(mutex_);
      if (auto ec = fault(Call::Rename, {&from.native(), &to.native()})) return ec;
      if (rename_error_) return {rename_error_, std::system_category()};
    }
    return Env::rename_file(from, to);
  }

  std::error_code free_space(const std::filesystem::path& path, uint64_t& out) override {
    {
      std::lock_guard lock(mutex_);
      if (free_space_error_) return {free_space_error_, std::system_category()};
      if (free_space_) {
        out = *free_space_;
        return {};
      }
    }
    return Env::free_space(path, out);
  }

  std::error_code canonical(const std::filesystem::path& path, std::filesystem::path& out) override {
    {
      std::unique_lock lock(mutex_);
      wait_while_hung(lock, path);
    }
    return Env::canonical(path, out);
  }

  std::error_code status(const std::filesystem::path& path, util::env::FileStatus& out) override {
    {
      std::unique_lock lock(mutex_);
      wait_while_hung(lock, path);
      auto it = statuses_.find(path.native());
      if (it != statuses_.end()) {
        if (auto* e = std::get_if<int>(&it->second)) return {*e, std::system_category()};
        out = std::get<util::env::FileStatus>(it->second);
        return {};
      }
    }
    return Env::status(path, out);
  }

  // Through status(), so that statuses and errors set for a path hold for
  // both ways of asking.
  std::error_code status_at(const util::env::Directory&, const std::string&, const std::string& path,
                            util::env::FileStatus& out) override {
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
        if (auto* s = std::get_if<util::env::FileStatus>(&st->second); s && s->directory) return {};
      }
    }
    return Env::open_listing(path);
  }

  std::error_code read_directory(const std::filesystem::path& path, std::vector<util::env::DirEntry>& out) override {
    {
      std::lock_guard lock(mutex_);
      ++directory_reads_[path.native()];
      cv_.notify_all();
      if (auto ec = fault(Call::ReadDirectory, {&path.native()})) {
        out.clear();
        return ec;
      }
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
    return now_locked();
  }

  void sleep_for(Clock::duration d) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    move_clock(d);
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point deadline,
                  const std::function<bool()>& ready) override {
    uint64_t id;
    {
      std::lock_guard own(mutex_);
      id = ++last_wait_;
    }
    struct Leave {
      FakeEnv& env;
      uint64_t id;
      ~Leave() {
        std::lock_guard own(env.mutex_);
        env.waits_.erase(id);
        env.cv_.notify_all();
      }
    } leave{*this, id};
    while (!ready()) {
      {
        std::lock_guard own(mutex_);
        if (now_locked() >= deadline) {
          passed_at_ = clock_moves_;
          cv_.notify_all();
          return false;
        }
        if (waits_[id] != clock_moves_) cv_.notify_all();
        waits_[id] = clock_moves_;
      }
      cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  struct Fault {
    Call call;
    std::string suffix;
    int error;
    int times;
    int skip;
  };
  // Logs the call and gives the error of the first rule that matches it.
  // The caller holds mutex_.
  Clock::time_point now_locked() const {
    return manual_ ? Clock::time_point(offset_) + std::chrono::hours(1000) : Clock::now() + offset_;
  }
  // The caller holds mutex_.
  void move_clock(Clock::duration d) {
    offset_ += d;
    ++clock_moves_;
  }
  std::error_code fault(Call call, std::initializer_list<const std::string*> paths) {
    calls_.emplace_back(call, **paths.begin());
    for (auto& f : faults_) {
      if (f.call != call || f.times == 0) continue;
      bool hit = false;
      for (const std::string* p : paths) hit = hit || p->ends_with(f.suffix);
      if (!hit) continue;
      if (f.skip > 0) {
        --f.skip;
        continue;
      }
      if (f.times > 0) --f.times;
      return {f.error, std::system_category()};
    }
    return {};
  }
  std::error_code checked(Call call, const std::filesystem::path& path) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      if (auto it = call_hooks_.find(call); it != call_hooks_.end()) hook = it->second;
    }
    if (hook) hook(path.native());
    std::lock_guard lock(mutex_);
    return fault(call, {&path.native()});
  }

  void wait_while_hung(std::unique_lock<std::mutex>& lock, const std::filesystem::path& path) {
    if (!hung_paths_.count(path.native())) return;
    ++hanging_;
    auto at = hanging_paths_.insert(path.native());
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hung_paths_.count(path.native()); });
    hanging_paths_.erase(at);
    --hanging_;
  }

  class Readable : public util::env::ReadableFile {
   public:
    Readable(FakeEnv& env, std::string path, std::unique_ptr<util::env::ReadableFile> inner)
        : env_(env), path_(std::move(path)), inner_(std::move(inner)) {}
    std::error_code status(util::env::FileStatus& out) override { return inner_->status(out); }
    std::error_code read(char* buf, size_t n, size_t& got) override {
      got = 0;
      std::function<void(const std::string&, uint64_t)> hook;
      std::optional<std::pair<uint64_t, int>> failure;
      {
        std::lock_guard lock(env_.mutex_);
        hook = env_.read_hook_;
        if (env_.per_read_ != Clock::duration::zero()) env_.move_clock(env_.per_read_);
        auto in = env_.interrupts_.find(path_);
        if (in != env_.interrupts_.end() && in->second > 0) {
          --in->second;
          return {EINTR, std::system_category()};
        }
        auto f = env_.read_failures_.find(path_);
        if (f != env_.read_failures_.end()) failure = f->second;
      }
      if (hook) hook(path_, offset_);
      if (failure) {
        if (offset_ >= failure->first) return {failure->second, std::system_category()};
        n = std::min<uint64_t>(n, failure->first - offset_);
      }
      auto ec = inner_->read(buf, n, got);
      offset_ += got;
      return ec;
    }

   private:
    FakeEnv& env_;
    std::string path_;
    std::unique_ptr<util::env::ReadableFile> inner_;
    uint64_t offset_ = 0;
  };

  class Disk : public util::env::WritableFile {
   public:
    Disk(FakeEnv& env, std::string path, std::unique_ptr<util::env::WritableFile> inner,
         std::optional<uint64_t> capacity)
        : env_(env), path_(std::move(path)), inner_(std::move(inner)), capacity_(capacity) {}
    std::error_code write_at(uint64_t offset, const char* data, size_t n) override {
      if (auto ec = env_.checked(Call::Write, path_)) return ec;
      if (!capacity_ || offset + n <= *capacity_) return inner_->write_at(offset, data, n);
      if (offset < *capacity_) {
        if (auto ec = inner_->write_at(offset, data, *capacity_ - offset)) return ec;
      }
      return {ENOSPC, std::system_category()};
    }
    std::error_code status(util::env::FileStatus& out) override { return inner_->status(out); }
    std::error_code truncate(uint64_t length) override { return inner_->truncate(length); }
    std::error_code sync() override {
      if (auto ec = env_.checked(Call::Sync, path_)) return ec;
      return inner_->sync();
    }
    std::error_code set_mode(unsigned mode) override {
      if (auto ec = env_.checked(Call::SetMode, path_)) return ec;
      return inner_->set_mode(mode);
    }
    std::error_code start_writeback(uint64_t offset, uint64_t length) override {
      return inner_->start_writeback(offset, length);
    }
    std::error_code finish_writeback(uint64_t offset, uint64_t length) override {
      {
        std::lock_guard lock(env_.mutex_);
        env_.written_back_.emplace_back(offset, offset + length);
        auto f = env_.writeback_failure_;
        if (f && offset + length > f->first) return {f->second, std::system_category()};
      }
      return inner_->finish_writeback(offset, length);
    }
    std::error_code close() override {
      if (closed_) return {};
      closed_ = true;
      if (auto ec = env_.checked(Call::Close, path_)) {
        (void)inner_->close();  // the descriptor goes all the same, as a real close's does
        return ec;
      }
      return inner_->close();
    }

   private:
    FakeEnv& env_;
    std::string path_;
    bool closed_ = false;
    std::unique_ptr<util::env::WritableFile> inner_;
    std::optional<uint64_t> capacity_;
  };

  std::map<std::string, std::pair<uint64_t, int>> read_failures_;
  std::map<std::string, int> interrupts_;
  std::function<void(const std::string&, uint64_t)> read_hook_;
  Clock::duration per_read_{0};
  std::optional<uint64_t> capacity_;
  std::optional<std::pair<uint64_t, int>> writeback_failure_;
  std::vector<std::pair<uint64_t, uint64_t>> written_back_;
  std::optional<uint64_t> free_space_;
  int free_space_error_ = 0;
  int rename_error_ = 0;
  std::vector<std::string> created_;
  std::vector<Fault> faults_;
  std::vector<std::pair<Call, std::string>> calls_;
  std::function<void(const std::string&)> create_hook_;
  std::map<Call, std::function<void(const std::string&)>> call_hooks_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::variant<util::env::FileStatus, int>> statuses_;
  std::map<std::string, std::deque<int>> listing_errors_;
  std::map<std::string, int> directory_errors_;
  std::map<std::string, int> listing_calls_;
  std::map<std::string, int> directory_reads_;
  std::set<std::string> hung_;
  std::set<std::string> hung_paths_;
  std::multiset<std::string> hanging_paths_;
  int hanging_ = 0;
  std::string mounts_;
  std::vector<Clock::duration> sleeps_;
  bool manual_ = false;
  Clock::duration offset_{0};
  // How often the clock moved; of each wait for a deadline under way, how
  // often it had moved when the wait last found its deadline ahead; and when
  // a wait last found its deadline passed.
  uint64_t clock_moves_ = 0;
  uint64_t last_wait_ = 0;
  std::map<uint64_t, uint64_t> waits_;
  std::optional<uint64_t> passed_at_;
};

}  // namespace kavro::testing
