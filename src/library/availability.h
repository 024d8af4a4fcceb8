// Whether a source folder's files can be read now, and if not, why: the seven
// availability words, the probe that finds the word for a folder, and the
// mapping of file-system errors to words. Sources live on this computer's own
// disks, on removable drives and on network shares, which come and go.
//
// Thread-safety: pure functions apart from the Env they are given; the probe
// blocks as long as the volume does, so callers that must not wait run it on a
// thread of its own (library/refresh.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "util/env.h"
#include "util/volumes.h"

namespace kavro::library {

enum class Availability {
  Available,         // exists, is a directory and could be listed
  Missing,           // it or a component of its path is gone on a present volume, or not a directory
  Disconnected,      // its volume is not mounted, or the file system gave a network-type error
  Unreadable,        // any other error
  PermissionDenied,  // the operating system refused access
  Unknown,           // not probed since the program started
  Unresponsive,      // a background probe has not answered within its deadline
};

// "available", "missing", "disconnected", "unreadable", "permissionDenied",
// "unknown", "unresponsive".
std::string_view availability_word(Availability a);
std::optional<Availability> availability_from_word(std::string_view word);

// Looks at the folder: its status (links followed) and then a directory
// listing opened without reading an entry, each with the transient-error
// retries. Returns one of the first five words; never fails. Blocking.
// Callers that have the application handle pass library::source_env(app)
// (library/refresh.h), so that tests can stand in for the file system.
Availability probe_folder(const std::filesystem::path& path, util::env::Env& env);
Availability probe_folder(const std::filesystem::path& path);

// Which folder stands at a path: its device and inode, links followed.
struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The identity of the folder at `path` now (transient errors retried), or
// nothing when its status cannot be read.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path, util::env::Env& env);

// As probe_folder, for a folder whose identity was taken earlier (a scan's
// source when its walk began): a different folder standing at the path now
// means the first one is gone. "disconnected" when the folder there lies on
// another device than the one taken (the drive went away and left its mount
// point behind), "missing" when it lies on the same device (the folder was
// removed or moved away and one of that name made anew). A folder that is
// replaced by one that happens to get the same inode on the same device is
// not told apart.
Availability probe_same_folder(const std::filesystem::path& path, const FolderIdentity& taken, util::env::Env& env);

// The word for an error met while looking at `path`.
Availability classify_source_error(const std::filesystem::path& path, const std::error_code& error, util::env::Env& env);

using util::volumes::volume_root;

// True exactly when `path` is itself a volume root by name (volume_root), its
// status and its parent's can be read, and both lie on the same device: a
// mount-point directory with nothing mounted on it. Any failure gives false.
bool is_unmounted_volume_root(const std::filesystem::path& path, util::env::Env& env);

}  // namespace kavro::library
