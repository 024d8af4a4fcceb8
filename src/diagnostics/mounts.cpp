/*
 * Turns mount table text into rows and describes the row that holds a folder. The rows keep the
 * device as the table gives it; the user part is hidden only when filesystem_text formats its
 * answer, so other users of a row must call shown_device themselves.
 */
#include "diagnostics/mounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "util/volumes.h"

namespace kavro::diagnostics {

std::vector<MountRow> mount_table(std::string_view mountinfo) {
  std::vector<MountRow> rows;
  for (auto& e : util::volumes::parse_mountinfo(mountinfo)) {
    // The per-mount flags only: the file system's own options can name the
    // user of a network share.
    std::string options = std::move(e.fs_type);
    const std::string& flags = e.mount_options;
    // Empty flags are skipped. For "rw,relatime" the rounds start at 0 and 3 and add ", rw" and ",
    // relatime"; the next start, 12, is past the size of 11 and ends the loop.
    for (size_t start = 0; start <= flags.size();) {
      size_t end = flags.find(',', start);
      if (end == std::string::npos) end = flags.size();
      if (end > start) options += ", " + flags.substr(start, end - start);
      start = end + 1;
    }
    rows.push_back({e.mount_point.native(), std::move(options), std::move(e.source)});
  }
  return rows;
}

std::string shown_device(std::string_view device) {
  if (device.size() >= 2 && device.starts_with("//")) {
    size_t at = device.find('@', 2);
    if (at != std::string_view::npos) return fmt::format("//…@{}", device.substr(at + 1));
    return std::string(device);
  }
  // user@host:/path, as sshfs and its kin name their source.
  size_t at = device.find('@');
  size_t colon = device.find(':');
  // The "@" must come before the first colon with no slash ahead of it, so "host:/export/a@b" and
  // "/dev/disk@1:" stay whole.
  if (at != std::string_view::npos && at > 0 && colon != std::string_view::npos && at < colon &&
      device.substr(0, at).find('/') == std::string_view::npos)
    return fmt::format("…@{}", device.substr(at + 1));
  return std::string(device);
}

std::string filesystem_text(std::string_view folder, const std::vector<MountRow>& rows) {
  const std::filesystem::path path{std::string(folder)};
  const MountRow* best = nullptr;
  for (const auto& row : rows) {
    if (!util::volumes::has_prefix(path, std::filesystem::path(row.mount_point))) continue;
    // Each row kept here is a prefix of the same path, so the longest text is the deepest mount.
    if (!best || row.mount_point.size() >= best->mount_point.size()) best = &row;
  }
  if (best && best->mount_point == "/") {
    auto data = std::find_if(rows.begin(), rows.end(),
                             [](const MountRow& r) { return r.mount_point == "/System/Volumes/Data"; });
    if (data != rows.end()) best = &*data;
  }
  if (!best) return folder.starts_with("\\\\") ? "network share (UNC path)" : "not found in the mount table";
  return fmt::format("{}, mounted at {} from {}", best->options, best->mount_point,
                     shown_device(best->device));
}

}  // namespace kavro::diagnostics
