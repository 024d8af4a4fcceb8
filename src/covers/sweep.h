// Removing custom cover images that no person refers to any more.
#pragma once

#include <filesystem>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::covers {

// Deletes every entry of `custom_dir` whose full path is not a person's
// user_cover_path. A folder that cannot be listed and files that cannot be
// deleted are passed over. Failure: "Could not read covers: {}".
Status sweep_covers(catalog::Database& db, const std::filesystem::path& custom_dir);

}  // namespace kavro::covers
