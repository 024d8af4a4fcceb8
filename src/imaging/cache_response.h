// Answers one kavro-cache request of the main window with a derivative file
// (preview, face crop or cover) and its caching headers. Never fails: every
// problem is an empty 404.
#pragma once

#include <filesystem>

#include "shell/scheme.h"

namespace kavro::imaging {

shell::SchemeResponse cache_response(const shell::SchemeRequest& request,
                                     const std::filesystem::path& thumbnails_dir,
                                     const std::filesystem::path& faces_dir,
                                     const std::filesystem::path& custom_dir);

}  // namespace kavro::imaging
