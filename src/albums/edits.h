// Manual membership: adding photos to an album by hand, taking photos out of
// it (which, for an album with a rule, records an exclusion so that the rule
// does not bring them back), and restoring the photos taken out of a rule.
// `insert_photos` and `touch` are the two writes through which every manual
// addition passes, also for new albums and assignments.
//
// Thread-safety: the commands hold the catalog lock for their whole run and
// write in one transaction; the operations run on the caller's locked
// connection inside its transaction and never bump the revision.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::albums {

inline constexpr std::string_view kChoosePhoto = "Choose at least one photo";
inline constexpr std::string_view kPhotoGone = "That photo is no longer in the catalog";

// The ids that name photos of library folders, each once, in the order of
// their first occurrence; the scan status plays no part. Failure: "Choose at
// least one photo" (empty list), "That photo is no longer in the catalog" (any
// id names no such photo), "Could not check photos: {}".
Result<std::vector<int64_t>> library_photo_ids(catalog::Database& db, const std::vector<int64_t>& ids);

// Moves the album's `updated_at` to now; an id without a row is no failure.
// Failure: "Could not update album: {}".
Status touch(catalog::Database& db, int64_t album_id);

// Makes the photos manual members in list order (a photo that already has a
// row keeps it, with its place and time), lifts their exclusions and touches
// the album. The ids must already name library photos. Failure: "Could not
// add photos to album: {}" or the sentence of touch.
Status insert_photos(catalog::Database& db, int64_t album_id, const std::vector<int64_t>& ids);

}  // namespace kavro::albums
