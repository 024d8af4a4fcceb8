#include "search/pages.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "catalog/revision.h"
#include "core/operations.h"
#include "describe/search.h"
#include "util/text.h"

namespace kavro::search {

namespace {

// The line break and indent inside the page statements.
const std::string kBreak = "\n" + std::string(13, ' ');

Error search_failed(const std::string& e) { return fail(text::with_detail("Could not search photos: {}", e)); }

struct Keyed {
  std::string capture_key;
  int64_t rank = 0;
  albums::AlbumPhoto photo;
};

Result<int64_t> count(catalog::Database& db, const Compiled& c, std::string_view table = "photos p") {
  auto st = db.prepare_uncached("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + c.sql);
  if (!st.ok()) return search_failed(st.error());
  bind_values(*st, c.values);
  auto row = st->step();
  if (!row.ok()) return search_failed(row.error());
  return *row ? st->int64(0) : int64_t{0};
}

// Rows of a page statement: the sort key in column 0, the tile from column 1.
template <class ReadKey>
Result<std::vector<Keyed>> read_rows(catalog::Stmt& st, ReadKey&& read_key) {
  std::vector<Keyed> rows;
  for (;;) {
    auto row = st.step();
    if (!row.ok()) return search_failed(row.error());
    if (!*row) break;
    Keyed k;
    read_key(st, k);
    auto photo = albums::album_photo_at(st, 1);
    if (!photo.ok()) return search_failed(photo.error());
    k.photo = std::move(*photo);
    rows.push_back(std::move(k));
  }
  return rows;
}

PhotoPage without_keys(catalog::ResultPage<Keyed> keyed) {
  return catalog::map(std::move(keyed), [](Keyed&& k) { return std::move(k.photo); });
}

std::string page_cursor(const Keyed& k) { return k.capture_key + "|" + std::to_string(k.photo.id); }

// The page of a condition that every photo row has to be read for (see
// photo_table): one walk over the table counts the matches and keeps the
// keys of the first page after the cursor, and only those photos are then
// read as tiles, instead of walking every photo twice, to count and to page.
Result<PhotoPage> scanned_photos_page(catalog::Database& db, const Compiled& c, const std::string& after_key,
                                      int64_t after_id, size_t size) {
  auto st = db.prepare_uncached("SELECT p.capture_key,p.id FROM " + std::string(kScannedPhotos) + " WHERE " + c.sql);
  if (!st.ok()) return search_failed(st.error());
  bind_values(*st, c.values);
  struct Key {
    std::string capture_key;
    int64_t id = 0;
    bool operator<(const Key& o) const { return std::tie(capture_key, id) < std::tie(o.capture_key, o.id); }
  };
  const std::string_view after(after_key);
  std::vector<Key> first;  // a max-heap of the smallest size + 1 keys after the cursor
  int64_t total = 0;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return search_failed(row.error());
    if (!*row) break;
    ++total;
    // Text keys compare byte by byte, as the catalog's own ordering does.
    const std::string_view key = st->text_view(0);
    const int64_t id = st->int64(1);
    if (std::tie(key, id) <= std::tie(after, after_id)) continue;
    if (first.size() == size + 1 &&
        std::tie(key, id) >= std::tie(static_cast<const std::string&>(first.front().capture_key), first.front().id))
      continue;
    first.push_back({std::string(key), id});
    std::push_heap(first.begin(), first.end());
    if (first.size() > size + 1) {
      std::pop_heap(first.begin(), first.end());
      first.pop_back();
    }
  }
  std::vector<Keyed> rows;
  if (!first.empty()) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& k : first) ids.push_back(k.id);
    auto tiles = db.prepare("SELECT p.capture_key," + std::string(albums::ALBUM_PHOTO_COLUMNS) +
                            " FROM photos p JOIN folders fo ON fo.id=p.folder_id" + kBreak +
                            "WHERE p.id IN (SELECT value FROM json_each(?))" + kBreak + "ORDER BY p.capture_key,p.id");
    if (!tiles.ok()) return search_failed(tiles.error());
    tiles->bind(1, ids.dump());
    KAVRO_ASSIGN_OR_RETURN(rows, read_rows(*tiles, [](const catalog::Stmt& s, Keyed& k) { k.capture_key = s.text(0); }));
  }
  return without_keys(catalog::from_overfetch<Keyed>(std::move(rows), total, size, page_cursor));
}

}  // namespace

