// Whether a source folder's files can be read now, and if not, why: the seven
// availability words, the probe that finds the word for a folder, and the
// mapping of file-system errors to words. Sources live on this computer's own
// disks, on removable drives and on network shares, which come and go.
//
// Thread-safety: pure functions apart from the Env they are given; the probe
// blocks as long as the volume does, so callers that must not wait run it on a
// thread of its own (library/refresh.h).
#pragma once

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
Availability probe_folder(const std::filesystem::path& path, env::Env& env);
Availability probe_folder(const std::filesystem::path& path);

// The word for an error met while looking at `path`.
Availability classify_source_error(const std::filesystem::path& path, const std::error_code& error, env::Env& env);

using volumes::volume_root;

// True exactly when `path` is itself a volume root by name (volume_root), its
// status and its parent's can be read, and both lie on the same device: a
// mount-point directory with nothing mounted on it. Any failure gives false.
bool is_unmounted_volume_root(const std::filesystem::path& path, env::Env& env);

}  // namespace kavro::library
