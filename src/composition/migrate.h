// The catalog tables and columns that the composition module adds, run by the catalog
// opening's sequence on every start. Idempotent: a current catalog is left as
// it is.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::composition {

Status migrate(catalog::Database& db);

}  // namespace kavro::composition

namespace kavro::composition {

// Recomputes every stored subject's clear flag under the current rule.
// Failure: "Could not update composition: {}".
Status rederive_clear(catalog::Database& db);

}  // namespace kavro::composition