Result<std::string> capture_order_source(catalog::Database& db, int64_t total, size_t rows,
                                         std::string_view table) {
  // Matches spread through the capture order, so a walk meets one about every
  // photos/total entries; sorting reads and orders every match. The planner
  // cannot weigh this without statistics and always sorts when some part of
  // the condition has an index.
  KAVRO_ASSIGN_OR_RETURN(auto last, catalog::query_int(db, "SELECT MAX(id) FROM photos"));
  const double photos = static_cast<double>(last.value_or(0));
  const double matches = static_cast<double>(total);
  if (matches > 0 && matches * matches > static_cast<double>(rows) * photos)
    return std::string("photos p INDEXED BY photos_capture");
  return std::string(table);
}

size_t page_limit(std::optional<int64_t> limit) {
  if (!limit) return 60;
  return static_cast<size_t>(std::clamp<int64_t>(*limit, 1, 100));
}

Result<PhotoPage> photos_page(catalog::Database& db, const Compiled& c, const std::optional<std::string>& cursor,
                              size_t size, std::string_view table, std::optional<int64_t> known_total) {
  const bool scanned = table == kScannedPhotos && !known_total;
  int64_t total = 0;
  if (known_total) {
    total = *known_total;
  } else if (!scanned) {
    KAVRO_ASSIGN_OR_RETURN(total, count(db, c, table));
  }

  std::string after_key;
  int64_t after_id = 0;
  if (cursor) {
    // The key may hold bars of its own; the id follows the last one.
    const auto bar = cursor->rfind('|');
    if (bar == std::string::npos) return fail("Invalid page cursor");
    KAVRO_ASSIGN_OR_RETURN(after_id, catalog::id_cursor(cursor->substr(bar + 1)));
    after_key = cursor->substr(0, bar);
  }
  if (scanned) return scanned_photos_page(db, c, after_key, after_id, size);

  auto source = capture_order_source(db, total, size + 1, table);
  if (!source.ok()) return search_failed(source.error());
  auto st = db.prepare_uncached("SELECT p.capture_key," + std::string(albums::ALBUM_PHOTO_COLUMNS) + " FROM " +
                                *source + " JOIN folders fo ON fo.id=p.folder_id" + kBreak + "WHERE (" + c.sql +
                                ") AND (p.capture_key,p.id)>(?,?)" + kBreak + "ORDER BY p.capture_key,p.id LIMIT ?");
  if (!st.ok()) return search_failed(st.error());
  int next = bind_values(*st, c.values);
  st->bind(next, after_key).bind(next + 1, after_id).bind(next + 2, static_cast<int64_t>(size + 1));
  KAVRO_ASSIGN_OR_RETURN(auto rows, read_rows(*st, [](const catalog::Stmt& s, Keyed& k) {
                           k.capture_key = s.text(0);
                         }));
  return without_keys(catalog::from_overfetch<Keyed>(std::move(rows), total, size, page_cursor));
}

