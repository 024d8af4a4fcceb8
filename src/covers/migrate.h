// The columns of people that covers owns (src/TABLES): the chosen cover, next
// to the representative face. Added by the catalog opening's sequence on
// every start; idempotent: a current catalog is left as it is.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::covers {

Status migrate(catalog::Database& db);

}  // namespace kavro::covers
