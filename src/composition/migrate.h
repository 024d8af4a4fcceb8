// The catalog tables and columns that composition owns (src/TABLES): the
// subjects, the user's overrides and a photo's composition columns. Made and
// brought up to date by the catalog opening's sequence on every start
// (idempotent: a current catalog is left as it is); cleared with the catalog
// (composition::clear).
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
