#include "diagnostics/mounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "util/volumes.h"

namespace kavro::diagnostics {

namespace {

std::string unescape_octal(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<MountRow> mount_table(std::string_view mountinfo) {
  std::vector<MountRow> rows;
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    auto dash = std::find(f.begin(), f.end(), "-");
    if (dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    std::string options = unescape_octal(*(dash + 1));
    // The per-mount flags only: the file system's own options can name the
    // user of a network share.
    std::string flags = unescape_octal(f[5]);
    for (size_t start = 0; start <= flags.size();) {
      size_t end = flags.find(',', start);
      if (end == std::string::npos) end = flags.size();
      if (end > start) options += ", " + flags.substr(start, end - start);
      start = end + 1;
    }
    rows.push_back({unescape_octal(f[4]), std::move(options), unescape_octal(*(dash + 2))});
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
  if (at != std::string_view::npos && at > 0 && colon != std::string_view::npos && at < colon &&
      device.substr(0, at).find('/') == std::string_view::npos)
    return fmt::format("…@{}", device.substr(at + 1));
  return std::string(device);
}

std::string filesystem_text(std::string_view folder, const std::vector<MountRow>& rows) {
  const std::filesystem::path path{std::string(folder)};
  const MountRow* best = nullptr;
  for (const auto& row : rows) {
    if (!volumes::has_prefix(path, std::filesystem::path(row.mount_point))) continue;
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
