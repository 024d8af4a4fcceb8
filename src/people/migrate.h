// The catalog table that the people commands own (src/TABLES): the merge
// suggestions the user dismissed. Made by the catalog opening's sequence on
// every start (idempotent), cleared with the catalog.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::people {

// Failure: "Face catalog migration failed: {}".
Status migrate(catalog::Database& db);

// Deletes every dismissed suggestion. Failure: the catalog's own text.
Status clear(catalog::Database& db);

}  // namespace kavro::people
