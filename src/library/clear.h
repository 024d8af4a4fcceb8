// Clearing the catalog: the interface's way to start over with the same data
// directory. Every source, photo, face, person and album goes, with the rows
// hung on them and the derivative image folders; the settings, the job-state
// rows (reset), the backups and the downloaded models stay. The library
// clears no table but its own: it asks each folder that owns tables
// (src/TABLES) to clear its own, from the application's list of them
// (app/modules.cpp), and it asks the same of them once a source folder went.
//
// Thread-safety: the command claims the busy flag and takes the catalog lock
// for the one transaction that empties the tables; files are removed after
// the lock is released.
#pragma once

#include <span>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "library/owners.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::library {

// Asks every owner to clear its tables, the list's last first (a table is
// listed before those that refer to it, so a row goes before those it points
// at), in one transaction that also bumps the revision. Failure: "Could not
// clear catalog: {}" or bump_revision's message; nothing changes then.
Status clear_catalog_rows(catalog::Database& db, std::span<const TableOwner> owners);

// The library's part of clearing the catalog: every photo, source folder and
// scan issue.
Status clear(catalog::Database& db);

}  // namespace kavro::library
