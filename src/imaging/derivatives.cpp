#include "imaging/derivatives.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/siphash.h"
#include "util/text.h"

namespace kavro::imaging {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

bool valid_photo_name(std::string_view stem, std::string_view name) {
  return name.size() == 20 && std::all_of(stem.begin(), stem.end(), is_hex);
}

// photo id, time and face index joined by "-".
bool valid_face_name(std::string_view stem, std::string_view name) {
  if (name.size() < 5 || name.size() > 84 || !is_digit(name.front())) return false;
  return std::all_of(stem.begin(), stem.end(), [](char c) { return is_digit(c) || c == '-'; });
}

// person id and time joined by "-".
bool valid_custom_name(std::string_view stem) {
  auto dash = stem.find('-');
  if (dash == std::string_view::npos) return false;
  auto a = stem.substr(0, dash), b = stem.substr(dash + 1);
  auto piece_ok = [](std::string_view p) { return !p.empty() && p.size() <= 24 && all_digits(p); };
  return piece_ok(a) && piece_ok(b);  // a second "-" leaves a non-digit in b
}

}  // namespace

std::string preview_file_name(const std::filesystem::path& photo) {
  return fmt::format("{:016x}.jpg", util::text_hash(util::text::path_text(photo)));
}

std::filesystem::path preview_path(const std::filesystem::path& thumbnails_dir,
                                   const std::filesystem::path& photo) {
  return thumbnails_dir / preview_file_name(photo);
}

bool valid_derivative_name(std::string_view kind, std::string_view name) {
  if (name.size() < 4 || !util::text::ends_with(name, ".jpg")) return false;
  auto stem = name.substr(0, name.size() - 4);
  if (kind == "photo") return valid_photo_name(stem, name);
  if (kind == "face") return valid_face_name(stem, name);
  if (kind == "custom") return valid_custom_name(stem);
  return false;
}

std::optional<std::string> derivative_url_at(const std::optional<std::string>& path,
                                             const std::optional<std::string>& cache_key) {
  if (!path) return std::nullopt;
  // The last name of the path and the one before it, as std::filesystem
  // names them. Between single slashes and without one at the end (every
  // path the catalog writes) they are the texts around the last two
  // slashes, found without taking the path apart: every tile of every list
  // of photos asks this.
  std::string_view file, folder;
  std::string split_file, split_folder;
  const std::string_view text(*path);
  if (text.find("//") == std::string_view::npos && (text.empty() || text.back() != '/')) {
    const size_t last = text.rfind('/');
    file = last == std::string_view::npos ? text : text.substr(last + 1);
    if (last != std::string_view::npos && last > 0) {
      const size_t before = text.rfind('/', last - 1);
      folder = text.substr(before == std::string_view::npos ? 0 : before + 1,
                           last - (before == std::string_view::npos ? 0 : before + 1));
    }
  } else {
    std::filesystem::path p(*path);
    split_file = p.filename().string();
    split_folder = p.parent_path().filename().string();
    file = split_file;
    folder = split_folder;
  }
  // A trailing "/" or a bare name leaves one of the two empty.
  if (file.empty() || folder.empty()) return std::nullopt;
  if (!util::text::is_valid_utf8(file) || !util::text::is_valid_utf8(folder)) return std::nullopt;
  std::string_view kind;
  if (folder == "thumbnails") kind = "photo";
  else if (folder == "faces") kind = "face";
  else if (folder == "custom") kind = "custom";
  else return std::nullopt;
  if (!valid_derivative_name(kind, file)) return std::nullopt;
  if (!cache_key) return fmt::format("{}/{}/{}?v={}", kCacheUrlBase, kind, file, kPreviewVersion);
  return fmt::format("{}/{}/{}?v={}.{:x}", kCacheUrlBase, kind, file, kPreviewVersion,
                     util::text_hash(*cache_key));
}

std::optional<std::string> photo_thumbnail_url(const std::optional<std::string>& thumbnail_path,
                                               const std::optional<std::string>& cache_key) {
  return derivative_url_at(thumbnail_path, cache_key);
}

}  // namespace kavro::imaging
