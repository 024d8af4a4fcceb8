// Names and URLs of the derivative images: previews in `thumbnails`, face
// crops in `faces`, chosen covers in `custom`, all addressed through
// kavro-cache URLs that carry the preview version tag.
//
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::imaging {

// Stored with every preview and carried in every derivative URL; a new tag makes
// the next scan rebuild every preview.
inline constexpr std::string_view kPreviewVersion = "preview-1024-lanczos-jpeg85-v2";

inline constexpr std::string_view kCacheUrlBase = "kavro-cache://localhost";

// The preview's file name for the photo at `photo`: 16 lowercase hexadecimal
// digits of the hash of the path's text, then ".jpg". Depends on the path text
// alone, so a photo keeps its preview across rescans and a moved photo gets a
// new one.
std::string preview_file_name(const std::filesystem::path& photo);

// `thumbnails_dir` joined with preview_file_name(photo).
std::filesystem::path preview_path(const std::filesystem::path& thumbnails_dir,
                                   const std::filesystem::path& photo);

// True only for kind "photo", "face" or "custom" with a file name that follows
// that kind's naming rule. The rules admit ASCII digits, hexadecimal digits and
// "-" only, so a valid name can never leave its folder.
bool valid_derivative_name(std::string_view kind, std::string_view name);

// The kavro-cache URL of the derivative file at `path`, judged by its parent
// folder's name and its file name; nothing for any other path. A cache key
// (an empty one too) adds its hash, which lets the page cache the URL for good.
std::optional<std::string> derivative_url_at(const std::optional<std::string>& path,
                                             const std::optional<std::string>& cache_key);

// derivative_url_at for a photo's `thumbnail_path`; callers pass the row's
// `updated_at` as the key, so every new preview gets a new URL.
std::optional<std::string> photo_thumbnail_url(const std::optional<std::string>& thumbnail_path,
                                               const std::optional<std::string>& cache_key);

}  // namespace kavro::imaging
