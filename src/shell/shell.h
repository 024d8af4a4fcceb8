// The desktop shell as the core sees it: emitting named events to the page,
// a registry of shared state objects looked up by type, a task runtime with a
// blocking pool, the application data directory, restarting, and the
// desktop's clipboard. The GTK + WebKitGTK shell
// (shell/gtk) and the headless shell used by tests (shell/headless.h) both
// provide it, so every command and job runs without a window.
//
// Thread-safety: an AppHandle is a cheap shared copy; every member may be
// called from any thread. emit() never blocks on the interface.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace kavro::shell {

using Json = nlohmann::ordered_json;

// Receives every event the core emits. Implementations must not block the
// caller on the interface: the emitter may hold the catalog lock.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// Two fixed thread pools: command bodies run on the first, file-serving jobs on
// the second. Destroying the runtime waits for queued work to finish.
class TaskRuntime {
 public:
  TaskRuntime(size_t workers, size_t blocking);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  // Waits until both pools are idle and stops them (used at shutdown and by tests).
  void join();

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

// Shared state objects, one per type, registered at setup and alive until the
// program ends.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  // The registered object, or null when none of that type is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// What ends the threads the core starts beside the runtime (the update
// scheduler's): a shell that closes before its process ends runs them, so
// that nothing of one shell keeps running after it; the windowed program
// leaves them to the end of the process.
class CloseActions {
 public:
  void add(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
  }
  // Runs every action, last added first, and forgets them.
  void run() {
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard lock(mutex_);
      actions.swap(actions_);
    }
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) (*it)();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> actions_;
};

struct ShellCore {
  std::shared_ptr<EventSink> events;
  StateRegistry states;
  CloseActions closing;
  std::unique_ptr<TaskRuntime> runtime;
  // The per-user data directory; its failure ends start-up.
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // Starts `program` in place of this process with the arguments the process
  // was started with and its environment, plus the NAME=value entries of
  // `environment` (in place of variables of those names). Returns only when
  // that fails, with the reason.
  std::function<std::string(const std::filesystem::path& program, const std::vector<std::string>& environment)>
      restart;
  // Ends the process with `status`, as the shell ends it.
  std::function<void(int status)> quit;
  // Puts `text` on the desktop's clipboard and calls `done` once with whether
  // the desktop took it, from any thread; never waits for the interface.
  // Empty when the shell has no clipboard.
  std::function<void(std::string text, std::function<void(bool)> done)> copy_text;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

  void emit(std::string_view event, const Json& payload) const { core_->events->emit(event, payload); }

  template <class T>
  void manage(std::shared_ptr<T> value) const { core_->states.manage<T>(std::move(value)); }
  template <class T>
  std::shared_ptr<T> state() const { return core_->states.get<T>(); }

  TaskRuntime& runtime() const { return *core_->runtime; }
  Result<std::filesystem::path> app_data_dir() const { return core_->app_data_dir(); }
  // See ShellCore; a shell without these cannot restart and does not quit.
  std::string restart(const std::filesystem::path& program, const std::vector<std::string>& environment = {}) const {
    return core_->restart ? core_->restart(program, environment) : std::string("this shell cannot restart");
  }
  void quit(int status) const {
    if (core_->quit) core_->quit(status);
  }
  // Puts `text` on the desktop's clipboard and waits at most `limit` for the
  // answer (the caller's thread waits; the shell's does not). Nothing when
  // this shell has no clipboard; false when the desktop refused the text or
  // did not answer in time.
  std::optional<bool> copy_text(std::string text, std::chrono::milliseconds limit) const;
  // See CloseActions.
  void on_close(std::function<void()> action) const { core_->closing.add(std::move(action)); }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<ShellCore> core_;
};

// The default per-user data directory: $XDG_DATA_HOME/com.kavro.virazirazovi,
// else ~/.local/share/com.kavro.virazirazovi.
Result<std::filesystem::path> default_app_data_dir();

inline constexpr std::string_view kAppIdentifier = "com.kavro.virazirazovi";

}  // namespace kavro::shell
