// The update component's shared state, registered at setup in its empty form.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kavro::updates {

struct UpdateState {
  std::mutex mutex;
  std::optional<std::string> available_version;  // no update known
  std::optional<std::string> error;
  bool downloaded = false;
  bool checking = false;
  bool installing = false;
};

}  // namespace kavro::updates
