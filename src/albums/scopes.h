// Assigning a whole set of photos to an album in one step: photos chosen by
// id, a library folder or one of its sub-folders, or every photo a filter
// finds. A preview first tells how many photos the set holds, how many the
// album has already, and shows a few; the assignment then makes every photo
// of the set a manual member, in capture order.
//
// Thread-safety: assign_to_album and preview_album_assignment hold the
// catalog lock for their whole body; resolve_folder_scope holds it only while
// it reads the library folders and compares paths without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "search/compile.h"
#include "search/filter.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::albums {

inline constexpr std::string_view kEmptyFilterScope = "Add at least one filter before adding its results";
inline constexpr std::string_view kNothingMatches = "Nothing matches; no photos were added";
inline constexpr std::string_view kFolderOutsideLibrary = "That folder is not inside a folder in this library";

// The set of photos of an assignment: {"type":"photos","photoIds":[..]},
// {"type":"folder","folder":FolderScope} or {"type":"filter","filter":FilterSpec};
// also the array form [type, value].
struct AssignScope {
  std::variant<std::vector<int64_t>, search::FolderScope, search::FilterSpec> value;

  static Result<AssignScope> from_arg(const nlohmann::json& j);
};

// One condition on `p` for the photos of the scope: complete photos of library
// folders only. Failure: the sentences of library_photo_ids, of `normalized`,
// "Add at least one filter before adding its results", the first reference
// problem, or the catalog's failure to check.
Result<search::Compiled> scope_filter(catalog::Database& db, const AssignScope& scope,
                                      search::DescriptionMatches* descriptions);

// The relative part of `path` below `folder`, component by component; none
// when `path` does not lie inside `folder`. Exposed for tests.
std::optional<std::string> relative_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kavro::albums
