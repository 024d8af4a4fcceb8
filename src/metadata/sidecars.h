// Recording each photo's XMP sidecar on its photos row, so that a new, changed
// or removed sidecar makes the photo's details pending again. The scan calls
// it for every fully walked source once its last batch is written; the relink
// moves the recorded paths with their source.
//
// Thread-safety: uses the connection it is given, under the catalog lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::metadata {

// Sidecars of one source: keyed by the sidecar's path without its extension,
// the sidecar's path text and its signature.
using SidecarMap = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;

// Sets sidecar_path and sidecar_signature of every photo of the folder to its
// sidecar in `sidecars` (looked up under the photo's full path text first, then
// under that text without its extension), or clears them when it has none.
// Returns the number of photos whose columns changed. All or nothing; the
// catalog revision is left alone. Failure: "Could not record XMP sidecars: {}".
Result<int64_t> apply_sidecars(catalog::Database& db, int64_t folder_id, const SidecarMap& sidecars);

// A relinked source's sidecars: each sidecar_path of the folder's photos that
// starts with the text `old_root` starts with `new_root` instead (a plain text
// prefix, as the paths were stored under the old root). Inside the caller's
// transaction. Failure: "Could not relink sidecars: {}".
Status move_sidecars(catalog::Database& db, int64_t folder_id, std::string_view old_root, std::string_view new_root);

}  // namespace kavro::metadata
