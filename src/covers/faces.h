// Small reads and writes about faces that the scan, the face writer and the
// original-photo commands need from the people side: a person's
// representative face (a column of people that covers/ writes, src/TABLES)
// after a face came or some of its faces went, and the photo path behind a
// face.
//
// Thread-safety: both use the connection they are given, under the catalog
// lock (inside the caller's transaction when there is one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::covers {

// Points the person at its best visible face on a photo of an existing source
// folder (highest confidence, lowest id on ties; none when it has no such
// face) and sets its updated_at to `now`. Failure: the catalog's own text.
Status refresh_representative(catalog::Database& db, int64_t person_id, std::string_view now);

// Makes `face` the person's representative face, and sets its updated_at to
// `now`, when the person has none, its face is gone, or its face's
// confidence is lower than `confidence` (a tie keeps the old one). Failure:
// the catalog's own text.
Status raise_representative(catalog::Database& db, int64_t person, int64_t face, float confidence,
                            std::string_view now);

// The path of the photo holding the face, while that photo's folder is still
// in the library. Any failure: "That photo is no longer in the catalog".
Result<std::string> face_photo_path(catalog::Database& db, int64_t face_id);

}  // namespace kavro::covers
