// A catalog file opened as the program opens it: the catalog's own tables and
// every module's, for tests below the application that need the whole schema.
#pragma once

#include <filesystem>

#include "app/migrations.h"
#include "catalog/open.h"

namespace kavro::testing {

inline Result<catalog::Database> open_catalog(const std::filesystem::path& catalog_path,
                                              const std::filesystem::path& backups_dir) {
  return catalog::open_catalog(catalog_path, backups_dir, app::module_migrations());
}

// The same with the given options (a fake Env for the backups, say).
inline Result<catalog::Database> open_catalog(const std::filesystem::path& catalog_path,
                                              const std::filesystem::path& backups_dir,
                                              const catalog::OpenOptions& options) {
  return catalog::open_catalog(catalog_path, backups_dir, app::module_migrations(), options);
}

}  // namespace kavro::testing
