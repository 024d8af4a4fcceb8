/*
 * Answers the album list, one page of an album and a search for photos by file name, and opens or
 * reveals a photo's original. Manual albums and file name searches are paged by key: a query takes
 * the rows after the cursor's key plus one extra, keyed_rows collects them, and without_keys drops
 * the keys once the page is formed. The list and the album page share the app's MemberCache, which
 * they use only together with table change counts read beforehand. Opening and revealing hold the
 * catalog lock just while they look the photo up.
 */
#include "albums/commands.h"
#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "albums/membership.h"
#include "albums/records.h"
#include "catalog/changes.h"
#include "catalog/pages.h"
#include "core/operations.h"
#include "describe/prepare.h"
#include "library/folders.h"
#include "library/refresh.h"
#include "library/originals.h"
#include "search/pages.h"
#include "util/text.h"
#include "util/trim.h"

namespace kavro::albums {

namespace {

namespace fs = std::filesystem;

// Also the answer when the lookup statement itself fails, so a caller cannot tell that case from a
// missing row.
constexpr std::string_view kPhotoGone = "That photo is no longer in the catalog";

// Reads a page of (key, photo) rows of `st`, the photo mapped from column 1.
// `prefix` names the failure.
Result<std::vector<std::pair<int64_t, AlbumPhoto>>> keyed_rows(catalog::Stmt& st, std::string_view prefix,
                                                                int start) {
  // The key is column 0 and the photo's columns begin at start. A single failed row drops the
  // whole page, so a caller never gets one with silent gaps.
  std::vector<std::pair<int64_t, AlbumPhoto>> rows;
  for (;;) {
    auto row = st.step();
    if (!row.ok()) return fail(util::text::with_detail(prefix, row.error()));
    if (!*row) break;
    const int64_t key = st.int64(0);
    auto photo = album_photo_at(st, start);
    if (!photo.ok()) return fail(util::text::with_detail(prefix, photo.error()));
    rows.emplace_back(key, std::move(photo).value());
  }
  return rows;
}

// The key is needed until the page is formed, because the cursor is made from it; the answer holds
// only the photos.
catalog::ResultPage<AlbumPhoto> without_keys(catalog::ResultPage<std::pair<int64_t, AlbumPhoto>> page) {
  return catalog::map(std::move(page), [](std::pair<int64_t, AlbumPhoto>&& row) { return std::move(row.second); });
}

// Must give the same column the query sorts by and compares with the cursor, since this text comes
// back through catalog::id_cursor.
std::string key_text(const std::pair<int64_t, AlbumPhoto>& row) { return std::to_string(row.first); }

Result<catalog::ResultPage<AlbumPhoto>> manual_photos_page(catalog::Database& db, int64_t album_id,
                                                           const std::optional<std::string>& cursor,
                                                           size_t limit) {
  constexpr std::string_view kFailed = "Could not load album photos: {}";
  int64_t total = 0;
  {
    auto st = db.prepare("SELECT COUNT(*) FROM album_photos WHERE album_id=?1");
    if (!st.ok()) return fail(util::text::with_detail(kFailed, st.error()));
    st->bind(1, album_id);
    auto row = st->step();
    if (!row.ok()) return fail(util::text::with_detail(kFailed, row.error()));
    total = *row ? st->int64(0) : 0;
  }
  KAVRO_ASSIGN_OR_RETURN(int64_t after, catalog::id_cursor(cursor));
  // Continuing after a rowid stays correct when earlier rows are removed between two requests,
  // where an offset would skip photos. INDEXED BY makes SQLite refuse the statement, not fall back
  // to another plan, if the index cannot serve it.
  auto st = db.prepare(std::string("SELECT ap.rowid,") + std::string(kAlbumPhotoColumns) +
                       " FROM album_photos ap INDEXED BY album_photos_added"
                       " JOIN photos p ON p.id=ap.photo_id JOIN folders fo ON fo.id=p.folder_id"
                       " WHERE ap.album_id=?1 AND ap.rowid>?2 ORDER BY ap.rowid LIMIT ?3");
  if (!st.ok()) return fail(util::text::with_detail(kFailed, st.error()));
  // One row more than asked for tells whether another page follows: a limit of 50 reads up to 51.
  st->bind(1, album_id).bind(2, after).bind(3, static_cast<int64_t>(limit) + 1);
  KAVRO_ASSIGN_OR_RETURN(auto rows, keyed_rows(*st, kFailed, 1));
  return without_keys(catalog::from_overfetch<std::pair<int64_t, AlbumPhoto>>(
      std::move(rows), total, limit, key_text));
}

// The stored path of a library photo, and the library folders, read under the lock.
Result<std::pair<std::string, std::vector<library::LibraryFolder>>> photo_path(const shell::AppHandle& app,
                                                                              int64_t photo_id) {
  // The lock ends with this function, so resolving the original and running the action do not keep
  // other catalog users waiting.
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  std::string path;
  {
    // A photo whose folder row is gone counts as missing too.
    auto st = db.prepare("SELECT path FROM photos WHERE id=?1 AND folder_id IN (SELECT id FROM folders)");
    if (!st.ok()) return fail(std::string(kPhotoGone));
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row.ok() || !*row) return fail(std::string(kPhotoGone));
    path = st->text(0);
  }
  KAVRO_ASSIGN_OR_RETURN(auto folders, library::library_folders(db));
  return std::pair{std::move(path), std::move(folders)};
}

// Looks the photo up, resolves its original against the library folders and only then runs the
// action; a failure in either step returns before the action is called. Success is answered with
// JSON null.
Result<nlohmann::ordered_json> with_original(const shell::AppHandle& app, int64_t photo_id,
                                             Status (*action)(const fs::path&)) {
  KAVRO_ASSIGN_OR_RETURN(auto found, photo_path(app, photo_id));
  KAVRO_ASSIGN_OR_RETURN(fs::path original,
                         library::library_original_in_folders(found.second, found.first, library::source_env(app)));
  KAVRO_TRY(action(original));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

namespace {

Result<nlohmann::ordered_json> list_albums_attempt(const shell::AppHandle& app,
                                                   const std::string& needle_text,
                                                   std::optional<int64_t> photo_id,
                                                   search::DescriptionMatches& descriptions) {
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  // Both sides are lowered in the same way, so the match ignores case. A search of blanks alone
  // trims to nothing and keeps every album.
  const std::string needle = util::text::lower(util::text::trim_white_space(needle_text));
  constexpr std::string_view kFailed = "Could not list albums: {}";
  std::vector<Definition> kept;
  {
    // The id breaks ties between albums updated at the same moment, so their order does not vary
    // from call to call.
    auto st = db.prepare(std::string("SELECT ") + std::string(ALBUM_COLUMNS) +
                         " FROM albums a ORDER BY a.updated_at DESC, a.id DESC");
    if (!st.ok()) return fail(util::text::with_detail(kFailed, st.error()));
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return fail(util::text::with_detail(kFailed, row.error()));
      if (!*row) break;
      auto def = definition(*st);
      if (!def.ok()) return fail(util::text::with_detail(kFailed, def.error()));
      if (needle.empty() || util::text::lower(def->name).find(needle) != std::string::npos)
        kept.push_back(std::move(def).value());
    }
  }
  // One read of the catalog for every album's statements (thousands of them
  // in a large list): without it each statement takes and releases the
  // catalog file's read lock on its own. Ended by COMMIT on every path, so
  // the description matches a rule's check writes stay as they are written.
  catalog::Transaction reading(db);
  // Members gathered by an earlier list from tables that have not changed
  // since are reused; without readable change counts nothing is reused or kept.
  auto cache = app.state<MemberCache>();
  // Read inside the transaction and before any members, so the counts cannot be newer than the
  // members kept with them.
  const auto now = catalog::read_table_changes(db);
  // Two things have to hold: the read succeeded, and it yielded counts. That is why now is
  // dereferenced twice below.
  const bool reuse = cache && now.ok() && now->has_value();
  auto built = build_albums(db, std::move(kept), photo_id, &descriptions, reuse ? cache.get() : nullptr,
                            reuse ? &**now : nullptr);
  // A transaction that could not begin does not stop the list: the albums were then read without
  // it, and there is nothing to commit.
  if (reading.began().ok()) (void)reading.commit();
  if (!built.ok()) return built.take_error();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& album : *built) out.push_back(nlohmann::ordered_json(album));
  return out;
}

}  // namespace

