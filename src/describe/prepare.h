// Search by description, the query side's work: the query vector of a
// description (computed by the query helper, kept for later searches), the
// vectors a command computes before it takes the catalog lock, the photo
// vectors read from the catalog, and the preparation of a filter's matches:
// the scores of the photos that match the rest of the filter, kept for the
// description's reach, written to temp.description_matches under the
// filter's match key. All of it lives in one QueryState, which the setup
// registers with the application; the query helper is stopped once the query
// side has been idle for 180 s.
//
// Thread-safety: every member of QueryState may be called from any thread;
// QueryVectors is its command's own; prepare and load_photo_vectors run on the
// caller's locked catalog connection and take the query side's own lock
// after it.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/sql.h"
#include "describe/scoring.h"
#include "describe/search.h"
#include "search/filter.h"
#include "shell/shell.h"
#include "util/idle.h"
#include "util/result.h"

namespace kavro::describe {

inline constexpr std::string_view kDownloadModelProblem =
    "Download search by description on the Search tab to search by description.";
// The same for a copy of Kavro that has no download address: the files can only
// be placed by hand.
inline constexpr std::string_view kPlaceModelProblem =
    "Place the two model files of search by description in Kavro's model folder to search by description.";
// Which of the two a search gives while the model files are missing: the
// sentence that fits the download address of the model the application uses.
std::string_view missing_model_problem(const shell::AppHandle& app);
// While a description's vector is still being computed for a caller that
// holds the catalog lock (the model may take a while to load) and did not
// compute it first (with_query_vectors).
inline constexpr std::string_view kModelStartingProblem =
    "The description model is starting. Search again in a moment.";

using QueryVector = std::shared_ptr<const std::vector<float>>;
class Helper;
// A command's own query vectors (see QueryVectors).
struct QueryVectorsHeld;

// The query side of one application: the text-only helper that stays warm
// between searches, the cache of query vectors, the photo vectors of the last
// load, the recent match keys, the clock of the idle release, and the idle
// release (util/idle.h) that stops the helper 180 s after its last use. The
// setup registers one with the application (app.manage), as itself and as
// the search command's search::DescriptionSearch, and every command reaches
// it there.
//
// Where a member needs the description model (to start the helper, or to say
// which sentence fits while its files are missing), it is given the
// application and looks the model up there at that moment; a null handle has
// no model. The state keeps no handle, so the application it belongs to is not
// kept alive by it.
//
// Thread-safety: every member may be called from any thread. The helper has a
// mutex of its own, held while it works; the state's mutex is only ever held
// for a moment, after the helper's and after the catalog lock, so prepare
// never waits behind a helper that is loading its model. The idle release
// ends with the state.
class QueryState final : public search::DescriptionSearch, public std::enable_shared_from_this<QueryState> {
 public:
  using Clock = std::chrono::steady_clock;

  QueryState();
  ~QueryState();
  QueryState(const QueryState&) = delete;
  QueryState& operator=(const QueryState&) = delete;

  // The centred query vector of a description (768 values), computed once per
  // folded text (talking to the helper, so never under the catalog lock).
  // Failure: the sentence that keeps the description from being searched,
  // e.g. kDownloadModelProblem while the model files are missing.
  Result<QueryVector> query_vector(const shell::AppHandle& app, std::string_view description);

  // Prepares the matches of the filter's description in
  // temp.description_matches under its match_key, on the caller's locked
  // connection, for a caller that computed no vectors first (a command's own
  // go through its QueryVectors): a vector not computed yet is computed in
  // the background and answered kModelStartingProblem meanwhile.
  // Nothing for a blank description. A value: the problem that keeps the
  // description from being searched now (shown instead of photos). Failure: a
  // catalog read or write failed.
  Result<std::optional<std::string>> prepare(const shell::AppHandle& app, catalog::Database& db,
                                             const search::FilterSpec& filter);

  // The search command's way in (search::DescriptionSearch): with_query_vectors.
  Result<nlohmann::ordered_json> with_query_vector(const shell::AppHandle& app, std::string_view description,
                                                   const Body& body) override;

  // The idle release: when the last use of the query side lies 180 s or more
  // back, stops the query helper and drops the photo vectors (the cached query
  // vectors stay). The idle release calls this 180 s after the latest
  // computed query vector, and every 180 s after that until it releases.
  void release_if_idle();

  // Seams for tests only.
  // The clock of the idle release and of the last use; none restores the real one.
  void set_clock(std::function<Clock::time_point()> clock);
  // Forgets everything: helper, cached vectors, photo vectors, keys.
  void reset();
  struct Seen {
    bool helper = false;
    bool library = false;
    size_t queries = 0;
    std::vector<std::string> recent_keys;
    size_t vector_loads = 0;  // reads of the stored vectors since the last reset
  };
  Seen state();
  // Takes `vector` as the centred query vector of the description, as if the
  // helper had computed it.
  void remember_query(std::string_view description, std::vector<float> vector);

