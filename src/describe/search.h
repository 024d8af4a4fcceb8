// Search by description on the query side, as the setup wires it: the
// application's QueryState (prepare.h), registered with the application as
// itself and as the search command's search::DescriptionSearch.
//
// Thread-safety: init runs once per application, at its setup.
#pragma once

#include "search/description.h"
#include "shell/shell.h"

namespace kavro::describe {

// Registers a fresh QueryState with the application.
void init(const shell::AppHandle& app);

// The folding of descriptions and their match keys are the compiler's
// (search/description.h).
using search::fold;
using search::match_key;

}  // namespace kavro::describe
