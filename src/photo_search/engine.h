// SearchEngine: the shared state of search by photo. Building a face engine
// loads both networks, which takes long enough to notice, so one engine stays
// cached between searches and is let go after three minutes without use (by
// the idle release, util/idle.h, which each search's end moves on).
//
// Thread-safety: every member may be called from any thread; the mutex is
// held while an engine is looked up and, when needed, built, so two searches
// at once build it once. The engine itself is shared by reference counting: a
// search that is running when the cache is emptied keeps its engine until it
// ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "recognition/engine.h"
#include "util/env.h"
#include "util/idle.h"
#include "util/result.h"

namespace kavro::photo_search {

using Clock = std::chrono::steady_clock;

struct CachedEngine {
  std::shared_ptr<const recognition::FaceEngine> engine;
  uint32_t detector_size = 0;  // what the engine was built with (640 or 1280)
  Clock::time_point last_use{};
};

class SearchEngine {
 public:
  using Builder = std::function<Result<std::shared_ptr<const recognition::FaceEngine>>(uint32_t)>;

  // What the cache builds engines with and what time it reads; tests replace
  // them.
  struct Hooks {
    Builder build;                           // FaceEngine::create when empty
    std::function<Clock::time_point()> now;  // the env's clock when empty
    // The clock and the waits of the idle release; the real system's when null.
    std::shared_ptr<util::env::Env> env;
  };

  SearchEngine() : SearchEngine(Hooks{}) {}
  explicit SearchEngine(Hooks hooks);

  // The cached engine when it was built with `detector_size` (its last use
  // moves to now); otherwise any cached engine is dropped and a new one is
  // built and cached. A failed build leaves the cache empty and is returned.
  Result<std::shared_ptr<const recognition::FaceEngine>> take(uint32_t detector_size);

  // Empties the cache when more than 179 whole seconds have passed since the
  // engine's last use.
  void release_if_idle();

  // A search ended: the idle release looks release_delay() from now.
  void searched() { idle_.used(); }

  // The detector size of the cached engine, when one is cached.
  std::optional<uint32_t> cached_detector_size() const;

  Clock::duration release_delay() const { return idle_.after(); }
  // Whether the idle release watches the cache (for tests).
  bool release_watched() const { return idle_.watching(); }

 private:
  mutable std::mutex mutex_;
  std::optional<CachedEngine> cached_;
  Hooks hooks_;
  // Last: it ends before the cache it looks at.
  util::idle::IdleRelease idle_;
};

}  // namespace kavro::photo_search
