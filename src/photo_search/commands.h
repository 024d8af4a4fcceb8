// The one photo-search command: the people found in a photo the user chooses.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "photo_search/search.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::photo_search {

// -------- photo_search/search.cpp ---------------------------------------
// Search by photo: who is in an image file the user picks (it need not be in
// the library). The faces are found and embedded with the cached face engine,
// compared with the known people's samples, and answered with a preview, a
// small crop per face and the matching people. Nothing is written to the
// catalog.

// Command: search_by_photo.
Result<nlohmann::ordered_json> search_by_photo(const shell::AppHandle& app, const std::string& path);

}  // namespace kavro::photo_search
