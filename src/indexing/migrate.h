// The catalog tables and columns that indexing owns (src/TABLES): the faces,
// the people, the face index's record, and a photo's face columns. Made and
// brought up to date by the catalog opening's sequence on every start
// (idempotent: a current catalog is left as it is); what other folders ask
// of them is in indexing/records.h.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::indexing {

Status migrate(catalog::Database& db);

}  // namespace kavro::indexing
