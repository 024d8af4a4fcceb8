/*
 * Plugs libde265 into libheif as a decoder that returns luma and chroma in the planes of an RGB
 * image, and reads the type of a HEIF file's primary item. For a picture, libheif calls
 * new_decoder, then push_data with the coded bytes, decode_image for the result and free_decoder
 * at the end; the libde265 context passed along holds all state of that decode. Shared between
 * threads are the constant plugin table and the flag that registers it once. The box reader stands
 * apart from this and works on the file's bytes alone.
 */
#include "imaging/heif_planes.h"

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

namespace kavro::imaging::detail {

namespace {

// Stands in the plugin table and is what planes_decoder_id returns, so the name asked for is the
// name registered.
constexpr const char* kDecoderId = "kavro-planes";

heif_error ok() { return {heif_error_Ok, heif_suberror_Unspecified, "Success"}; }
// The error carries the bare pointer `what`, so the text must outlive the call; the callers pass
// string literals.
heif_error failed(heif_suberror_code sub, const char* what) { return {heif_error_Decoder_plugin_error, sub, what}; }

const char* decoder_name() { return "libde265 HEVC decoder, planes as decoded"; }
void init_decoder() { de265_init(); }
void deinit_decoder() { de265_free(); }
// Below libde265's 100, so that libheif chooses it only by name.
int supports(heif_compression_format format) { return format == heif_compression_HEVC ? 1 : 0; }

// `*decoder` is set on success alone; libheif passes that pointer back to the other functions,
// which cast it to the context again.
heif_error new_decoder(void** decoder) {
  de265_decoder_context* ctx = de265_new_decoder();
  if (!ctx) return failed(heif_suberror_Unspecified, "could not start the HEVC decoder");
  // No worker threads: the picture decodes on the caller's thread.
  *decoder = ctx;
  return ok();
}

void free_decoder(void* decoder) { de265_free_decoder(static_cast<de265_decoder_context*>(decoder)); }

// The strict setting has no effect here; the function fills its slot in the plugin table.
void set_strict(void*, int) {}

// The item's data: NAL units, each after its length in four bytes.
heif_error push_data(void* decoder, const void* data, size_t size) {
  auto* ctx = static_cast<de265_decoder_context*>(decoder);
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t at = 0;
  while (at < size) {
    // One to three bytes left over cannot hold a length. The subtraction cannot wrap, because the
    // loop runs only while `at` is below `size`.
    if (size - at < 4) return failed(heif_suberror_End_of_data, "truncated NAL unit length");
    // Big-endian: the bytes 00 00 01 02 give 258. The casts come before the shifts, so a high
    // first byte does not overflow an int.
    const uint32_t length = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
                            uint32_t(bytes[at + 2]) << 8 | uint32_t(bytes[at + 3]);
    // Stepping over the length first moves each round on by at least four bytes, so a zero length
    // cannot hold up the loop.
    at += 4;
    // Compared with what is left, not as `at + length > size`, so that a huge length cannot wrap
    // around and pass.
    if (length > size - at) return failed(heif_suberror_End_of_data, "truncated NAL unit");
    if (de265_push_NAL(ctx, bytes + at, int(length), 0, nullptr) != DE265_OK)
      return failed(heif_suberror_Unspecified, "the HEVC decoder refused a NAL unit");
    at += length;
  }
  return ok();
}

// One chroma row brought to the luma's width: each sample repeated
// `1 << shift` times.
void widen_row(const uint8_t* in, int shift, int width, uint8_t* out) {
  // Any shift other than 0 is treated as 1, the one other value to_heif_image passes.
  if (shift == 0) {
    std::memcpy(out, in, size_t(width));
    return;
  }
  int x = 0;
  // For a width of 5 the pairs at 0 and 2 take samples 0 and 1, and the single pixel at 4 takes
  // sample 2: three samples read, the width halved and rounded up.
  for (; x + 1 < width; x += 2) out[x] = out[x + 1] = in[x >> 1];
  if (x < width) out[x] = in[x >> 1];
}

// On success the caller owns `*out`. On failure `*out` is left as it was and an image begun here
// is released.
heif_error to_heif_image(const de265_image* picture, heif_image** out) {
  const int width = de265_get_image_width(picture, 0);
  const int height = de265_get_image_height(picture, 0);
  if (width <= 0 || height <= 0) return failed(heif_suberror_Invalid_image_size, "empty picture");
  const de265_chroma chroma = de265_get_chroma_format(picture);
  const int planes = chroma == de265_chroma_mono ? 1 : 3;
  // Checked before the image is created, so there is nothing to release on this way out. The
  // copying below takes one byte per sample.
  for (int c = 0; c < planes; ++c)
    if (de265_get_bits_per_pixel(picture, c) != 8)
      return failed(heif_suberror_Unsupported_bit_depth, "only 8-bit pictures are handed over as planes");
  // 4:2:0 halves the chroma in both directions, 4:2:2 in width alone; 4:4:4 and monochrome keep
  // both shifts at 0.
  const int h_shift = chroma == de265_chroma_420 || chroma == de265_chroma_422 ? 1 : 0;
  const int v_shift = chroma == de265_chroma_420 ? 1 : 0;

  heif_image* image = nullptr;
  heif_error err = heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_444, &image);
  if (err.code != heif_error_Ok) return err;
  const heif_channel channels[3] = {heif_channel_R, heif_channel_G, heif_channel_B};
  for (int c = 0; c < 3; ++c) {
    err = heif_image_add_plane(image, channels[c], width, height, 8);
    if (err.code != heif_error_Ok) {
      heif_image_release(image);
      return err;
    }
    int out_stride = 0;
    uint8_t* dst = heif_image_get_plane(image, channels[c], &out_stride);
    // A monochrome picture has no chroma planes; 128 is the neutral value of 8-bit chroma, so it
    // stays grey once turned into RGB.
    if (c >= planes) {
      for (int y = 0; y < height; ++y) std::memset(dst + size_t(y) * size_t(out_stride), 128, size_t(width));
      continue;
    }
    int in_stride = 0;
    const uint8_t* src = de265_get_image_plane(picture, c, &in_stride);
    const int in_width = de265_get_image_width(picture, c);
    const int in_height = de265_get_image_height(picture, c);
    const int hs = c == 0 ? 0 : h_shift, vs = c == 0 ? 0 : v_shift;
    // Rounded up, since an odd edge still needs its sample: 161 pixels at shift 1 need (161 + 1)
    // >> 1 = 81. Without this check the row loop could read past a smaller plane.
    if (!src || in_width < ((width + (1 << hs) - 1) >> hs) || in_height < ((height + (1 << vs) - 1) >> vs)) {
      heif_image_release(image);
      return failed(heif_suberror_Invalid_image_size, "chroma planes smaller than the picture");
    }
    for (int y = 0; y < height; ++y) {
      uint8_t* row = dst + size_t(y) * size_t(out_stride);
      // Row 0 is even, so there is always a finished row above to copy. Rows 4 and 5 both stand
      // for chroma row 2.
      if (vs && (y & 1)) {
        std::memcpy(row, row - out_stride, size_t(width));  // the same chroma row as the one above
        continue;
      }
      widen_row(src + size_t(y >> vs) * size_t(in_stride), hs, width, row);
    }
  }

