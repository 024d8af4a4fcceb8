// Search by description, the query side's work: the query vector of a
// description (computed by the query helper, kept for later searches), the
// vectors a command computes before it takes the catalog lock, the photo
// vectors read from the catalog, and the preparation of a filter's matches:
// the scores of the photos that match the rest of the filter, kept for the
// description's reach, written to temp.description_matches under the
// filter's match key. The query helper is stopped once the query side has
// been idle for 180 s.
//
// Thread-safety: query_vector and release_if_idle may be called from any
// thread; QueryVectors is its thread's own; prepare and load_photo_vectors
// run on the caller's locked catalog connection and take the query side's
// own lock after it.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sql.h"
#include "describe/scoring.h"
#include "describe/search.h"
#include "search/filter.h"
#include "util/result.h"

namespace kavro::describe {

// The centred query vector of a description (768 values), computed once per
// folded text. Failure: the sentence that keeps the description from being
// searched, e.g. kDownloadModelProblem while the model files are missing.
Result<std::shared_ptr<const std::vector<float>>> query_vector(std::string_view description);

inline constexpr std::string_view kDownloadModelProblem =
    "Download search by description on the Search tab to search by description.";
// The same for a copy of Kavro that has no download address: the files can only
// be placed by hand.
inline constexpr std::string_view kPlaceModelProblem =
    "Place the two model files of search by description in Kavro's model folder to search by description.";
// Which of the two a search gives while the model files are missing: the
// sentence that fits the download address of the model this program uses.
std::string_view missing_model_problem();
// While a description's vector is still being computed for a caller that
// holds the catalog lock (the model may take a while to load) and did not
// compute it first (with_query_vectors).
inline constexpr std::string_view kModelStartingProblem =
    "The description model is starting. Search again in a moment.";

// The query vectors of one command, computed before it takes the catalog
// lock. While one is alive it is its thread's own, and prepare takes the
// vectors from it: those computed, the sentence of those that could not be
// computed, or else notes the description as missing (and answers
// kModelStartingProblem) so that the command runs again once it is computed.
//
// Thread-safety: used by the thread that made it, outside the catalog lock
// (compute talks to the helper); prepare reads it under the lock.
class QueryVectors {
 public:
  // The thread's set of vectors, unless it has one already (then this one is
  // nested() and lends the outer one).
  QueryVectors();
  ~QueryVectors();
  QueryVectors(const QueryVectors&) = delete;
  QueryVectors& operator=(const QueryVectors&) = delete;

  bool nested() const { return nested_; }
  // Computes a description's vector (or keeps why it could not be computed);
  // a blank description needs none.
  void compute(std::string_view description);
  // Computes the vectors that the last run of the command found missing.
  // False when none was missing.
  bool compute_missing();

  struct Held;

 private:
  bool nested_ = false;
  std::unique_ptr<Held> held_;
};

// Runs `body`, which takes the catalog lock itself, with the query vectors of
// every description it meets computed before the lock is taken: first those
// of `descriptions`, then, while a run of the body met a description whose
// vector was missing, that one, and the body runs again (the earlier run's
// result is dropped; album writes roll back, see vectors_missing). Nothing
// waits on the helper while the body holds the lock. Called without the
// catalog lock; inside another such run the body simply runs.
template <class F>
auto with_query_vectors(std::initializer_list<std::string_view> descriptions, F&& body) -> decltype(body()) {
  QueryVectors vectors;
  if (vectors.nested()) return body();
  for (auto d : descriptions) vectors.compute(d);
  // A rule can change between two runs; a few runs settle any real case.
  for (int run = 1;; ++run) {
    auto result = body();
    if (run == 4 || !vectors.compute_missing()) return result;
  }
}

// Under the catalog lock, inside with_query_vectors: whether this run met a
// description whose vector is missing. Its result is then dropped, so a write
// must not commit.
bool vectors_missing();

using Scored = describe::Scored;
// The photos kept for a reach, closest first (equal scores by lower id): none
// unless the best score reaches the reach's first threshold, else every photo
// that reaches its second. A score that is not a number reaches nothing.
std::vector<Scored> select(std::vector<Scored> scores, search::DescriptionReach reach);

// The idle release: when the last use of the query side lies 180 s or more
// back, stops the query helper and drops the photo vectors (the cached query
// vectors stay). One idle timer calls this 180 s after the latest computed
// query vector, and every 180 s after that until it releases.
void release_if_idle();

// Seams for tests only.
namespace testing {
// The clock of the idle release and of the last use; none restores the real one.
void set_clock(std::function<std::chrono::steady_clock::time_point()> clock);
// Forgets everything: helper, cached vectors, photo vectors, keys.
void reset();
struct State {
  bool helper = false;
  bool library = false;
  size_t queries = 0;
  std::vector<std::string> recent_keys;
  size_t vector_loads = 0;  // reads of the stored vectors since the last reset
};
State state();
// Takes `vector` as the centred query vector of the description, as if the
// helper had computed it.
void remember_query(std::string_view description, std::vector<float> vector);
}  // namespace testing

// The stored photo vectors of the current model version, in photo id order,
// whatever their photos' state: prepare scores those of complete photos in
// listed folders. Failure: "Could not read photo descriptions: {}".
Result<describe::ScoringLibrary> load_photo_vectors(catalog::Database& db);

// Prepares the matches of the filter's description in temp.description_matches
// under its match_key. Nothing for a blank description. A value: the problem
// that keeps the description from being searched now (shown instead of
// photos). Failure: a catalog read or write failed.
Result<std::optional<std::string>> prepare(catalog::Database& db, const search::FilterSpec& filter);

}  // namespace kavro::describe
