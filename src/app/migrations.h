// The folders that own tables of the catalog (src/TABLES), each with what it
// does with its tables: makes and migrates them on every open, clears them
// when the catalog is cleared, tidies them after a source folder's removal
// and moves their paths with a relinked source. The list is in the order the
// tables are made, a table before those that refer to it; clearing runs it
// from its end.
//
// Thread-safety: constant lists.
#pragma once

#include <span>

#include "catalog/open.h"
#include "library/owners.h"

namespace kavro::app {

std::span<const library::TableOwner> table_owners();

// The owners' migrations, in list order, as open_catalog runs them after the
// catalog's own tables.
std::span<const catalog::ModuleMigration> module_migrations();

}  // namespace kavro::app
