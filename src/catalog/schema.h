// The catalog's own tables, as an idempotent block that the catalog opening
// runs on every start (catalog/open.h), before the tables of the folders
// that own the rest (src/TABLES).
#pragma once

#include <string_view>

namespace kavro::catalog {

// The label of a folder that is not on a removable or network volume.
inline constexpr std::string_view kLocalVolumeLabel = "This computer";

// Foreign keys on; the settings.
extern const char* const kBaseBlock;

inline constexpr int kSchemaVersion = 5;

}  // namespace kavro::catalog
