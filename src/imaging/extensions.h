// The one list of the file extensions of photos and images, kept in
// src/imaging/extensions.json and read by the build (cmake/modules/
// imaging.cmake) for the core and by the interface's file dialog
// (ui/src/bridge/events.js): the images the decoder opens (a photo to search
// by, a custom cover), each with its format, and among them the photos the
// library catalogues; the HEIF ones take the HEIF decoder's road.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#ifndef KAVRO_CATALOGUED_EXTENSIONS
#error the extension lists come from src/imaging/extensions.json, read by cmake/modules/imaging.cmake
#endif

namespace kavro::imaging {

// An image's file extension (lower-case, without the dot) and its format:
// "jpeg", "png", "heif", "webp", "gif", "bmp" or "tiff".
struct ImageExtension {
  std::string_view name;
  std::string_view format;
};

inline constexpr ImageExtension kImageExtensions[] = {KAVRO_IMAGE_EXTENSIONS};
inline constexpr std::string_view kPhotoExtensions[] = {KAVRO_CATALOGUED_EXTENSIONS};

// The format of a lower-case extension (without its dot); empty for none of
// the images'.
constexpr std::string_view image_format(std::string_view lower) {
  for (const auto& e : kImageExtensions)
    if (e.name == lower) return e.format;
  return {};
}

// Whether a lower-case extension (without its dot) is a catalogued photo's.
inline bool is_photo_extension(std::string_view lower) {
  return std::find(std::begin(kPhotoExtensions), std::end(kPhotoExtensions), lower) != std::end(kPhotoExtensions);
}

inline bool is_heif_extension(std::string_view lower) { return image_format(lower) == "heif"; }

}  // namespace kavro::imaging
