// Photos the benchmarks make for their runs from the test photos.
#pragma once

#include <vips/vips.h>

#include <filesystem>
#include <string>

namespace kavro::bench {

// Writes `sample` enlarged to a 12-megapixel JPEG (4240 × 2832, quality 92)
// at `out`; answers what went wrong, or nothing.
inline std::string make_12mp_jpeg(const std::filesystem::path& sample, const std::filesystem::path& out) {
  VipsImage* in = vips_image_new_from_file(sample.c_str(), nullptr);
  if (!in) return "loading " + sample.string();
  VipsImage* big = nullptr;
  std::string failure;
  if (vips_resize(in, &big, 4240.0 / in->Xsize, "vscale", 2832.0 / in->Ysize, nullptr) != 0) failure = "resize";
  else if (vips_jpegsave(big, out.c_str(), "Q", 92, nullptr) != 0) failure = "jpegsave";
  if (big) g_object_unref(big);
  g_object_unref(in);
  return failure;
}

}  // namespace kavro::bench
