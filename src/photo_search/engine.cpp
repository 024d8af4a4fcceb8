/*
 * Caches one face engine by detector size for the searches that ask for it. take reuses or
 * rebuilds it and stamps its last use; the idle release later calls release_if_idle and reports
 * whether an engine is still cached.
 */
#include "photo_search/engine.h"

namespace kavro::photo_search {

// idle_ reads hooks_.env, so hooks_ must be declared before it; the parameter itself is already
// moved from.
SearchEngine::SearchEngine(Hooks hooks)
    : hooks_(std::move(hooks)),
      idle_(
          std::chrono::seconds(180),
          [this] {
            release_if_idle();
            return cached_detector_size().has_value();
          },
          hooks_.env) {
  if (!hooks_.build) {
    hooks_.build = [](uint32_t size) -> Result<std::shared_ptr<const recognition::FaceEngine>> {
      KAVRO_ASSIGN_OR_RETURN(auto engine, recognition::FaceEngine::create(size));
      return std::shared_ptr<const recognition::FaceEngine>(std::move(engine));
    };
  }
  if (!hooks_.now) {
    auto env = hooks_.env ? hooks_.env : util::env::default_env();
    hooks_.now = [env] { return env->now(); };
  }
}

Result<std::shared_ptr<const recognition::FaceEngine>> SearchEngine::take(uint32_t detector_size) {
  std::lock_guard lock(mutex_);
  if (cached_ && cached_->detector_size == detector_size) {
    cached_->last_use = hooks_.now();
    return cached_->engine;
  }
  // Let the old networks go before loading new ones: both at once would
  // double the memory for nothing.
  cached_.reset();
  KAVRO_ASSIGN_OR_RETURN(auto engine, hooks_.build(detector_size));
  // The stamp is read after the build, so loading time does not count as idle.
  cached_ = CachedEngine{engine, detector_size, hooks_.now()};
  return engine;
}

void SearchEngine::release_if_idle() {
  std::lock_guard lock(mutex_);
  if (!cached_) return;
  auto idle = std::chrono::duration_cast<std::chrono::seconds>(hooks_.now() - cached_->last_use);
  // Whole seconds are compared: 179.999 s truncates to 179 and stays, 180 s is released.
  if (idle.count() > 179) cached_.reset();
}

std::optional<uint32_t> SearchEngine::cached_detector_size() const {
  std::lock_guard lock(mutex_);
  if (!cached_) return std::nullopt;
  return cached_->detector_size;
}

}  // namespace kavro::photo_search
