#include "imaging/preview.h"

#include <algorithm>
#include <cmath>

#include "imaging/decode.h"
#include "imaging/reader.h"
#include "util/text.h"

namespace kavro::imaging {

using namespace detail;

namespace {

constexpr const char* kSaveError = "Could not save JPEG: {}";

Error save_failure(const std::string& detail) { return fail(text::with_detail(kSaveError, detail)); }

uint32_t scaled_side(uint32_t side, double ratio) {
  double v = std::round(double(side) * ratio);  // halves away from zero
  return uint32_t(std::max(1.0, v));
}

// libjpeg's decode-time scaling, used only while at least a factor of two is
// left for the Lanczos3 step, so the result keeps Lanczos3's sharpness.
int jpeg_shrink_for(double factor) {
  if (factor >= 16) return 8;
  if (factor >= 8) return 4;
  if (factor >= 4) return 2;
  return 1;
}

}  // namespace

ImageSize preview_size(uint32_t width, uint32_t height) {
  if (width <= kPreviewMaxSide && height <= kPreviewMaxSide) return {width, height};
  double ratio = std::min(double(kPreviewMaxSide) / width, double(kPreviewMaxSide) / height);
  return {scaled_side(width, ratio), scaled_side(height, ratio)};
}

Status write_photo_preview(const DecodedImage& image, const std::filesystem::path& destination) {
  if (!start_vips()) return save_failure("the image library did not start");
  KAVRO_ASSIGN_OR_RETURN(ImagePtr wrapped, wrap(image));
  ImageSize size = preview_size(image.width, image.height);
  auto rgb = preview_pixels(wrapped.get(), int(size.width), int(size.height));
  if (!rgb) return save_failure(rgb.error());
  auto jpeg = encode_jpeg(rgb->get(), kPreviewQuality);
  if (!jpeg) return save_failure(jpeg.error());
  return write_jpeg_file(destination.string(), *jpeg);
}

Status write_rgb_jpeg(const RgbImage& image, const std::filesystem::path& destination,
                      uint8_t quality) {
  if (!start_vips()) return save_failure("the image library did not start");
  KAVRO_ASSIGN_OR_RETURN(ImagePtr wrapped, wrap(image));
  VipsImage* srgb = nullptr;
  if (vips_copy(wrapped.get(), &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    return save_failure(take_vips_error());
  ImagePtr rgb(srgb);
  auto jpeg = encode_jpeg(rgb.get(), quality);
  if (!jpeg) return save_failure(jpeg.error());
  return write_jpeg_file(destination.string(), *jpeg);
}

Status write_photo_preview_from_file(const std::filesystem::path& photo,
                                     const std::filesystem::path& destination) {
  if (takes_heif_road(photo)) {
    KAVRO_ASSIGN_OR_RETURN(DecodedImage decoded, decode_heif(photo));
    return write_photo_preview(decoded, destination);
  }

  KAVRO_ASSIGN_OR_RETURN(GeneralPhoto source, open_general_photo(photo));
  auto decode_error = [](const std::string& detail) {
    return fail(text::with_detail(kDecodeError, detail));
  };
  // The preview's size is decided on the upright image; the resize runs on the
  // stored one, so the turn is applied to the small result only.
  const bool swaps = source.orientation >= 5;
  uint32_t stored_w = uint32_t(source.image->Xsize), stored_h = uint32_t(source.image->Ysize);
  ImageSize upright = swaps ? ImageSize{stored_h, stored_w} : ImageSize{stored_w, stored_h};
  ImageSize target = preview_size(upright.width, upright.height);
  ImageSize stored_target = swaps ? ImageSize{target.height, target.width} : target;

  ImagePtr image = std::move(source.image);
  if (source.format == Format::Jpeg) {
    double factor = std::max(double(stored_w) / stored_target.width,
                             double(stored_h) / stored_target.height);
    if (int shrink = jpeg_shrink_for(factor); shrink > 1) {
      image.reset();
      auto shrunk = reload_jpeg_shrunk(source, shrink);
      if (!shrunk) return shrunk.take_error();
      image = std::move(shrunk).value();
    }
  }
  auto normal = normalise(image.get());
  if (!normal) return decode_error(normal.error());
  auto rgb = preview_pixels(normal->get(), int(stored_target.width), int(stored_target.height));
  if (!rgb) return decode_error(rgb.error());
  ImagePtr out = std::move(rgb).value();
  if (source.orientation != 1) {
    VipsImage* held = vips_image_copy_memory(out.get());
    if (!held) return decode_error(take_vips_error());
    out.reset(held);
    auto turned = orient(out.get(), source.orientation);
    if (!turned) return decode_error(turned.error());
    out = std::move(turned).value();
  }
  // Encoding pulls the decode through the pipeline, so its failures are the
  // photo's; only the file write below can fail as a save.
  auto jpeg = encode_jpeg(out.get(), kPreviewQuality);
  if (!jpeg) return decode_error(jpeg.error());
  return write_jpeg_file(destination.string(), *jpeg);
}

}  // namespace kavro::imaging
