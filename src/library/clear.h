// Clearing the catalog: the interface's way to start over with the same data
// directory. Every source, photo, face, person and album goes, with the rows
// hung on them and the derivative image folders; the settings, the job-state
// rows (reset), the backups and the downloaded models stay.
//
// Thread-safety: the command claims the busy flag and takes the catalog lock
// for the one transaction that empties the tables; files are removed after
// the lock is released.
#pragma once

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::library {

// Empties the tables and resets the scan and face-index state rows in one
// transaction that also bumps the revision. Failure: "Could not clear catalog:
// {}" or bump_revision's message; nothing changes then.
Status clear_catalog_rows(catalog::Database& db);

}  // namespace kavro::library
