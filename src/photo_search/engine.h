// SearchEngine: the shared state of search by photo, holding the face engine
// it loads on first use and releases when idle.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace kavro::photo_search {

struct SearchEngine {
  std::mutex mutex;
  std::shared_ptr<void> engine;  // no face engine loaded at start-up
  std::chrono::steady_clock::time_point last_used{};
};

}  // namespace kavro::photo_search
