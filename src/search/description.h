// The description part of a filter as the compiler sees it: the folding of
// descriptions, the key under which a search's matches are written to
// temp.description_matches, and the interfaces through which the compiler
// has those matches prepared. The preparing itself (the query helper, the
// stored photo vectors, the scoring) is the description search's own, in
// describe/, which registers it with the application at setup; a command
// passes the matches of its run to the compiler, which only reads the table
// they fill.
//
// Thread-safety: fold and match_key are pure; see each class.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sql.h"
#include "search/filter.h"
#include "shell/shell.h"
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

// The description search of one command, as the compiler sees it: what
// prepares a filter's matches on the command's locked connection, with the
// query vectors the command computed before it took the lock. Every function
// that may meet a filter with a description takes one (a null one: the
// description has no matches and no problem); the command makes it (see
// DescriptionSearch) and it lives as long as the command's run.
//
// Thread-safety: used by the command's thread alone.
class DescriptionMatches {
 public:
  virtual ~DescriptionMatches() = default;
  // Prepares the matches of the filter's description in
  // temp.description_matches under its match_key. Nothing for a blank
  // description. A value: the problem that keeps the description from being
  // searched now (shown instead of photos). Failure: a catalog read or write
  // failed.
  virtual Result<std::optional<std::string>> prepare(catalog::Database& db, const FilterSpec& filter) = 0;
  // Whether this run met a description whose vector was not computed yet:
  // the run's result is then dropped and the command runs again once it is,
  // so a write of this run must not be kept.
  virtual bool incomplete() const = 0;
};

// The application's description search, which describe registers at setup
// (app.manage<DescriptionSearch>); without one a filter's description has no
// matches and no problem.
//
// Thread-safety: may be called from any thread.
class DescriptionSearch {
 public:
  virtual ~DescriptionSearch() = default;
  using Body = std::function<Result<nlohmann::ordered_json>(DescriptionMatches&)>;
  // Runs `body`, which takes the catalog lock itself, with the matches of one
  // command: the query vector of `description` is computed before the lock
  // is taken, so that prepare finds it without waiting on the helper while
  // holding the lock. Called without the catalog lock.
  virtual Result<nlohmann::ordered_json> with_query_vector(const shell::AppHandle& app,
                                                           std::string_view description,
                                                           const Body& body) = 0;
};

}  // namespace kavro::search
