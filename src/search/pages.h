// Filtered search pages: the keyset pages of photo tiles for a compiled
// condition, and the `search_photos` command built on them.
//
// photos_page orders the matches by (capture_key, id), photos without a
// capture time last, with the cursor "capture_key|id"; it is also the page of
// collections, the sample of rule previews and the preview of assignments.
// ranked_photos_page orders the photos of a description search by their rank
// in temp.description_matches, closest first, with a decimal rank as cursor.
//
// Thread-safety: the page functions run on the caller's locked catalog
// connection; search_photos takes the catalog lock itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "search/tiles.h"
#include "catalog/changes.h"
#include "catalog/pages.h"
#include "catalog/sql.h"
#include "search/compile.h"
#include "search/filter.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::search {

using PhotoPage = catalog::ResultPage<AlbumPhoto>;

// 60 without a limit, otherwise the limit held to 1..100.
size_t page_limit(std::optional<int64_t> limit);

// One page of the photos matching `condition`, in capture order, after the
// cursor (none: from the start), at most `size` tiles; `revision` is left 0
// for the caller to stamp. `table` names the photo table for the count and
// for a page that sorts its matches (`photo_table` of the filter; it only
// changes the plan). A caller that has just counted the same condition under
// the same lock passes that count as `known_total` instead of counting again.
// Failures: "Invalid page cursor", "Could not search photos: {}".
Result<PhotoPage> photos_page(catalog::Database& db, const Compiled& condition,
                              const std::optional<std::string>& cursor, size_t size,
                              std::string_view table = "photos p", std::optional<int64_t> known_total = std::nullopt);

// The same for a description search, by rank under `match_key`.
Result<PhotoPage> ranked_photos_page(catalog::Database& db, const Compiled& condition, const std::string& match_key,
                                     const std::optional<std::string>& cursor, size_t size);

// How a statement that reads `rows` matches of `total` in capture order names
// the photo table: `table`, or, when walking the capture-order index until
// the rows are found reads fewer photos than sorting every match would,
// "photos p INDEXED BY photos_capture". Only the plan differs, never the rows.
// Failure: the catalog's own text.
Result<std::string> capture_order_source(catalog::Database& db, int64_t total, size_t rows,
                                         std::string_view table = "photos p");

struct SearchPage {
  PhotoPage photos;
  int64_t missing_dates = 0;
  std::vector<std::string> problems;
};

// What recent searches counted and sorted at one catalog revision: the
// totals of their conditions, the photos their date ranges leave out, and,
// for a search whose matches are few enough to be sorted rather than found by
// walking the capture order, its matches in capture order. A first page
// finds them and keeps them; a later page of the same search takes them from
// here instead of finding every match again. Every change that can move a
// photo into or out of a filter's matches bumps the revision, which empties
// the record; a search by description is never kept, since its matches are
// prepared anew on every call.
//
// Thread-safety: used only under the catalog lock.
struct KeptSearches {
  // The matches of one condition in capture order: the capture keys end to
  // end, where each ends, and the photo ids.
  struct Ordered {
    std::string keys;
    std::vector<size_t> ends;
    std::vector<int64_t> ids;
  };
  int64_t revision = -1;
  std::unordered_map<std::string, int64_t> counts;  // by what was counted and its condition
  std::unordered_map<std::string, Ordered> ordered;  // by condition
  size_t ordered_ids = 0;                            // held by all of `ordered`
  // The photos without a date of a condition, which no date range changes:
  // kept across changes of the catalog that leave the tables they were
  // counted from as they were (as the change counts read before counting
  // them tell), so that a new range or a first page after an unrelated edit
  // does not walk every photo to count them again.
  // Kept with the photos themselves (when not too many), so that changes of
  // a few photos' rows, as the change counts name them, are followed by
  // asking about those photos alone.
  struct Undated {
    catalog::TableSet reads = 0;
    catalog::TableChanges seen;
    int64_t count = 0;
    std::optional<std::vector<int64_t>> ids;  // in id order
  };
  std::unordered_map<std::string, Undated> undated;  // by condition
  // Every photo as a search that tests each one tests it (a file name or a
  // composition with nothing else to narrow by): its id, capture key, file
  // name with its ASCII letters lowered, whether it is listed and its
  // composition. Such a search otherwise walks the whole photo table in
  // SQLite, for each first page and each new text typed; it is read again
  // only after a change of the photos, their folders, subjects or
  // composition overrides (as the change counts read before reading it tell).
  struct PhotoFacts {
    catalog::TableChanges seen;
    std::vector<int64_t> ids;  // in id order
    std::string keys, names;   // end to end
    std::vector<uint32_t> key_ends, name_ends;
    std::vector<uint8_t> facts;  // kListed | the composition
    std::vector<uint32_t> order;  // the positions above in capture order
    static constexpr uint8_t kListed = 4;  // below it: Composition::Single, Group or Unclassified
  };
  std::optional<PhotoFacts> photo_facts;
  // Kept facts behind by changes whose photos the change counts still name
  // (catalog::rows_changed) read those photos again. The change counts at
  // the last search that found the facts further behind than that: they are
  // read whole again only once a search finds the counts moved no further
  // from these than the change counts can follow, so that the searches made
  // while a scan or an analysis writes faster than that walk the photos in
  // SQLite (a whole read of the facts costs more than one walk) instead of
  // reading every photo's facts again each time.
  std::optional<catalog::TableChanges> unsettled;
  static constexpr size_t kMaxPhotoFacts = 2'000'000;  // photos; a larger library is walked in SQLite
  static constexpr size_t kMaxKept = 256;
  static constexpr size_t kMaxOrderedIds = 200'000;
};

// {"photos":{...page...},"missingDates":n,"problems":[...]}.
nlohmann::ordered_json to_json(const SearchPage& page);

// The search on a locked connection: normalise, check references (showing
// problems instead of photos), compile, page, stamp the revision, count the
// photos without a date. With `kept`, a later page (one with a cursor) reuses
// what its first page counted and sorted at this revision, and what is
// counted or sorted is kept. A description is searched through
// `descriptions`, the description search of the caller's command (null: the
// description has no matches and no problem). Failure: the sentence of the
// step that failed.
Result<SearchPage> search_page(catalog::Database& db, FilterSpec filter,
                               const std::optional<std::string>& cursor, std::optional<int64_t> limit,
                               DescriptionMatches* descriptions, KeptSearches* kept = nullptr);

}  // namespace kavro::search
