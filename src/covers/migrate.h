// The catalog tables and columns that the covers module adds, run by the catalog
// opening's sequence on every start. Idempotent: a current catalog is left as
// it is.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::covers {

Status migrate(catalog::Database& db);

}  // namespace kavro::covers
