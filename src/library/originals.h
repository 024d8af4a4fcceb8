// Reaching the user's original photos: resolving a photo's path safely against
// the library's source folders (a path that leads outside every source, also
// through a symbolic link, is refused), one sentence for why an original
// cannot be reached, and the two desktop actions: opening the file in its
// default application (GIO's launcher, `gio open`) and showing it in the file manager (the
// org.freedesktop.FileManager1 interface on the session bus, else the parent
// folder). Programs are started with an argument list, never through a shell.
//
// Thread-safety: library_original_in_folders, open_path and reveal_path touch
// only the file system and child processes; the commands take the catalog
// lock for their two reads and release it before anything else. A hung
// volume holds a command for the probe deadline at most.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/folders.h"
#include "shell/shell.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::library {

// "available" and "unknown" count as reachable.
bool original_available(std::string_view availability);

// The canonical path of the original that the catalog's path text `path`
// names (the sentences show it with U+FFFD for bytes that are not UTF-8), or
// one of "Choose a photo
// folder first", "That file is not in the indexed folders", "Permission denied
// while opening {}. Check access to the source and this file.", "This photo is
// missing from {}. It was on the drive “{}”." (its folder is reachable) and
// "This photo is missing. Reconnect the drive “{}” to open it. It was at {}.".
// A folder whose availability is "unknown" is probed through `env`.
//
// The file system is looked at on a thread of its own, and the caller waits
// for it no longer than the availability probes do (8 s on `env`'s clock): a
// share or drive that has not answered by then gives kOriginalUnresponsive
// with the volume label of the folder that holds the path, and the path. The
// thread is then left to end by itself; its late answer is dropped.
Result<std::filesystem::path> library_original_in_folders(const std::vector<LibraryFolder>& folders,
                                                           const std::string& path, std::shared_ptr<util::env::Env> env);

inline constexpr std::string_view kOriginalUnresponsive =
    "The drive \u201C{}\u201D is not responding. Wait for it or reconnect it to open this original. It was at {}.";

// Opens the file in its default application: answers once the application
// was started, never waiting for it to close. Failure: "Could not open the
// original photo: {}" (the launcher could not be run) or "Could not open that
// original photo" (no application could be started for it).
Status open_path(const std::filesystem::path& path);

// Shows the file in the file manager and waits for the request; without a
// file manager on the session bus, opens the file's folder in its default
// application as open_path does. Failure: "Could not open the file manager:
// {}" or "The file manager could not show that file".
Status reveal_path(const std::filesystem::path& path);

// The "file://" URI of an absolute path, every byte outside the unreserved set
// and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace kavro::library
