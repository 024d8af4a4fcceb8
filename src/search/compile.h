// Compiling a search filter into one catalog condition, and finding what in a
// filter no longer exists.
//
// Every statement that selects photos by a filter — filtered search, the
// members of a collection, rule and assignment previews, export scopes, the
// person pages, the restriction of description scores — splices the same
// `Compiled` condition into its own text, so a filter means one thing
// everywhere. The condition is SQL text built only from fixed fragments and
// counts of placeholders; every id, keyword, path and text of the filter
// travels as a bound value, never as SQL.
//
// Thread-safety: compile, compile_without_dates, placeholders and Compiled
// are pure. missing_dates, missing_references and reference_problems use the
// caller's locked catalog connection and take no lock of their own (except
// the description search's state inside its `prepare`, always after the
// catalog lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/sql.h"
#include "search/description.h"
#include "search/filter.h"
#include "util/result.h"

namespace kavro::search {

// One bound value of a condition: an integer or a text.
using Value = std::variant<int64_t, std::string>;

// A condition on one row of `photos` named p: parenthesised parts joined by
// " AND ", with one value per positional "?" in the order they stand. Never
// numbered parameters, so a statement can splice it anywhere and bind the
// values at that position of its own parameter list.
struct Compiled {
  std::string sql;
  std::vector<Value> values;

  // Appends " AND " (unless empty), then "(" condition ")", and the values.
  // (Spelled with a trailing underscore: `and` is a C++ keyword.)
  Compiled& and_(std::string_view condition, std::vector<Value> part_values = {});

  bool operator==(const Compiled&) const = default;
};

// n question marks joined by commas; n >= 1.
std::string placeholders(size_t n);

// Binds `values` from 1-based index `first` on; returns the index after the last.
int bind_values(catalog::Stmt& st, const std::vector<Value>& values, int first = 1);

// The condition of a canonical filter without its capture-date range. Checks
// nothing and reads nothing.
Compiled compile_without_dates(const FilterSpec& filter);

// The whole condition of a canonical filter. A filter with a description
// reads temp.description_matches, which `reference_problems` (through the
// description search's `prepare`) fills on this connection first. When nothing
// narrows the filter (no people, albums, folders, keywords, description or
// dates), its composition part gathers the photos by their clear subjects
// once per statement, since such a statement tests every photo.
Compiled compile(const FilterSpec& filter);

// The same photos as `compile`, each tested on its own rows, never through a
// list gathered once per statement: for a statement that tests only a few
// photos, such as a page walked in capture order. (`compile` gathers lists
// when nothing narrows the filter, since its statements then test every photo.)
Compiled compile_per_photo(const FilterSpec& filter);

// compile_without_dates in the per-photo form of compile_per_photo.
Compiled compile_without_dates_per_photo(const FilterSpec& filter);

// One list of photo ids: a SELECT of one column of photo ids, with its values.
struct IdSource {
  std::string sql;
  std::vector<Value> values;
  bool operator==(const IdSource&) const = default;
};

// The filter's photos as lists of ids, for gathering the photos of many
// filters at once from lists they share: each entry is one part of the
// condition as the union of its lists (one per person, album, keyword or
// date range), and the filter's photos are the live photos of the base part
// that are in every entry. The same photos as `compile`. None when a part
// tests the photo row itself (folders, file name, composition) or reads the
// description matches, or when nothing but the base part is left.
std::optional<std::vector<std::vector<IdSource>>> id_lists(const FilterSpec& filter);

// How a statement over the photos matching a filter names the photo table:
// "photos p NOT INDEXED" when no part of the condition picks its photos
// through an index (people, albums, folders, keywords, dates, description)
// and a part reads the photo row itself (file name, composition), since a
// plain walk of the table then costs less than walking an index and fetching
// every row from it; "photos p" otherwise. Only the plan differs, never the rows.
std::string_view photo_table(const FilterSpec& filter);
inline constexpr std::string_view kScannedPhotos = "photos p NOT INDEXED";

// Photos that match everything but the date range and have no capture date;
// 0 without reading when the filter has no date range.
// Failure: "Could not search photos: {}".
Result<int64_t> missing_dates(catalog::Database& db, const FilterSpec& filter);

// Sentences for people, albums and folders of the filter that are gone, and
// for automatic albums used as collections, in list order, with neighbouring
// repeats folded. Failure: "Could not check this filter: {}".
Result<std::vector<std::string>> missing_references(catalog::Database& db, const FilterSpec& filter);

// missing_references, then the description's problem (if any) last. Also
// prepares the description matches of a filter with a description through
// `descriptions`, the description search of the caller's command (null: the
// description has no matches and no problem), so it must run before any
// statement that uses that filter's compiled condition.
// Failure: the sentence of missing_references or of the description search.
Result<std::vector<std::string>> reference_problems(catalog::Database& db, const FilterSpec& filter,
                                                    DescriptionMatches* descriptions);

inline constexpr std::string_view kBaseCondition =
    "p.status='complete' AND p.folder_id IN (SELECT id FROM folders)";

inline constexpr std::string_view kMissingPersonProblem = "A person in this filter is no longer in the catalog";
inline constexpr std::string_view kDeletedAlbumProblem = "An album or event in this filter was deleted";
inline constexpr std::string_view kAutomaticAlbumProblem =
    "Automatic albums cannot be used inside another filter; choose a manual album or event";
inline constexpr std::string_view kRemovedFolderProblem = "A folder in this filter was removed from the library";

}  // namespace kavro::search
