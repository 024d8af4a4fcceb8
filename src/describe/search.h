// Search by description on the query side: the one application handle kept
// for the life of the process, through which the query side (prepare.h)
// reaches the model and the helper, and the registration of its preparation
// of a filter's matches as the search compiler's search::DescriptionMatches.
//
// Thread-safety: init and handle may be called from any thread.
#pragma once

#include <optional>

#include "search/description.h"
#include "shell/shell.h"

namespace kavro::describe {

// Keeps the first handle given; later ones are dropped. Registers prepare as
// the compiler's description search (search::set_description_matches).
void init(shell::AppHandle app);

// The kept handle, if init was called.
std::optional<shell::AppHandle> handle();

// The folding of descriptions and their match keys are the compiler's
// (search/description.h).
using search::fold;
using search::match_key;

// Seams for tests only.
namespace testing {
// The application handle the query side uses from now on.
void use_app(shell::AppHandle app);
}  // namespace testing

}  // namespace kavro::describe
