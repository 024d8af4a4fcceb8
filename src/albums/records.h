// The records that carry albums and their photos to the interface: the photo
// tile `AlbumPhoto`, the album record `Album` and `AlbumPage`.
//
// Every query that produces photo tiles (album pages, the file-name search,
// filtered search, rule previews, event suggestions) selects the same columns,
// ALBUM_PHOTO_COLUMNS, and maps them with album_photo_at, so one photo gives
// byte-identical JSON whichever list it comes from.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/pages.h"
#include "catalog/sql.h"
#include "search/filter.h"
#include "util/result.h"

namespace kavro::albums {

// The tile columns. The query names the photo table p and joins its source
// folder as fo on fo.id=p.folder_id. An empty volume label is read as the
// local-disk label by album_photo_at, so the label has one spelling in the code.
inline constexpr std::string_view ALBUM_PHOTO_COLUMNS =
    "p.id,p.file_name,p.path,p.thumbnail_path,fo.path,fo.volume_label,"
    "fo.availability,p.updated_at,(SELECT captured_local FROM photo_metadata WHERE photo_id=p.id)";

// How many columns ALBUM_PHOTO_COLUMNS selects.
inline constexpr int kAlbumPhotoColumnCount = 9;

struct AlbumPhoto {
  int64_t id = 0;
  std::string file_name;
  std::string path;
  std::optional<std::string> thumbnail;  // kavro-cache URL of the preview
  bool original_available = false;
  std::string original_status;  // the folder's availability word
  std::string volume_label;
  std::string folder_path;
  std::optional<std::string> captured_at;  // the camera's local date and time

  bool operator==(const AlbumPhoto&) const = default;
};

// {"id","fileName","path","thumbnail","originalAvailable","originalStatus",
//  "volumeLabel","folderPath","capturedAt"}.
void to_json(nlohmann::ordered_json& j, const AlbumPhoto& p);

// Reads the nine tile columns from `start` on. Failure: the row reader's text
// for the first column that is missing, null where a value is required, or of
// another type; callers put it into their own sentence.
Result<AlbumPhoto> album_photo_at(const catalog::Stmt& row, int start);

struct Album {
  int64_t id = 0;
  std::string name;
  std::string kind;  // "album" or "event"
  int64_t photo_count = 0;
  std::optional<std::string> cover_thumbnail;
  std::vector<std::string> preview_thumbnails;  // at most 3, the cover's first
  bool contains_photo = false;
  std::optional<int64_t> cover_photo_id;  // only while the cover is a member
  std::optional<std::string> event_start;
  std::optional<std::string> event_end;
  std::optional<std::string> location;
  std::optional<search::FilterSpec> rule;
  std::vector<std::string> rule_problems;
  bool can_undo_rule = false;
  int64_t excluded_count = 0;
};

void to_json(nlohmann::ordered_json& j, const Album& a);

struct AlbumPage {
  Album album;
  catalog::ResultPage<AlbumPhoto> photos;
};

// {"album":..., "photos":{"items","total","nextCursor","revision"}}.
void to_json(nlohmann::ordered_json& j, const AlbumPage& p);

// Row reading with the row reader's errors ("Invalid column type Null at
// index: 3, name: a.name", "Invalid column index: 9"), shared by every reader
// of album and tile rows.
Status check_column(const catalog::Stmt& row, int col, int expected_type, bool nullable);
Result<int64_t> int_column(const catalog::Stmt& row, int col);
Result<std::optional<int64_t>> opt_int_column(const catalog::Stmt& row, int col);
Result<std::string> text_column(const catalog::Stmt& row, int col);
Result<std::optional<std::string>> opt_text_column(const catalog::Stmt& row, int col);

// The album's record as the commands answer it, or the failure unchanged.
Result<nlohmann::ordered_json> album_json(Result<Album> album);

// Compact JSON text of any of the three records (no spaces).
template <class T>
std::string to_json_text(const T& record) {
  nlohmann::ordered_json j;
  to_json(j, record);
  return j.dump();
}

}  // namespace kavro::albums
