// The catalog revision: one integer that grows with every change the interface
// can see. Writers bump it inside their own transaction, before the commit, so
// a reader that sees the new number also sees the change.
//
// Thread-safety: both functions use the connection under the catalog lock.
#pragma once

#include <cstdint>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::catalog {

// The stored revision; 0 when the row is missing.
// Failure: "Could not read the catalog revision: {}".
Result<int64_t> catalog_revision(Database& db);

// Adds one (a missing or non-numeric value counts as 0).
// Failure: "Could not update the catalog revision: {}".
Status bump_revision(Database& db);

}  // namespace kavro::catalog
