// The three cover commands: back to the automatic cover, a square cut around
// one of the person's faces, or an image file of the user's own. Each returns
// the person's record as load_person builds it.
//
// Thread-safety: run on the runtime's workers. Reading, decoding and scaling
// an image happen without the catalog lock; the lock is held only to read and
// write the catalog, and the replaced cover file is deleted after releasing it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/shell.h"
#include "util/result.h"

namespace kavro::people {

inline constexpr char kImageUnreadable[] =
    "That file could not be opened as an image. Choose a JPEG, PNG, HEIC, or WebP image.";
inline constexpr char kPhotoUnreadable[] = "That photo could not be opened as an image";

}  // namespace kavro::people
