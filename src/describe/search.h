// Search by description on the query side, as the setup wires it: the
// application's QueryState (prepare.h), registered with the application, and
// its preparation of a filter's matches registered as the search compiler's
// search::DescriptionMatches.
//
// Thread-safety: init runs once per application, at its setup.
#pragma once

#include "search/description.h"
#include "shell/shell.h"

namespace kavro::describe {

// Registers a fresh QueryState with the application and the compiler's
// description search that prepares through it for this application.
void init(const shell::AppHandle& app);

// The folding of descriptions and their match keys are the compiler's
// (search/description.h).
using search::fold;
using search::match_key;

}  // namespace kavro::describe
