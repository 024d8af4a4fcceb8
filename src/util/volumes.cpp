/*
 * Works out which volume a path lies on, by its text and a given mount list, without touching the
 * file system. Paths are split by path_components and compared name by name, so "/mnt/a" is no
 * prefix of "/mnt/ab". parse_mountinfo supplies the entries among which removable_volume_name
 * seeks the deepest mount above the path. If that mount does not qualify, volume_root judges by
 * the usual mount places alone.
 */
#include "util/volumes.h"

#include <algorithm>
#include <array>
#include <sstream>

#include "util/text.h"

namespace kavro::util::volumes {

namespace fs = std::filesystem;

std::vector<std::string> path_components(const fs::path& path) {
  const std::string& s = path.native();
  std::vector<std::string> out;
  size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string name = s.substr(i, j - i);
    // A "." is kept only at the start of a relative path: "./a/./b" gives ".", "a", "b", but
    // "/./a" gives "/", "a". A ".." stays, as nothing is resolved here.
    if (!name.empty() && !(name == "." && !(first && out.empty()))) out.push_back(std::move(name));
    first = false;
    i = j;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

bool has_prefix(const fs::path& path, const fs::path& prefix) {
  auto p = path_components(path);
  auto f = path_components(prefix);
  // An empty prefix matches nothing, though std::equal would accept it.
  if (f.empty() || f.size() > p.size()) return false;
  return std::equal(f.begin(), f.end(), p.begin());
}

std::optional<fs::path> path_below(const fs::path& folder, const fs::path& path) {
  auto p = path_components(path);
  auto f = path_components(folder);
  // The folder itself is not below itself, so equal paths give nothing.
  if (f.empty() || f.size() >= p.size() || !std::equal(f.begin(), f.end(), p.begin())) return std::nullopt;
  fs::path rest;
  for (size_t i = f.size(); i < p.size(); ++i) rest /= p[i];
  return rest;
}

std::optional<fs::path> volume_root(const fs::path& path) {
  auto parts = path_components(path);
  if (parts.empty() || parts[0] != "/") return std::nullopt;
  std::vector<std::string> names;
  for (size_t i = 1; i < parts.size(); ++i)
    if (parts[i] != "." && parts[i] != "..") names.push_back(parts[i]);
  if (names.size() < 2) return std::nullopt;
  auto join = [&](size_t n) {
    fs::path root("/");
    for (size_t i = 0; i < n; ++i) root /= names[i];
    return root;
  };
  // The number of names kept depends on the place: /mnt/usb/a gives /mnt/usb, and
  // /run/media/anna/card/a gives /run/media/anna/card. A path that stops short, such as
  // /media/anna, gives nothing.
  if (names[0] == "Volumes" || names[0] == "mnt") return join(2);
  if (names[0] == "media" && names.size() >= 3) return join(3);
  if (names[0] == "run" && names[1] == "media" && names.size() >= 4) return join(4);
  return std::nullopt;
}

namespace {

std::string unescape_octal(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // "\040" is 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits after
      // it is copied as it is.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // The number of optional fields varies, so the type and source are found from the dash and not
    // by a fixed index.
    auto dash = std::find(f.begin(), f.end(), "-");
    // These bounds make f[5] and the two fields after the dash readable; a line that fails them is
    // skipped.
    if (f.size() < 5 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    MountEntry e;
    // Unescaping waits until the line is split, or a space in a mount point would break the field
    // in two.
    e.mount_point = fs::path(unescape_octal(f[4]));
    e.fs_type = unescape_octal(*(dash + 1));
    e.source = unescape_octal(*(dash + 2));
    e.mount_options = unescape_octal(f[5]);
    out.push_back(std::move(e));
  }
  return out;
}

bool is_network_fs(std::string_view fs_type) {
  static constexpr std::array<std::string_view, 14> kTypes = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "9p", "ceph", "glusterfs",
      "fuse.sshfs", "fuse.glusterfs", "fuse.davfs", "davfs"};
  return std::find(kTypes.begin(), kTypes.end(), fs_type) != kTypes.end() || fs_type.starts_with("fuse.smb") ||
         fs_type.starts_with("fuse.gvfs");
}

std::optional<std::string> removable_volume_name(const fs::path& path, const std::vector<MountEntry>& mounts) {
  auto parts = path_components(path);
  if (parts.empty() || parts[0] != "/") return std::nullopt;
  const MountEntry* best = nullptr;
  size_t best_depth = 0;
  for (const auto& m : mounts) {
    auto mp = path_components(m.mount_point);
    // Leaves out the root mount, which lies above every absolute path and names no volume.
    if (mp.size() < 2 || !has_prefix(path, m.mount_point)) continue;
    // The deepest mount holds the path. At equal depth the earlier entry stays.
    if (!best || mp.size() > best_depth) {
      best = &m;
      best_depth = mp.size();
    }
  }
  if (best) {
    auto mp = path_components(best->mount_point);
    // Sizes count the leading "/", so /mnt/usb has three components and qualifies, while a mount
    // at /mnt itself does not.
    bool removable_place = (mp[1] == "media" && mp.size() >= 3) || (mp[1] == "mnt" && mp.size() >= 3) ||
                           (mp[1] == "run" && mp.size() >= 4 && mp[2] == "media");
    if (removable_place || is_network_fs(best->fs_type)) return util::text::lossy_utf8(mp.back());
  }
  // Also reached when no mount matches, so an unplugged card at /media/anna/card is still called
  // "card".
  if (auto root = volume_root(path)) return util::text::lossy_utf8(path_components(*root).back());
  return std::nullopt;
}

}  // namespace kavro::util::volumes