Result<nlohmann::ordered_json> list_albums(const shell::AppHandle& app, const std::string& search,
                                           std::optional<int64_t> photo_id) {
  return describe::with_query_vectors(app, {}, [&](describe::QueryVectors& vectors) {
    return list_albums_attempt(app, search, photo_id, vectors);
  });
}

namespace {

Result<nlohmann::ordered_json> get_album_page_attempt(const shell::AppHandle& app, int64_t album_id,
                                                      const std::optional<std::string>& cursor,
                                                      std::optional<int64_t> limit_arg,
                                                      search::DescriptionMatches& descriptions) {
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  KAVRO_ASSIGN_OR_RETURN(auto def, load_definition(db, album_id));
  // The change counts are read before the members, so that members kept now
  // are never taken for those of a later catalog.
  auto cache = app.state<MemberCache>();
  const auto now = catalog::read_table_changes(db);
  const bool reuse = cache && now.ok() && now->has_value();
  // def is moved away here and must not be used below, which is why the definition is loaded again
  // for choosing the page.
  KAVRO_ASSIGN_OR_RETURN(auto album, build_album(db, std::move(def), std::nullopt, &descriptions,
                                                 reuse ? cache.get() : nullptr, reuse ? &**now : nullptr));
  const size_t limit = search::page_limit(limit_arg);
  KAVRO_ASSIGN_OR_RETURN(auto again, load_definition(db, album_id));
  catalog::ResultPage<AlbumPhoto> photos;
  // A manual album pages through album_photos in rowid order. With a rule the members come from a
  // condition over photos, so the cursor is read by search::photos_page and is not a rowid of
  // album_photos.
  if (!again.rule) {
    KAVRO_ASSIGN_OR_RETURN(photos, manual_photos_page(db, album_id, cursor, limit));
  } else {
    KAVRO_ASSIGN_OR_RETURN(auto members, membership(db, again, &descriptions));
    // Under the same lock the record has just counted these members; a
    // description's matches are prepared anew each time, so its count is taken again.
    std::optional<int64_t> counted;
    if (search::fold_words(again.rule->description).empty()) counted = album.photo_count;
    KAVRO_ASSIGN_OR_RETURN(photos, search::photos_page(db, members, cursor, limit, "photos p", counted));
  }
  KAVRO_ASSIGN_OR_RETURN(photos, catalog::at(std::move(photos), db));
  return nlohmann::ordered_json(AlbumPage{std::move(album), std::move(photos)});
}

}  // namespace

