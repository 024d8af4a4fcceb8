// The HEVC decoder the preview asks libheif for by name: libde265 on the
// calling thread, its planes handed over as they come out of it, so that
// libheif converts nothing. Not for other modules.
//
// libheif (1.15) turns every decoded picture into planar RGB and then into
// the layout asked for, which for a 12 MP photo costs more than a fifth of
// its decode in conversions and freshly zeroed buffers. This decoder gives
// libheif a picture it takes for 4:4:4 RGB whose three planes are really Y,
// Cb and Cr, each chroma sample repeated over the pixels it stands for (the
// samples libheif's own conversion would read): libheif then applies the
// container's rotation, mirroring and clean aperture to all three and
// converts nothing, and the caller turns them into RGB itself. The picture
// carries the stream's colour description as libheif's own decoder sets it.
//
// Only a primary image that is one coded picture may be decoded this way; a
// grid, whose tiles libheif pastes together as RGB, may not.
//
// Thread-safety: any number of decodes at once, each on its own thread.
#pragma once

#include <string>
#include <string_view>

namespace kavro::imaging::detail {

// The decoder's name for heif_decoding_options::decoder_id, registered with
// libheif on the first call (after heif_init). libheif never picks it by
// itself: its priority is below libde265's.
const char* planes_decoder_id();

// The item type of the file's primary item ("hvc1", "grid", ...), read from
// its meta box; empty when the boxes cannot be read.
std::string primary_item_type(std::string_view file);

}  // namespace kavro::imaging::detail
