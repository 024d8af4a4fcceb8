#include "describe/search.h"

#include <mutex>

namespace kavro::describe {

namespace {
std::mutex kept_mutex;
std::optional<shell::AppHandle> kept;

// The compiler's way into prepare.
class Matches final : public search::DescriptionMatches {
 public:
  Result<std::optional<std::string>> prepare(catalog::Database& db, const search::FilterSpec& filter) override {
    return describe::prepare(db, filter);
  }
  Result<nlohmann::ordered_json> with_query_vector(
      std::string_view description, const std::function<Result<nlohmann::ordered_json>()>& body) override {
    return with_query_vectors({description}, body);
  }
};
}  // namespace

void init(shell::AppHandle app) {
  {
    std::lock_guard lock(kept_mutex);
    if (!kept) kept = std::move(app);
  }
  if (!search::description_matches()) search::set_description_matches(std::make_shared<Matches>());
}

std::optional<shell::AppHandle> handle() {
  std::lock_guard lock(kept_mutex);
  return kept;
}

void testing::use_app(shell::AppHandle app) {
  {
    std::lock_guard lock(kept_mutex);
    kept = std::move(app);
  }
  if (!search::description_matches()) search::set_description_matches(std::make_shared<Matches>());
}

}  // namespace kavro::describe
