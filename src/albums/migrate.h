// The catalog tables that the albums own (src/TABLES): the albums and events,
// their photos, exclusions, rule history and the references their rules make,
// with the triggers that mark a rule broken when what it names goes. Made and
// brought up to date by the catalog opening's sequence on every start
// (idempotent), cleared with the catalog.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::albums {

// Failure: "Database migration failed: {}".
Status migrate(catalog::Database& db);

// Deletes every album with its rows. Failure: the catalog's own text.
Status clear(catalog::Database& db);

}  // namespace kavro::albums
