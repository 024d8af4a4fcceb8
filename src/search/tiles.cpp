/*
 * Reads photo tiles from query rows and writes them as JSON. The typed readers pass each column
 * through check_column before taking its value, so a value of the wrong type becomes an error and
 * not a silent SQLite conversion. album_photo_at combines them into an AlbumPhoto, and to_json
 * turns that into the object sent out.
 */
#include "search/tiles.h"

#include <fmt/format.h>

#include "catalog/schema.h"
#include "imaging/derivatives.h"
#include "library/originals.h"
#include "util/text.h"

namespace kavro::search {

namespace {

using nlohmann::ordered_json;

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// The type is asked for before any value is read, because SQLite's text and number readers may
// convert a value and its type is undefined afterwards. The range check comes first, as SQLite
// leaves an index outside the row undefined.
Status check_column(const catalog::Stmt& row, int col, int expected, bool nullable) {
  if (col < 0 || col >= row.column_count()) return fail(fmt::format("Invalid column index: {}", col));
  const int type = sqlite3_column_type(row.raw(), col);
  if (type == expected || (nullable && type == SQLITE_NULL)) return ok_status();
  const char* name = sqlite3_column_name(row.raw(), col);
  return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), col, name ? name : ""));
}

Result<int64_t> int_column(const catalog::Stmt& row, int col) {
  KAVRO_TRY(check_column(row, col, SQLITE_INTEGER, false));
  return row.int64(col);
}

Result<std::optional<int64_t>> opt_int_column(const catalog::Stmt& row, int col) {
  KAVRO_TRY(check_column(row, col, SQLITE_INTEGER, true));
  return row.opt_int64(col);
}

Result<std::string> text_column(const catalog::Stmt& row, int col) {
  KAVRO_TRY(check_column(row, col, SQLITE_TEXT, false));
  return row.text(col);
}

Result<std::optional<std::string>> opt_text_column(const catalog::Stmt& row, int col) {
  KAVRO_TRY(check_column(row, col, SQLITE_TEXT, true));
  return row.opt_text(col);
}

Result<AlbumPhoto> album_photo_at(const catalog::Stmt& row, int start) {
  AlbumPhoto p;
  // Read before the id, so a row with NULL in both reports index start + 6.
  KAVRO_ASSIGN_OR_RETURN(p.original_status, text_column(row, start + 6));
  p.original_available = library::original_available(p.original_status);
  KAVRO_ASSIGN_OR_RETURN(p.id, int_column(row, start));
  KAVRO_ASSIGN_OR_RETURN(p.file_name, text_column(row, start + 1));
  KAVRO_ASSIGN_OR_RETURN(p.path, text_column(row, start + 2));
  KAVRO_ASSIGN_OR_RETURN(auto thumbnail_path, opt_text_column(row, start + 3));
  KAVRO_ASSIGN_OR_RETURN(auto updated_at, opt_text_column(row, start + 7));
  p.thumbnail = imaging::photo_thumbnail_url(thumbnail_path, updated_at);
  KAVRO_ASSIGN_OR_RETURN(p.folder_path, text_column(row, start + 4));
  KAVRO_ASSIGN_OR_RETURN(auto label, opt_text_column(row, start + 5));
  // NULL and an empty label both become the local-disk label.
  p.volume_label = label && !label->empty() ? std::move(*label) : std::string(catalog::kLocalVolumeLabel);
  KAVRO_ASSIGN_OR_RETURN(p.captured_at, opt_text_column(row, start + 8));
  return p;
}

void to_json(ordered_json& j, const AlbumPhoto& p) {
  // Must be an object before get_ref below, which throws for any other kind of value.
  j = ordered_json::object();
  // Room for every member first: an ordered object that grows copies them.
  j.get_ref<ordered_json::object_t&>().reserve(9);
  j["id"] = p.id;
  j["fileName"] = p.file_name;
  // Only the JSON gets the shown form; p.path keeps the catalog's text.
  j["path"] = util::text::shown_path(p.path);
  j["thumbnail"] = or_null(p.thumbnail);
  j["originalAvailable"] = p.original_available;
  j["originalStatus"] = p.original_status;
  j["volumeLabel"] = p.volume_label;
  j["folderPath"] = util::text::shown_path(p.folder_path);
  j["capturedAt"] = or_null(p.captured_at);
}

}  // namespace kavro::search
