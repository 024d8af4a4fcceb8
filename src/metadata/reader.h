// The photo-details reader: one photo file (JPEG, PNG or HEIF, told apart by
// content) and its XMP sidecar into a `PhotoDetails` record. It reads
// metadata only, never pixels, and as little of the file as it can: a JPEG up
// to its first start-of-scan, a PNG chunk by chunk with seeks over the image
// data, a HEIF file through libheif's item table.
//
// Sources rank sidecar XMP, EXIF, embedded XMP, then IPTC-IIM; each part of
// the record comes from the first source that has it.
//
// Thread-safety: reentrant; called from the details pass's two readers at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/fields.h"

namespace kavro::metadata {

struct ReadOutcome {
  enum class Kind {
    Details,      // `details` holds the record (possibly empty)
    Unsupported,  // not a JPEG, PNG or HEIF file; `message` is stored as the failure
    Unreadable,   // an I/O error; `message` is counted, not stored, so a later pass retries
  };
  Kind kind = Kind::Details;
  PhotoDetails details;
  std::string message;
};

ReadOutcome read_photo_details(const std::filesystem::path& path,
                               const std::optional<std::filesystem::path>& sidecar_path);

// The fields of an EXIF block in the TIFF layout; nothing when exiv2 rejects it.
std::optional<Fields> exif_fields(std::string_view tiff);

// The parts of `PhotoDetails`, each from the first source that has it. A null
// source is absent. `container` is the pixel size of the file's own header.
PhotoDetails merge(const Fields* sidecar, const Fields* exif, const Fields* xmp, const Fields* iptc,
                   const std::optional<PixelSize>& container);

inline constexpr size_t kMaxSidecarBytes = 4 * 1024 * 1024;

}  // namespace kavro::metadata
