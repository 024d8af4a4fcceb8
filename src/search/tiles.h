// The photo tile `AlbumPhoto`: the record that carries one photo to the
// interface in every list of photos (album pages, the file-name search,
// filtered search, rule previews, event suggestions, person pages), and the
// typed row readers that read it.
//
// Every query that produces photo tiles selects the same columns,
// kAlbumPhotoColumns, and maps them with album_photo_at, so one photo gives
// byte-identical JSON whichever list it comes from.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::search {

// The tile columns, as SQL. The query names the photo table p and joins its source
// folder as fo on fo.id=p.folder_id. An empty volume label is read as the
// local-disk label by album_photo_at, so the label has one spelling in the code.
inline constexpr std::string_view kAlbumPhotoColumns =
    "p.id,p.file_name,p.path,p.thumbnail_path,fo.path,fo.volume_label,"
    "fo.availability,p.updated_at,(SELECT captured_local FROM photo_metadata WHERE photo_id=p.id)";

// How many columns kAlbumPhotoColumns selects.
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

// Row reading with the row reader's errors ("Invalid column type Null at
// index: 3, name: a.name", "Invalid column index: 9"), shared by every reader
// of album and tile rows.
Status check_column(const catalog::Stmt& row, int col, int expected_type, bool nullable);
Result<int64_t> int_column(const catalog::Stmt& row, int col);
Result<std::optional<int64_t>> opt_int_column(const catalog::Stmt& row, int col);
Result<std::string> text_column(const catalog::Stmt& row, int col);
Result<std::optional<std::string>> opt_text_column(const catalog::Stmt& row, int col);

}  // namespace kavro::search
