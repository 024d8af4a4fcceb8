// The catalog table that describe owns (src/TABLES): the stored descriptions.
// Made by the catalog opening's sequence on every start; idempotent: a
// current catalog is left as it is.
//
// The setting description_revision counts every change to the stored
// descriptions, made by whatever statement (a photo's removal included),
// (catalog::count_changes_in_setting), so that the query side can keep the vectors it
// read for as long as the count stays the same.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::describe {

Status migrate(catalog::Database& db);

}  // namespace kavro::describe
