// Removing custom cover images that no person refers to any more.
#pragma once

#include <filesystem>

#include "catalog/sql.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::covers {

// Deletes every file in `custom_dir` whose file name is not the file name of
// a person's user_cover_path (the folders in front are not compared), listing
// and deleting through `env`. A folder that cannot be listed, entries that
// cannot be read, subfolders and files that cannot be deleted are passed
// over. Failure: cover_files' sentence (callers ignore it).
Status sweep_covers(catalog::Database& db, const std::filesystem::path& custom_dir,
                    util::env::Env& env = *util::env::default_env());

}  // namespace kavro::covers
