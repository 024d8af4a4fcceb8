// What one metadata source of a photo yields (`Fields`), and the merged
// record of a photo's details (`PhotoDetails`) that the details pass stores.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metadata/text_rules.h"

namespace kavro::metadata {

// Source names, stored in the *_source columns of photo_metadata.
inline constexpr const char* kSourceSidecar = "xmpSidecar";
inline constexpr const char* kSourceExif = "exif";
inline constexpr const char* kSourceXmp = "xmp";
inline constexpr const char* kSourceIptc = "iptc";
inline constexpr const char* kSourceFile = "file";

struct GeoPoint {
  double latitude = 0;
  double longitude = 0;
  bool operator==(const GeoPoint&) const = default;
};

struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

struct Fields {
  std::optional<GeoPoint> gps;
  std::vector<std::string> keywords;  // already through clean_keywords
  std::optional<LocalTime> captured;
  std::optional<std::string> event;
  std::optional<std::string> place;
  std::optional<uint32_t> orientation;  // EXIF only
  std::optional<PixelSize> dimensions;  // EXIF only
};

struct PhotoDetails {
  struct Captured {
    std::string local;
    std::optional<int32_t> offset_minutes;
    std::string source;
  };
  struct Text {
    std::string text;
    std::string source;
  };
  struct Keywords {
    std::vector<std::string> list;
    std::string source;
  };
  struct Gps {
    double latitude = 0;
    double longitude = 0;
    std::string source;
  };
  struct Dimensions {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string source;
  };

  std::optional<Captured> captured;
  std::optional<Text> event;
  std::optional<Text> place;
  std::optional<Keywords> keywords;
  std::optional<Gps> gps;
  std::optional<Dimensions> dimensions;
};

// The checks every source applies to a position: both within range and not
// the null island 0, 0 that broken writers leave behind.
inline bool plausible_position(double lat, double lon) {
  if (!(lat >= -90 && lat <= 90) || !(lon >= -180 && lon <= 180)) return false;
  return !(lat >= -0.000001 && lat <= 0.000001 && lon >= -0.000001 && lon <= 0.000001);
}

}  // namespace kavro::metadata