Result<nlohmann::ordered_json> get_album_page(const shell::AppHandle& app, int64_t album_id,
                                              const std::optional<std::string>& cursor,
                                              std::optional<int64_t> limit_arg) {
  return describe::with_query_vectors(app, {}, [&](describe::QueryVectors& vectors) {
    return get_album_page_attempt(app, album_id, cursor, limit_arg, vectors);
  });
}

Result<nlohmann::ordered_json> search_photos_page(const shell::AppHandle& app, const std::string& search,
                                                  const std::optional<std::string>& cursor,
                                                  std::optional<int64_t> limit_arg) {
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  constexpr std::string_view kFailed = "Could not search photos: {}";
  const std::string needle = util::text::trim_white_space(search);
  const size_t limit = search::page_limit(limit_arg);
  int64_t total = 0;
  {
    // instr takes the needle literally, so % and _ have no special meaning as they would with
    // LIKE. An empty needle is found at position 1 of each name, so a blank search lists every
    // photo.
    auto st = db.prepare(
        "SELECT COUNT(*) FROM photos p JOIN folders fo ON fo.id=p.folder_id "
        "WHERE instr(lower(p.file_name),lower(?1))>0");
    if (!st.ok()) return fail(util::text::with_detail(kFailed, st.error()));
    st->bind(1, needle);
    auto row = st->step();
    if (!row.ok()) return fail(util::text::with_detail(kFailed, row.error()));
    total = *row ? st->int64(0) : 0;
  }
  KAVRO_ASSIGN_OR_RETURN(int64_t after, catalog::id_cursor(cursor));
  // Joins and name condition repeat those of the count, so that the total and the pages describe
  // the same photos; a change to one belongs in both.
  auto st = db.prepare(std::string("SELECT ") + std::string(kAlbumPhotoColumns) +
                       " FROM photos p JOIN folders fo ON fo.id=p.folder_id"
                       " WHERE instr(lower(p.file_name),lower(?1))>0 AND p.id>?2 ORDER BY p.id LIMIT ?3");
  if (!st.ok()) return fail(util::text::with_detail(kFailed, st.error()));
  st->bind(1, needle).bind(2, after).bind(3, static_cast<int64_t>(limit) + 1);
  // Starting at 0 makes the first photo column serve as the key as well, so kAlbumPhotoColumns has
  // to begin with the photo's id, the column the cursor is compared with.
  KAVRO_ASSIGN_OR_RETURN(auto rows, keyed_rows(*st, kFailed, 0));
  auto page = without_keys(catalog::from_overfetch<std::pair<int64_t, AlbumPhoto>>(
      std::move(rows), total, limit,
      key_text));
  KAVRO_ASSIGN_OR_RETURN(page, catalog::at(std::move(page), db));
  return catalog::to_json(page);
}

// Opening and revealing differ only in the function handed to with_original.
Result<nlohmann::ordered_json> open_photo(const shell::AppHandle& app, int64_t photo_id) {
  return with_original(app, photo_id, &library::open_path);
}

Result<nlohmann::ordered_json> reveal_photo(const shell::AppHandle& app, int64_t photo_id) {
  return with_original(app, photo_id, &library::reveal_path);
}

}  // namespace kavro::albums
