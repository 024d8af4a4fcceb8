// The read-only album commands: the album list (also the add-to-album
// picker), one album with a page of its photos, the file-name page of
// photos, and opening or revealing an album photo's original.
//
// Thread-safety: the listing commands hold the catalog lock from their first
// read to their last; open_photo and reveal_photo hold it only for their two
// reads and reach the file system and the opener without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::albums {

Result<nlohmann::ordered_json> list_albums(const shell::AppHandle& app, const std::string& search,
                                           std::optional<int64_t> photo_id);
Result<nlohmann::ordered_json> get_album_page(const shell::AppHandle& app, int64_t album_id,
                                              const std::optional<std::string>& cursor, std::optional<int64_t> limit);
Result<nlohmann::ordered_json> search_photos_page(const shell::AppHandle& app, const std::string& search,
                                                  const std::optional<std::string>& cursor,
                                                  std::optional<int64_t> limit);
Result<nlohmann::ordered_json> open_photo(const shell::AppHandle& app, int64_t photo_id);
Result<nlohmann::ordered_json> reveal_photo(const shell::AppHandle& app, int64_t photo_id);

}  // namespace kavro::albums
