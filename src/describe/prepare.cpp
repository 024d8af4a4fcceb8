// Query vectors and the preparation of description matches. The query
// helper is not part of this build yet, so no query vector can be computed:
// every filter with a description reports the download problem and nothing
// is matched. Once query vectors exist, query_vector and prepare here are the
// only two functions to fill: prepare scores the stored photo vectors and
// writes temp.description_matches, which compiled filters already read.
#include "describe/search.h"

namespace kavro::describe_search {

namespace {
bool blank(std::string_view s) { return search::fold_words(s).empty(); }
}  // namespace

Result<std::shared_ptr<const std::vector<float>>> query_vector(std::string_view) {
  return fail(std::string(kDownloadModelProblem));
}

Result<std::optional<std::string>> prepare(catalog::Database&, const search::FilterSpec& filter) {
  if (blank(filter.description)) return std::optional<std::string>();
  auto vector = query_vector(filter.description);
  if (!vector.ok()) return std::optional<std::string>(vector.error());
  // A vector cannot be had yet; should one arrive, no match is written.
  return std::optional<std::string>(std::string(kDownloadModelProblem));
}

}  // namespace kavro::describe_search
