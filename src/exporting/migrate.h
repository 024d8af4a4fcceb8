// The catalog table that the export module adds (its working files, see
// working_files.h), run by the catalog opening's sequence on every start.
// Idempotent: a current catalog is left as it is.
#pragma once

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::exporting {

Status migrate(catalog::Database& db);

}  // namespace kavro::exporting
