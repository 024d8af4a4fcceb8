// Volumes by name and by mount table. Removable and network volumes on Linux
// are mounted under /media/USER/NAME, /run/media/USER/NAME or /mnt/NAME; the
// name-only rules here find such a volume's root without touching the disk, and
// the mount-table rules name the volume a path lies on as the system sees it.
//
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::util::volumes {

// A path's components as the catalog compares them: the root "/" first for an
// absolute path, then the names; repeated and trailing separators and inner
// "." components are dropped (a leading "." of a relative path is kept).
std::vector<std::string> path_components(const std::filesystem::path& path);

// Whether `path` is `prefix` or lies inside it, comparing components.
bool has_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The one rule for a photo's place below its source: the rest of `path`
// below `folder`, comparing whole components as path_components reads them
// (so /a/bc is not below /a/b, and /a//b/./c.jpg is b/c.jpg below /a), or
// nothing when `path` is not strictly inside `folder` (the folder itself, a
// path elsewhere, an empty folder).
std::optional<std::filesystem::path> path_below(const std::filesystem::path& folder,
                                                const std::filesystem::path& path);

// The mount point a path lies under, by name alone: /mnt/NAME, /media/USER/NAME,
// /run/media/USER/NAME (and /Volumes/NAME, for catalogs carried over from
// elsewhere). "." and ".." components are dropped first; a relative path or one
// with fewer than two names has none.
std::optional<std::filesystem::path> volume_root(const std::filesystem::path& path);

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::filesystem::path mount_point;
  std::string fs_type;
  std::string source;
  std::string mount_options;  // the mount's own flags ("rw,relatime"), not the file system's
};

// Parses the text of /proc/self/mountinfo; lines that do not parse are skipped.
// Octal escapes of the mount point (\040 for a blank) are decoded.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// File system types that live across a network.
bool is_network_fs(std::string_view fs_type);

// The name of the removable or network volume `path` lies on, by the mount
// table: the deepest mount point (other than "/") holding the path, when it
// lies under /media, /run/media or /mnt or is a network file system; else the
// name of volume_root(path), so that a volume that is away keeps its name; else
// nothing (the path is on this computer's own disks).
std::optional<std::string> removable_volume_name(const std::filesystem::path& path,
                                                 const std::vector<MountEntry>& mounts);

}  // namespace kavro::util::volumes
