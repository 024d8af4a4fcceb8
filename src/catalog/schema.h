// The catalog's own tables, indexes and triggers, as three idempotent blocks
// that the catalog opening runs on every start (catalog/open.h).
#pragma once

#include <string_view>

namespace kavro::catalog {

// The label of a folder that is not on a removable or network volume.
inline constexpr std::string_view kLocalVolumeLabel = "This computer";

// Foreign keys on; settings, folders, photos, people, faces, scan_state with
// its one row, scan_issues and the photos_folder_id index.
extern const char* const kBaseBlock;
// albums, album_photos and their two indexes.
extern const char* const kAlbumBlock;
// album_exclusions, album_rule_history, album_rule_refs, their indexes and the
// three triggers that mark rules broken when what they name is deleted.
extern const char* const kAlbumExtensionBlock;

inline constexpr int kSchemaVersion = 5;

}  // namespace kavro::catalog
