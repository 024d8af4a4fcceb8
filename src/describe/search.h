// Search by description on the query side: the one application handle kept
// for the life of the process, the folding of descriptions, the key under
// which a search's matches are written, and the preparation of those matches
// for a filter.
//
// Thread-safety: init, handle, fold and match_key may be called from any
// thread. prepare runs on the caller's locked catalog connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sql.h"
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

// Prepares the matches of the filter's description in temp.description_matches
// under its match_key. Nothing for a blank description. A value: the problem
// that keeps the description from being searched now (shown instead of
// photos). Failure: a catalog read or write failed.
Result<std::optional<std::string>> prepare(catalog::Database& db, const search::FilterSpec& filter);

}  // namespace kavro::describe_search