  // The stream's colour description, as libheif's own decoder of it sets it;
  // an nclx box of the container replaces it.
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  // If the allocation fails, the picture is still handed over, without a colour description.
  if (nclx) {
    heif_nclx_color_profile_set_color_primaries(nclx, uint16_t(de265_get_image_colour_primaries(picture)));
    heif_nclx_color_profile_set_transfer_characteristics(nclx,
                                                         uint16_t(de265_get_image_transfer_characteristics(picture)));
    heif_nclx_color_profile_set_matrix_coefficients(nclx, uint16_t(de265_get_image_matrix_coefficients(picture)));
    nclx->full_range_flag = uint8_t(de265_get_image_full_range_flag(picture) ? 1 : 0);
    heif_image_set_nclx_color_profile(image, nclx);
    heif_nclx_color_profile_free(nclx);
  }
  *out = image;
  return ok();
}

// Expects the item's data to have gone through push_data already. Decodes until libde265 has no
// more to do and leaves the picture in `*out`, or null there on failure.
heif_error decode_image(void* decoder, heif_image** out) {
  auto* ctx = static_cast<de265_decoder_context*>(decoder);
  *out = nullptr;
  // Tells libde265 that no more data follows, so that it does not wait for further input before
  // giving out the last picture.
  if (de265_flush_data(ctx) != DE265_OK) return failed(heif_suberror_Unspecified, "the HEVC decoder failed");
  int more = 0;
  do {
    more = 0;
    // An error ends the loop without returning: a picture already converted is still handed over,
    // and without one the check after the loop reports the failure.
    if (de265_decode(ctx, &more) != DE265_OK) break;
    if (const de265_image* picture = de265_get_next_picture(ctx)) {
      // An item holds one picture; a later one replaces it, as in libheif.
      if (*out) heif_image_release(*out);
      *out = nullptr;
      heif_error err = to_heif_image(picture, out);
      // Released after the conversion, which reads the picture's planes, and before the error
      // check, so that both outcomes release it.
      de265_release_next_picture(ctx);
      if (err.code != heif_error_Ok) return err;
    }
  } while (more);
  if (!*out) return failed(heif_suberror_Unspecified, "the HEVC decoder gave no picture");
  return ok();
}

// Filled by position in the order of libheif's struct, beginning with the plugin interface
// version. Registration passes its address, so it must live as long as libheif may use it.
const heif_decoder_plugin kPlanesDecoder{
    3,           decoder_name, init_decoder, deinit_decoder, supports,  new_decoder,
    free_decoder, push_data,   decode_image, set_strict,     kDecoderId,
};

std::once_flag registered;

// ---- ISO base media file boxes ----

uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }

