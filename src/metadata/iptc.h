// IPTC-IIM records inside the Photoshop image resources of a JPEG's APP13
// segment: keywords, the capture date and time, and a place text.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

#include "metadata/fields.h"

namespace kavro::metadata {

// `resources` are the bytes after the "Photoshop 3.0\0" identifier. Never
// fails: a truncated or malformed list ends the walk and what came before it
// is used.
Fields parse_iim(std::string_view resources);

}  // namespace kavro::metadata
