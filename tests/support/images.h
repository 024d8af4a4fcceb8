// Test images made with libvips: patterned pixels of any layout, written in any
// format libvips can save (with an EXIF orientation when asked), and HEIC files
// made with heif-enc.
#pragma once

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/paths.h"

namespace kavro::testing {

struct VipsUnref {
  void operator()(VipsImage* p) const {
    if (p) g_object_unref(p);
  }
};
using VImage = std::unique_ptr<VipsImage, VipsUnref>;

inline void start_vips_for_tests() {
  static bool ok = VIPS_INIT("kavro-tests") == 0;
  ASSERT_TRUE(ok);
}

// A width x height image whose band b at (x, y) holds a smooth pattern that
// differs per band, scaled to the format's range; the alpha band (the second of
// two or the fourth of four) is opaque except the left quarter, which is fully
// transparent.
inline VImage pattern_image(int w, int h, int bands, VipsBandFormat fmt = VIPS_FORMAT_UCHAR) {
  start_vips_for_tests();
  const double max = fmt == VIPS_FORMAT_USHORT ? 65535.0 : fmt == VIPS_FORMAT_FLOAT ? 1.0 : 255.0;
  size_t size = vips_format_sizeof(fmt);
  std::vector<uint8_t> buf(size_t(w) * h * bands * size);
  bool has_alpha = bands == 2 || bands == 4;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < bands; ++b) {
        double v;
        if (has_alpha && b == bands - 1) v = x < w / 4 ? 0.0 : 1.0;
        else v = b == 0 ? double(x) / std::max(1, w - 1)
                 : b == 1 ? double(y) / std::max(1, h - 1)
                          : double(x + y) / std::max(1, w + h - 2);
        v *= max;
        uint8_t* p = buf.data() + ((size_t(y) * w + x) * bands + b) * size;
        if (fmt == VIPS_FORMAT_UCHAR) *p = uint8_t(v + 0.5);
        else if (fmt == VIPS_FORMAT_USHORT) { uint16_t s = uint16_t(v + 0.5); memcpy(p, &s, 2); }
        else { float f = float(v); memcpy(p, &f, 4); }
      }
  VipsImage* img = vips_image_new_from_memory_copy(buf.data(), buf.size(), w, h, bands, fmt);
  VipsImage* tagged = nullptr;
  VipsInterpretation interp =
      bands <= 2 ? (fmt == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                 : (fmt == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
  vips_copy(img, &tagged, "interpretation", interp, nullptr);
  g_object_unref(img);
  return VImage(tagged);
}

// A black RGB image with a pure red block in its top-left corner (a quarter of
// each side), for telling orientations apart.
inline VImage corner_image(int w, int h) {
  start_vips_for_tests();
  std::vector<uint8_t> buf(size_t(w) * h * 3, 0);
  for (int y = 0; y < h / 4; ++y)
    for (int x = 0; x < w / 4; ++x) buf[(size_t(y) * w + x) * 3] = 255;
  VipsImage* img = vips_image_new_from_memory_copy(buf.data(), buf.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  VipsImage* tagged = nullptr;
  vips_copy(img, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  g_object_unref(img);
  return VImage(tagged);
}

// Saves through libvips; `target` may carry options, e.g. "x.jpg[Q=90]". An
// orientation of 2..8 is written into the file's EXIF.
inline void save_image(VipsImage* img, const std::filesystem::path& path,
                       const std::string& options = "", int orientation = 0) {
  std::filesystem::create_directories(path.parent_path());
  VipsImage* copy = nullptr;
  ASSERT_EQ(vips_copy(img, &copy, nullptr), 0);
  if (orientation) {
    vips_image_set_int(copy, VIPS_META_ORIENTATION, orientation);
    // Savers other than JPEG only write an EXIF block the image already has:
    // borrow the one libvips makes for a JPEG.
    if (vips_image_get_typeof(copy, VIPS_META_EXIF_NAME) == 0) {
      void* buf = nullptr;
      size_t len = 0;
      ASSERT_EQ(vips_jpegsave_buffer(copy, &buf, &len, nullptr), 0);
      VipsImage* jpeg = nullptr;
      ASSERT_EQ(vips_jpegload_buffer(buf, len, &jpeg, nullptr), 0);
      const void* exif = nullptr;
      size_t exif_len = 0;
      ASSERT_EQ(vips_image_get_blob(jpeg, VIPS_META_EXIF_NAME, &exif, &exif_len), 0);
      vips_image_set_blob_copy(copy, VIPS_META_EXIF_NAME, exif, exif_len);
      g_object_unref(jpeg);
      g_free(buf);
    }
  }
  std::string target = path.string() + options;
  int rc = vips_image_write_to_file(copy, target.c_str(), nullptr);
  g_object_unref(copy);
  ASSERT_EQ(rc, 0) << vips_error_buffer();
}

// Encodes `source` (JPEG or PNG) as HEIC with heif-enc.
inline void heif_enc(const std::filesystem::path& source, const std::filesystem::path& target,
                     const std::string& args = "-q 80") {
  std::filesystem::create_directories(target.parent_path());
  std::string cmd = "heif-enc " + args + " -o '" + target.string() + "' '" + source.string() +
                    "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline std::filesystem::path sample_photo(int n) {
  return source_dir() / "tests/data/downloads/photos" /
         ("sample" + std::to_string(n) + ".jpg");
}

}  // namespace kavro::testing
