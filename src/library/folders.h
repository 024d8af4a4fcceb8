// The library's source folders: the life of the `folders` rows (add, list,
// remove), the records through which the interface sees them, the three
// library commands, and the small folder operations that the scan, the
// original-photo commands and the relink share.
//
// Thread-safety: operations given a connection expect the caller to hold the
// catalog lock; library_state takes it itself. The commands may run on any
// runtime worker; adding and removing claim the busy flag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "catalog/sql.h"
#include "core/scan_state.h"
#include "library/owners.h"
#include "shell/shell.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::library {

inline constexpr std::string_view kLibraryFoldersEvent = "library-folders";

// One source as the interface sees it.
struct LibraryFolder {
  int64_t id = 0;
  std::string path;
  std::string volume_label;  // the local-disk label when the stored one is empty
  std::string availability;  // the stored word
  int64_t photo_count = 0;
};

struct LibraryState {
  std::vector<LibraryFolder> folders;
  std::string catalog_path;
  core::ScanState scan;
};

// {"id","path","volumeLabel","available","availability","photoCount"}.
nlohmann::ordered_json to_json(const LibraryFolder& f);
// The bare list, as the "library-folders" event carries it.
nlohmann::ordered_json to_json(const std::vector<LibraryFolder>& folders);
// {"folders","catalogPath","scan"}.
nlohmann::ordered_json to_json(const LibraryState& s);

// Every folder with its photo count, by id. Failure: "Could not read library
// folders: {}", or the catalog's own text when a row cannot be read.
Result<std::vector<LibraryFolder>> library_folders(catalog::Database& db);
// The same without counting photos: every photo_count is 0. For those that
// read the folders alone, such as a scan, to which counting every catalogued
// photo is a large part of a rescan's own work.
Result<std::vector<LibraryFolder>> library_folders_uncounted(catalog::Database& db);

// Folders, catalog path and scan state under one hold of the catalog lock.
// Failure: the message of library_folders or current_scan.
Result<LibraryState> library_state(core::AppState& state);

// Whether any folder exists. Failure: "Could not read library folders: {}".
Result<bool> library_has_folder(catalog::Database& db);

// The last component of a path text as shown (bytes that are not UTF-8
// replaced), or the whole path text shown when it has none ("/", a path
// ending in "..").
std::string source_name(std::string_view path_text);

// Whether `path` lies in `folder` or is `folder`: by components first, then by
// the canonical forms of both. Never fails; what cannot be resolved is false.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& folder);

// Checks a folder the user picked (path text) against the file system and the
// existing folders and returns its canonical path. Failure: "A photo folder is
// required", "Choose an available folder on this computer", "Could not open
// that folder: {}", "That folder is already in this library", or "That folder
// already contains a folder in this library. Remove the nested folder first,
// or keep using the existing one.".
// Every look at the disk runs on a thread of its own under one deadline of
// kProbeDeadline on the Env's clock: a folder that does not answer in time is
// not available ("Choose an available folder on this computer"), and an
// existing folder whose real path does not answer in time is compared by its
// stored path alone (a path that cannot be resolved is under nothing).
Result<std::filesystem::path> prepare_library_folder(std::string_view raw,
                                                     const std::vector<LibraryFolder>& existing,
                                                     std::shared_ptr<util::env::Env> env);

// Removes the folder, its photos and everything that hangs on them, then the
// files they named (previews, face crops, covers nobody references). Claims
// nothing; the caller holds the busy flag. Failure leaves catalog and files
// as they were.
// Each of `owners` tidies its rows after the folder's (TableOwner::folder_removed).
Status delete_library_folder(core::AppState& state, int64_t folder_id, std::span<const TableOwner> owners);

}  // namespace kavro::library
