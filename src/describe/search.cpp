#include "describe/search.h"

#include <memory>

#include "describe/prepare.h"

namespace kavro::describe {

void init(const shell::AppHandle& app) {
  auto state = std::make_shared<QueryState>();
  app.manage(state);
  app.manage<search::DescriptionSearch>(state);
}

}  // namespace kavro::describe
