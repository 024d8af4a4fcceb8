// The catalog tables and columns that the describe module adds, run by the catalog
// opening's sequence on every start. Idempotent: a current catalog is left as
// it is.
//
// The setting description_revision counts every change to the stored
// descriptions, made by whatever statement (a photo's removal included),
// through the triggers below, so that the query side can keep the vectors it
// read for as long as the count stays the same.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::describe {

Status migrate(catalog::Database& db);

}  // namespace kavro::describe
