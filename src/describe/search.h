// Search by description keeps one application handle for the life of the
// process, for the query helper it starts on demand.
#pragma once

#include <optional>

#include "shell/shell.h"

namespace kavro::describe_search {

// Keeps the first handle given; later ones are dropped.
void init(shell::AppHandle app);

// The kept handle, if init was called.
std::optional<shell::AppHandle> handle();

}  // namespace kavro::describe_search
