// The catalog tables and columns that the metadata module adds, run by the catalog
// opening's sequence on every start. Idempotent: a current catalog is left as
// it is.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::metadata {

Status migrate(catalog::Database& db);

}  // namespace kavro::metadata
