/*
 * Joins the search compiler to the query side. An adapter implements the compiler's interface by
 * forwarding each call, along with the application handle it keeps, to the shared QueryState or to
 * with_query_vectors. The setup call creates that state and registers the adapter that uses it.
 */
#include "describe/search.h"

#include <memory>

#include "describe/prepare.h"

namespace kavro::describe {

namespace {

// The compiler's way into the application's query side.
class Matches final : public search::DescriptionMatches {
 public:
  Matches(shell::AppHandle app, std::shared_ptr<QueryState> state)
      : app_(std::move(app)), state_(std::move(state)) {}

  Result<std::optional<std::string>> prepare(catalog::Database& db, const search::FilterSpec& filter) override {
    return state_->prepare(app_, db, filter);
  }
  Result<nlohmann::ordered_json> with_query_vector(
      std::string_view description, const std::function<Result<nlohmann::ordered_json>()>& body) override {
    return with_query_vectors(app_, {description}, body);
  }

 private:
  shell::AppHandle app_;
  std::shared_ptr<QueryState> state_;
};

}  // namespace

void init(const shell::AppHandle& app) {
  auto state = std::make_shared<QueryState>();
  // The application and the adapter get the same pointer, so both work on one state.
  app.manage(state);
  search::set_description_matches(std::make_shared<Matches>(app, state));
}

}  // namespace kavro::describe