  // Parts of the state, known only to prepare.cpp.
  struct Warm;
  struct Library;

 private:
  friend class QueryVectors;

  Clock::time_point now();
  std::optional<QueryVector> cached(const std::string& folded);
  Result<QueryVector> compute(const shell::AppHandle& app, const std::string& folded);
  Result<std::vector<float>> ask_helper(const shell::AppHandle& app, const std::string& folded);
  bool still_warm();
  Result<QueryVector> vector_without_waiting(const shell::AppHandle& app, const std::string& description);
  Result<QueryVector> vector_for(const shell::AppHandle& app, const std::string& description,
                                 QueryVectorsHeld* held);
  Result<std::optional<std::string>> prepare(const shell::AppHandle& app, catalog::Database& db,
                                             const search::FilterSpec& filter, QueryVectorsHeld* held);
  Result<std::shared_ptr<const Library>> load_library(catalog::Database& db,
                                                      std::optional<std::string> database, int64_t revision,
                                                      std::optional<int64_t> descriptions,
                                                      std::shared_ptr<const Library> earlier);

  // The state's mutex guards the warm state; it is taken after the helper's
  // mutex and after the catalog lock, never the other way round.
  std::mutex state_mutex_;
  std::unique_ptr<Warm> warm_;
  // The text-only helper, used one request at a time under its own mutex.
  std::mutex helper_mutex_;
  std::unique_ptr<Helper> helper_;
  std::mutex clock_mutex_;
  std::function<Clock::time_point()> clock_;
  // Last: it ends, and its release with it, before what it releases.
  util::idle::IdleRelease idle_;
};

// The query state the setup registered with the application; a fault when none is.
QueryState& query_state(const shell::AppHandle& app);

// The query vectors of one command, computed before it takes the catalog
// lock, and its description search (search::DescriptionMatches): the
// command hands it to every function that may meet a filter with a
// description, and prepare takes the vectors from it: those computed, the
// sentence of those that could not be computed, or else notes the
// description as missing (answering kModelStartingProblem), which makes the
// run incomplete(): its result is dropped and the command runs again once
// the vector is computed. An application without a query state has no
// description search: a description has no matches and no problem.
//
// Thread-safety: used by the command's thread, outside the catalog lock
// (compute talks to the helper); prepare reads it under the lock.
class QueryVectors final : public search::DescriptionMatches {
 public:
  explicit QueryVectors(const shell::AppHandle& app);
  ~QueryVectors() override;
  QueryVectors(const QueryVectors&) = delete;
  QueryVectors& operator=(const QueryVectors&) = delete;

  // Computes a description's vector (or keeps why it could not be computed);
  // a blank description needs none.
  void compute(std::string_view description);
  // Computes the vectors that the last run of the command found missing, and
  // starts the next run afresh. False when none was missing.
  bool compute_missing();

  Result<std::optional<std::string>> prepare(catalog::Database& db,
                                             const search::FilterSpec& filter) override;
  bool incomplete() const override;

  using Held = QueryVectorsHeld;

 private:
  shell::AppHandle app_;
  std::shared_ptr<QueryState> state_;
  std::unique_ptr<Held> held_;
};

// Runs `body` (given the command's QueryVectors), which takes the catalog
// lock itself, with the query vectors of every description it meets
// computed before the lock is taken: first those of `descriptions`, then,
// while a run of the body met a description whose vector was missing, that
// one, and the body runs again (the earlier run's result is dropped; album
// writes roll back, as the run is incomplete()). Nothing waits on the helper
// while the body holds the lock. Called without the catalog lock.
template <class F>
auto with_query_vectors(const shell::AppHandle& app, std::initializer_list<std::string_view> descriptions,
                        F&& body) -> decltype(body(std::declval<QueryVectors&>())) {
  QueryVectors vectors(app);
  for (auto d : descriptions) vectors.compute(d);
  // A rule can change between two runs; a few runs settle any real case.
  for (int run = 1;; ++run) {
    auto result = body(vectors);
    if (run == 4 || !vectors.compute_missing()) return result;
  }
}

using Scored = describe::Scored;
// The photos kept for a reach, closest first (equal scores by lower id): none
// unless the best score reaches the reach's first threshold, else every photo
// that reaches its second. A score that is not a number reaches nothing.
std::vector<Scored> select(std::vector<Scored> scores, search::DescriptionReach reach);

// The stored photo vectors of the current model version, in photo id order,
// whatever their photos' state: prepare scores those of complete photos in
// listed folders. Failure: "Could not read photo descriptions: {}".
Result<describe::ScoringLibrary> load_photo_vectors(catalog::Database& db);

}  // namespace kavro::describe