// Both views point into the caller's bytes and hold no copy; `body` leaves out the header.
struct Box {
  std::string_view type;
  std::string_view body;
};

// The boxes one after another in `data`; stops at the first that does not fit.
template <typename F>
void for_each_box(std::string_view data, F&& visit) {
  while (data.size() >= 8) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    uint64_t size = be32(p);
    size_t header = 8;
    // A size of 1 means that the real one follows the type as 64 bits, which makes the header 16
    // bytes; a size of 0 means that the box runs to the end of the data.
    if (size == 1) {
      if (data.size() < 16) return;
      size = uint64_t(be32(p + 8)) << 32 | be32(p + 12);
      header = 16;
    } else if (size == 0) {
      size = data.size();
    }
    // A size below the header would make the body's length wrap around. Past this check the size
    // also fits a size_t.
    if (size < header || size > data.size()) return;
    // The visitor returns false to end the walk.
    if (!visit(Box{data.substr(4, 4), data.substr(header, size_t(size) - header)})) return;
    data.remove_prefix(size_t(size));
  }
}

}  // namespace

const char* planes_decoder_id() {
  std::call_once(registered, [] { heif_register_decoder_plugin(&kPlanesDecoder); });
  return kDecoderId;
}

// Walks the boxes of "meta" once for the primary item's id and the item list, which may come in
// either order, then searches the list for that id.
std::string primary_item_type(std::string_view file) {
  std::string_view meta;
  for_each_box(file, [&](const Box& b) {
    if (b.type != "meta") return true;
    meta = b.body;
    return false;
  });
  if (meta.size() < 4) return {};
  meta.remove_prefix(4);  // version and flags
  std::optional<uint32_t> primary;
  std::string_view items;
  for_each_box(meta, [&](const Box& b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.body.data());
    // Both start with a version; a 16-bit id or count in version 0, 32 bits after.
    const size_t wide = !b.body.empty() && p[0] != 0 ? 4 : 2;
    if (b.body.size() < 4 + wide) return true;
    if (b.type == "pitm") primary = wide == 2 ? be16(p + 4) : be32(p + 4);
    // Skips version, flags and the entry count; the count is not needed, as the walk ends with the
    // data.
    if (b.type == "iinf") items = b.body.substr(4 + wide);
    return true;
  });
  if (!primary) return {};
  std::string type;
  for_each_box(items, [&](const Box& b) {
    if (b.type != "infe" || b.body.size() < 4) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(b.body.data());
    const int version = p[0];
    if (version < 2) return true;  // no item type in these
    const size_t id_size = version == 2 ? 2 : 4;
    // After the id come two bytes of protection index and the four of the type, so version 2 needs
    // 12 bytes and has its type at offset 8; later versions need 14 and have it at 10.
    if (b.body.size() < 4 + id_size + 2 + 4) return true;
    const uint32_t id = id_size == 2 ? be16(p + 4) : be32(p + 4);
    if (id != *primary) return true;
    // Copies the four characters, so the result does not depend on the file's bytes staying in
    // memory.
    type.assign(b.body.substr(4 + id_size + 2, 4));
    return false;
  });
  return type;
}

}  // namespace kavro::imaging::detail
