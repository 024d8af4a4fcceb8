#include "describe/search.h"

#include <mutex>

namespace kavro::describe_search {

namespace {
std::once_flag once;
std::optional<shell::AppHandle> kept;
}  // namespace

void init(shell::AppHandle app) {
  std::call_once(once, [&] { kept = std::move(app); });
}

std::optional<shell::AppHandle> handle() {
  // Written once under call_once; a reader that races the first init sees nothing.
  return kept;
}

}  // namespace kavro::describe_search
