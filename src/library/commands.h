// The library commands: what the library offers the interface — its folders and
// their state, relinking a moved folder, clearing the catalog, and opening or
// showing a face's original.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/clear.h"
#include "library/folders.h"
#include "library/originals.h"
#include "library/relink.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::library {

// -------- library/folders.cpp -------------------------------------------
// The library's source folders: the life of the `folders` rows (add, list,
// remove), the records through which the interface sees them, the three
// library commands, and the small folder operations that the scan, the
// original-photo commands and the relink share.

// The commands.
Result<nlohmann::ordered_json> get_library_state(const shell::AppHandle& app);

Result<nlohmann::ordered_json> set_library_folder(const shell::AppHandle& app, const std::string& folder);

// Removes the source with its photos, and asks each of `owners` to tidy its
// rows after it.
Result<nlohmann::ordered_json> remove_library_folder(const shell::AppHandle& app, int64_t folder_id,
                                                     std::span<const TableOwner> owners);

// -------- library/relink.cpp --------------------------------------------
// Relinking a source whose files moved (a drive renamed, photos copied to
// another disk, a share mounted elsewhere): the same files must sit at the
// same relative places under the new root. The preview shows, photo by photo,
// what was found; the apply rewrites the stored paths in one transaction.
// Photo ids stay, so faces, people, albums, details and descriptions stay
// attached.

Result<nlohmann::ordered_json> preview_relink_source(const shell::AppHandle& app, int64_t folder_id,
                                                     const std::string& new_path);

// Asks each of `owners` to move the paths it keeps under the old root too.
Result<nlohmann::ordered_json> apply_relink_source(const shell::AppHandle& app, int64_t folder_id,
                                                   const std::string& new_path, std::span<const TableOwner> owners);

// -------- library/clear.cpp ---------------------------------------------
// Clearing the catalog: the interface's way to start over with the same data
// directory. Every source, photo, face, person and album goes, with the rows
// hung on them and the derivative image folders; the settings, the job-state
// rows (reset), the backups and the downloaded models stay. Each of `owners`
// clears its own tables.

// The command: null, or the first failure (the catalog's, or "Could not
// remove thumbnails: {}", "Could not remove face crops: {}", "Could not remove
// custom covers: {}", "Could not recreate thumbnail directory: {}").
Result<nlohmann::ordered_json> clear_catalog(const shell::AppHandle& app, std::span<const TableOwner> owners);

// -------- library/originals.cpp -----------------------------------------
// Reaching the user's original photos: resolving a photo's path safely against
// the library's source folders (a path that leads outside every source, also
// through a symbolic link, is refused), one sentence for why an original
// cannot be reached, and the two desktop actions: opening the file in its
// default application (GIO's launcher, `gio open`) and showing it in the file manager (the
// org.freedesktop.FileManager1 interface on the session bus, else the parent
// folder). Programs are started with an argument list, never through a shell.

// Commands: the original of the photo that holds the face.
Result<nlohmann::ordered_json> open_original(const shell::AppHandle& app, int64_t face_id);

Result<nlohmann::ordered_json> reveal_in_folder(const shell::AppHandle& app, int64_t face_id);

}  // namespace kavro::library
