// The one search command: a page of the photos that match a filter.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "search/pages.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::search {

// -------- search/pages.cpp ----------------------------------------------
// Filtered search pages: the keyset pages of photo tiles for a compiled
// condition, and the `search_photos` command built on them.

// Command `search_photos`: warms the description's query vector without the
// catalog lock, then search_page under it. Writes no catalog table.
Result<nlohmann::ordered_json> search_photos(const shell::AppHandle& app, FilterSpec filter,
                                             std::optional<std::string> cursor, std::optional<int64_t> limit);

}  // namespace kavro::search
