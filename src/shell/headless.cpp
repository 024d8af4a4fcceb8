/*
 * Records emitted events under one mutex and plugs that recorder into a shell core with a real
 * runtime. An emission runs the hook, appends the event, then wakes the waiters. Readers get
 * copies, so later emissions do not change what they hold.
 */
#include "shell/headless.h"

namespace kavro::shell {

void RecordingSink::emit(std::string_view event, const Json& payload) {
  std::function<void(std::string_view, const Json&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  // This local copy is called with the mutex free, so a hook may read the sink or replace itself.
  // If it throws, the event is not recorded.
  if (hook) hook(event, payload);
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  cv_.notify_all();
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> RecordingSink::named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

bool RecordingSink::wait_for(std::string_view name, const std::function<bool(const Json&)>& pred,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Kept across wake-ups so that events already turned down are not tested again. `pred` runs with
  // the mutex held, so it must not call back into the sink.
  size_t seen = 0;
  auto found = [&] {
    for (; seen < events_.size(); ++seen)
      if (events_[seen].name == name && pred(events_[seen].payload)) return true;
    return false;
  };
  return cv_.wait_for(lock, timeout, found);
}

void RecordingSink::set_hook(std::function<void(std::string_view, const Json&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

HeadlessShell::HeadlessShell(std::filesystem::path data_dir, size_t workers, size_t blocking)
    : sink_(std::make_shared<RecordingSink>()), core_(std::make_shared<ShellCore>()) {
  core_->events = sink_;
  core_->runtime = std::make_unique<TaskRuntime>(workers, blocking);
  core_->app_data_dir = [dir = std::move(data_dir)]() -> Result<std::filesystem::path> { return dir; };
}

HeadlessShell::~HeadlessShell() {
  core_->closing.run();
  core_->runtime->join();
}

}  // namespace kavro::shell
