// The one list of the photo file extensions the library catalogues, and the
// HEIF ones among them, which take the HEIF decoder's road.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace kavro::imaging {

// Lower-case, without the dot.
inline constexpr std::array<std::string_view, 5> kPhotoExtensions = {"jpg", "jpeg", "png", "heic", "heif"};
inline constexpr std::array<std::string_view, 2> kHeifExtensions = {"heic", "heif"};

// Whether a lower-case extension (without its dot) is a catalogued photo's.
inline bool is_photo_extension(std::string_view lower) {
  return std::find(kPhotoExtensions.begin(), kPhotoExtensions.end(), lower) != kPhotoExtensions.end();
}

inline bool is_heif_extension(std::string_view lower) {
  return std::find(kHeifExtensions.begin(), kHeifExtensions.end(), lower) != kHeifExtensions.end();
}

}  // namespace kavro::imaging
