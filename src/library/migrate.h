// The catalog tables that the library owns (src/TABLES): the source folders,
// their photos and the scan's issues with them. Made and brought up to date
// by the catalog opening's sequence on every start (idempotent: a current
// catalog is left as it is); cleared with the catalog (library/clear.h).
//
// Thread-safety: runs on the connection it is given, during the opening.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::library {

// Makes the tables, adds the columns an older catalog lacks, fills the
// relative path of each photo that has none, and rewrites each folder's
// volume label that no longer matches its path. Failure: "Database migration
// failed: {}".
Status migrate(catalog::Database& db);

// Rewrites each folder's volume_label that no longer matches its path.
// Failure: "Database migration failed: {}".
Status backfill_volume_labels(catalog::Database& db);

}  // namespace kavro::library
