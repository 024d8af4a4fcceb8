// A shell without a window, for tests and benchmarks: events are recorded in
// order, the data directory is given, and the runtime is real. Destroying it
// runs the close actions, then waits for the runtime's work.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace kavro::shell {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override;
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> named(std::string_view name) const;
  // Waits until an event of that name satisfies `pred`; false on time-out.
  bool wait_for(std::string_view name, const std::function<bool(const Json&)>& pred,
                std::chrono::milliseconds timeout);
  void clear();
  // Runs `hook` on the emitting thread at the start of every emission, outside
  // the sink's lock and before the event is recorded, so that a test can make
  // an emission wait or throw as a misbehaving interface would. Empty: none.
  void set_hook(std::function<void(std::string_view, const Json&)> hook);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::function<void(std::string_view, const Json&)> hook_;
};

class HeadlessShell {
 public:
  explicit HeadlessShell(std::filesystem::path data_dir, size_t workers = 4, size_t blocking = 4);
  ~HeadlessShell();

  AppHandle handle() const { return AppHandle(core_); }
  // What restart and quit do here; by default restarting fails and quitting
  // does nothing.
  void set_restart(std::function<std::string(const std::filesystem::path&, const std::vector<std::string>&)> f) {
    core_->restart = std::move(f);
  }
  void set_quit(std::function<void(int)> f) { core_->quit = std::move(f); }
  // The clipboard of this shell (none by default).
  void set_clipboard(std::function<void(std::string, std::function<void(bool)>)> f) { core_->copy_text = std::move(f); }
  RecordingSink& events() const { return *sink_; }

 private:
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<ShellCore> core_;
};

}  // namespace kavro::shell
