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
#include <vector>

#include <nlohmann/json.hpp>

#include "albums/records.h"
#include "catalog/pages.h"
#include "catalog/sql.h"
#include "search/compile.h"
#include "search/filter.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::search {

using PhotoPage = catalog::ResultPage<albums::AlbumPhoto>;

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

// {"photos":{...page...},"missingDates":n,"problems":[...]}.
nlohmann::ordered_json to_json(const SearchPage& page);

// The search on a locked connection: normalise, check references (showing
// problems instead of photos), compile, page, stamp the revision, count the
// photos without a date. Failure: the sentence of the step that failed.
Result<SearchPage> search_page(catalog::Database& db, FilterSpec filter, const std::optional<std::string>& cursor,
                               std::optional<int64_t> limit);

// Command `search_photos`: warms the description's query vector without the
// catalog lock, then search_page under it. Writes no catalog table.
Result<nlohmann::ordered_json> search_photos(const shell::AppHandle& app, FilterSpec filter,
                                             std::optional<std::string> cursor, std::optional<int64_t> limit);

}  // namespace kavro::search
