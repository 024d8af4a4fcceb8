// The description part of a filter as the compiler sees it: the folding of
// descriptions, the key under which a search's matches are written to
// temp.description_matches, and the one interface through which the
// compiler has those matches prepared. The preparing itself (the query
// helper, the stored photo vectors, the scoring) is the description search's
// own, in describe/, which registers it at setup; the compiler only reads the
// table it fills.
//
// Thread-safety: fold and match_key are pure. set_description_matches and
// description_matches may be called from any thread; prepare runs on the
// caller's locked catalog connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "search/filter.h"
#include "util/result.h"

namespace kavro::search {

// The Arabic-aware folding of descriptions, match keys and names: harakat,
// tatweel and superscript alef dropped, alef variants, teh marbuta and alef
// maksura unified, words joined by one space. Letter case is kept.
std::string fold(std::string_view text);

// "{reach}|{16 hex digits}|{folded description}": the hash covers the filter
// with its description emptied and its reach set to "usual", so filters that
// differ only there share it.
std::string match_key(const FilterSpec& filter);

// Prepares the matches of a filter's description.
class DescriptionMatches {
 public:
  virtual ~DescriptionMatches() = default;
  // Prepares the matches of the filter's description in
  // temp.description_matches under its match_key. Nothing for a blank
  // description. A value: the problem that keeps the description from being
  // searched now (shown instead of photos). Failure: a catalog read or write
  // failed.
  virtual Result<std::optional<std::string>> prepare(catalog::Database& db, const FilterSpec& filter) = 0;

  // Runs `body`, which takes the catalog lock itself, with the query vector
  // of `description` computed before the lock is taken, so that prepare
  // finds it without waiting on the helper while holding the lock. Called
  // without the catalog lock.
  virtual Result<nlohmann::ordered_json> with_query_vector(
      std::string_view description, const std::function<Result<nlohmann::ordered_json>()>& body) = 0;
};

// The description search the compiler and the search command use from now on
// (describe registers its own at setup). Without one, a filter's description
// has no matches and no problem.
void set_description_matches(std::shared_ptr<DescriptionMatches> matches);
std::shared_ptr<DescriptionMatches> description_matches();

}  // namespace kavro::search
