// The modules' parts of the catalog schema, in the order open_catalog runs
// them. A module that owns tables adds its migration here.
//
// Thread-safety: a constant list.
#pragma once

#include <span>

#include "catalog/open.h"

namespace kavro::app {

std::span<const catalog::ModuleMigration> module_migrations();

}  // namespace kavro::app
