/*
 * Turns what the file system says about a source folder into one Availability word. probe_folder
 * rules out a bare mount point, reads the status and opens a listing, and passes the first error
 * to classify_source_error, which weighs the error number against whether the path lies on a
 * volume. probe_same_folder adds a comparison with an identity that folder_identity took earlier.
 * Nothing is remembered between calls.
 */
#include "library/availability.h"

#include <array>
#include <cerrno>
#include <utility>

#include "util/io_retry.h"

namespace kavro::library {

namespace fs = std::filesystem;

namespace {

// Both conversions read this one table, so they stay inverse to each other. A new enumerator needs
// a row here, or its word falls back to "unknown".
constexpr std::array<std::pair<Availability, std::string_view>, 7> kWords = {{
    {Availability::Available, "available"},
    {Availability::Missing, "missing"},
    {Availability::Disconnected, "disconnected"},
    {Availability::Unreadable, "unreadable"},
    {Availability::PermissionDenied, "permissionDenied"},
    {Availability::Unknown, "unknown"},
    {Availability::Unresponsive, "unresponsive"},
}};

// Error numbers mean errno values only in these two categories. std::io_errc::stream, for example,
// has the value 1, which would otherwise read as EPERM.
bool has_os_number(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

}  // namespace

std::string_view availability_word(Availability a) {
  for (const auto& [v, w] : kWords)
    if (v == a) return w;
  return "unknown";
}

std::optional<Availability> availability_from_word(std::string_view word) {
  for (const auto& [v, w] : kWords)
    if (w == word) return v;
  return std::nullopt;
}

bool is_unmounted_volume_root(const fs::path& path, util::env::Env& env) {
  auto root = volume_root(path);
  if (!root || util::volumes::path_components(*root) != util::volumes::path_components(path)) return false;
  util::env::FileStatus self, parent;
  if (env.status(path, self)) return false;
  fs::path up = root->parent_path();
  if (up.empty() || up == *root) return false;
  if (env.status(up, parent)) return false;
  // A mounted volume has a device of its own; the same device as the parent means a plain
  // directory.
  return self.device == parent.device;
}

Availability classify_source_error(const fs::path& path, const std::error_code& error, util::env::Env& env) {
  if (!has_os_number(error)) return Availability::Unreadable;
  switch (error.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNABORTED:
    case ENOTCONN:
    case ENETDOWN:
    case EPIPE:
    case ESTALE:
    case ETIMEDOUT:
      return Availability::Disconnected;
    case EPERM:
    case EACCES:
      return Availability::PermissionDenied;
    case ENOTDIR:
      return Availability::Missing;
    // The path alone cannot tell a deleted folder from an absent drive, so the volume root is
    // examined: unreadable or unmounted means the drive is gone.
    case ENOENT: {
      auto root = volume_root(path);
      if (!root) return Availability::Missing;
      util::env::FileStatus st;
      if (env.status(*root, st)) return Availability::Disconnected;
      if (is_unmounted_volume_root(*root, env)) return Availability::Disconnected;
      return Availability::Missing;
    }
    case EIO:
      return volume_root(path) ? Availability::Disconnected : Availability::Unreadable;
    case EHOSTDOWN:
      return Availability::Disconnected;
    default:
      return Availability::Unreadable;
  }
}

Availability probe_folder(const fs::path& path, util::env::Env& env) {
  // Must come first: an empty mount point can be read and listed, and would pass as available.
  if (is_unmounted_volume_root(path, env)) return Availability::Disconnected;
  util::env::FileStatus st;
  auto ec = util::io::retry_transient_io([&] { return env.status(path, st); }, env);
  if (ec) return classify_source_error(path, ec, env);
  if (!st.directory) return Availability::Missing;
  ec = util::io::retry_transient_io([&] { return env.open_listing(path); }, env);
  if (ec) return classify_source_error(path, ec, env);
  return Availability::Available;
}

std::optional<FolderIdentity> folder_identity(const fs::path& path, util::env::Env& env) {
  util::env::FileStatus st;
  if (util::io::retry_transient_io([&] { return env.status(path, st); }, env)) return std::nullopt;
  return FolderIdentity{st.device, st.inode};
}

Availability probe_same_folder(const fs::path& path, const FolderIdentity& taken, util::env::Env& env) {
  Availability word = probe_folder(path, env);
  if (word != Availability::Available) return word;
  util::env::FileStatus st;
  auto ec = util::io::retry_transient_io([&] { return env.status(path, st); }, env);
  if (ec) return classify_source_error(path, ec, env);
  // Device before inode, because inode numbers are unique only within one device.
  if (st.device != taken.device) return Availability::Disconnected;
  if (st.inode != taken.inode) return Availability::Missing;
  return Availability::Available;
}

Availability probe_folder(const fs::path& path) { return probe_folder(path, *util::env::default_env()); }

}  // namespace kavro::library
