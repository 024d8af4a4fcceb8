// Search by description on the query side: the one application handle kept
// for the life of the process, the folding of descriptions, the key under
// which a search's matches are written, and the preparation of those matches
// for a filter.
//
// Thread-safety: init, handle, fold and match_key may be called from any
// thread. prepare runs on the caller's locked catalog connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sql.h"
#include "describe/scoring.h"
#include "search/filter.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::describe_search {

// Keeps the first handle given; later ones are dropped.
void init(shell::AppHandle app);

// The kept handle, if init was called.
std::optional<shell::AppHandle> handle();

// The Arabic-aware folding of descriptions, match keys and names: harakat,
// tatweel and superscript alef dropped, alef variants, teh marbuta and alef
// maksura unified, words joined by one space. Letter case is kept.
std::string fold(std::string_view text);

// "{reach}|{16 hex digits}|{folded description}": the hash covers the filter
// with its description emptied and its reach set to "usual", so filters that
// differ only there share it.
std::string match_key(const search::FilterSpec& filter);

// The centred query vector of a description (768 values), computed once per
// folded text. Failure: the sentence that keeps the description from being
// searched, e.g. kDownloadModelProblem while the model files are missing.
Result<std::shared_ptr<const std::vector<float>>> query_vector(std::string_view description);

inline constexpr std::string_view kDownloadModelProblem =
    "Download search by description on the Search tab to search by description.";
// While a description's vector is still being computed for a caller that
// holds the catalog lock (the model may take a while to load).
inline constexpr std::string_view kModelStartingProblem =
    "The description model is starting. Search again in a moment.";

using Scored = describe::Scored;
// The photos kept for a reach, closest first (equal scores by lower id): none
// unless the best score reaches the reach's first threshold, else every photo
// that reaches its second. A score that is not a number reaches nothing.
std::vector<Scored> select(std::vector<Scored> scores, search::DescriptionReach reach);

// The idle release: when the last use of the query side lies 180 s or more
// back, stops the query helper and drops the photo vectors (the cached query
// vectors stay). Every computed query vector starts a thread that calls this
// after 180 s.
void release_if_idle();

// Seams for tests only.
namespace testing {
// The application handle the query side uses from now on.
void use_app(shell::AppHandle app);
// The clock of the idle release and of the last use; none restores the real one.
void set_clock(std::function<std::chrono::steady_clock::time_point()> clock);
// Forgets everything: helper, cached vectors, photo vectors, keys.
void reset();
struct State {
  bool helper = false;
  bool library = false;
  size_t queries = 0;
  std::vector<std::string> recent_keys;
};
State state();
}  // namespace testing

// The stored photo vectors of the current model version, of the complete
// photos of listed folders, in photo id order: what prepare scores. Failure:
// "Could not read photo descriptions: {}".
Result<describe::ScoringLibrary> load_photo_vectors(catalog::Database& db);

// Prepares the matches of the filter's description in temp.description_matches
// under its match_key. Nothing for a blank description. A value: the problem
// that keeps the description from being searched now (shown instead of
// photos). Failure: a catalog read or write failed.
Result<std::optional<std::string>> prepare(catalog::Database& db, const search::FilterSpec& filter);

}  // namespace kavro::describe_search
