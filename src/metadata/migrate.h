// The catalog tables and columns that the metadata module owns (src/TABLES):
// made and brought up to date by the catalog opening's sequence on every
// start (idempotent: a current catalog is left as it is), and cleared with
// the catalog.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::metadata {

Status migrate(catalog::Database& db);

// Deletes every photo's details and keywords. Failure: the catalog's own text.
Status clear(catalog::Database& db);

}  // namespace kavro::metadata
