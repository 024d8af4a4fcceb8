// Changing, undoing and previewing the rule of an album. Every change pushes
// the replaced rule (even none) on the album's rule history; undo pops the
// newest entry back into the album and discards the rule it replaces. The
// preview counts what a candidate rule would hold, gain and lose, without
// writing.
//
// Thread-safety: each command holds the catalog lock for its whole body; the
// two writes run in one transaction ending with the revision increment.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "search/filter.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::albums {

inline constexpr std::string_view kNoEarlierRule = "There is no earlier rule to restore";
inline constexpr std::string_view kEarlierRuleUnreadable = "The earlier rule could not be read";

}  // namespace kavro::albums