Result<PhotoPage> ranked_photos_page(catalog::Database& db, const Compiled& c, const std::string& match_key,
                                     const std::optional<std::string>& cursor, size_t size) {
  KAVRO_ASSIGN_OR_RETURN(const int64_t total, count(db, c));
  int64_t after = -1;
  if (cursor) {
    KAVRO_ASSIGN_OR_RETURN(after, catalog::id_cursor(cursor));
  }

  auto st = db.prepare_uncached("SELECT m.rank," + std::string(albums::ALBUM_PHOTO_COLUMNS) +
                                " FROM photos p JOIN folders fo ON fo.id=p.folder_id" + kBreak +
                                "JOIN temp.description_matches m ON m.photo_id=p.id AND m.query=?" + kBreak +
                                "WHERE (" + c.sql + ") AND m.rank>?" + kBreak + "ORDER BY m.rank LIMIT ?");
  if (!st.ok()) return search_failed(st.error());
  st->bind(1, match_key);
  int next = bind_values(*st, c.values, 2);
  st->bind(next, after).bind(next + 1, static_cast<int64_t>(size + 1));
  KAVRO_ASSIGN_OR_RETURN(auto rows, read_rows(*st, [](const catalog::Stmt& s, Keyed& k) { k.rank = s.int64(0); }));
  return without_keys(catalog::from_overfetch<Keyed>(std::move(rows), total, size,
                                                     [](const Keyed& k) { return std::to_string(k.rank); }));
}

nlohmann::ordered_json to_json(const SearchPage& page) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["photos"] = catalog::to_json(page.photos);
  j["missingDates"] = page.missing_dates;
  j["problems"] = page.problems;
  return j;
}

Result<SearchPage> search_page(catalog::Database& db, FilterSpec filter, const std::optional<std::string>& cursor,
                               std::optional<int64_t> limit) {
  KAVRO_ASSIGN_OR_RETURN(filter, normalized(std::move(filter)));
  SearchPage out;
  KAVRO_ASSIGN_OR_RETURN(out.problems, reference_problems(db, filter));
  if (!out.problems.empty()) {
    KAVRO_ASSIGN_OR_RETURN(out.photos.revision, catalog::catalog_revision(db));
    return out;
  }
  const Compiled c = compile(filter);
  const size_t size = page_limit(limit);
  if (!filter.description.empty()) {
    KAVRO_ASSIGN_OR_RETURN(out.photos,
                           ranked_photos_page(db, c, describe_search::match_key(filter), cursor, size));
  } else {
    // A composition without a file name matches a good share of the library:
    // counted inside the catalog, its first page then takes the first matches
    // in capture order, instead of handing every match out of the walk that
    // counts them. (A file name matches few photos, which the one walk finds.)
    // Such a page tests a few hundred photos: by the per-photo form.
    const std::string_view table = photo_table(filter);
    if (table == kScannedPhotos && filter.text.empty()) {
      KAVRO_ASSIGN_OR_RETURN(const int64_t counted, count(db, c, table));
      auto source = capture_order_source(db, counted, size + 1, table);
      if (!source.ok()) return search_failed(source.error());
      const bool walks_capture_order = *source != table;
      KAVRO_ASSIGN_OR_RETURN(out.photos, photos_page(db, walks_capture_order ? compile_per_photo(filter) : c,
                                                     cursor, size, table, counted));
    } else {
      KAVRO_ASSIGN_OR_RETURN(out.photos, photos_page(db, c, cursor, size, table));
    }
  }
  KAVRO_ASSIGN_OR_RETURN(out.photos.revision, catalog::catalog_revision(db));
  KAVRO_ASSIGN_OR_RETURN(out.missing_dates, missing_dates(db, filter));
  return out;
}

Result<nlohmann::ordered_json> search_photos(const shell::AppHandle& app, FilterSpec filter,
                                             std::optional<std::string> cursor, std::optional<int64_t> limit) {
  // The query vector is computed before the lock, so a starting helper does not
  // hold up other catalog commands; prepare then finds it cached. Its failure
  // comes back from prepare as a problem.
  if (!fold_words(filter.description).empty()) (void)describe_search::query_vector(filter.description);
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  KAVRO_ASSIGN_OR_RETURN(auto page, search_page(lock.db(), std::move(filter), cursor, limit));
  return to_json(page);
}

}  // namespace kavro::search
