// The records that carry albums to the interface: the album record `Album`
// and `AlbumPage`, a page of the album's photo tiles (search/tiles.h).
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
#include "search/tiles.h"
#include "util/result.h"

namespace kavro::albums {

// The photo tile and its row readers are search's (search/tiles.h); the
// album records use them under their own names.
using search::kAlbumPhotoColumns;
using search::AlbumPhoto;
using search::album_photo_at;
using search::check_column;
using search::int_column;
using search::kAlbumPhotoColumnCount;
using search::opt_int_column;
using search::opt_text_column;
using search::text_column;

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
