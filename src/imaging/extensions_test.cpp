#include "imaging/extensions.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::imaging {
namespace {

// The list the build read from src/imaging/extensions.json, as the scan, the
// decoder and the interface's file dialog take it.
TEST(Extensions, TheCataloguedPhotosAreImagesAndTheHeifOnesTakeTheirRoad) {
  for (auto photo : kPhotoExtensions) EXPECT_FALSE(image_format(photo).empty()) << photo;
  const struct {
    const char* ext;
    const char* format;
    bool photo;
  } cases[] = {
      {"jpg", "jpeg", true}, {"jpeg", "jpeg", true}, {"png", "png", true},  {"heic", "heif", true},
      {"heif", "heif", true}, {"webp", "webp", false}, {"gif", "gif", false}, {"bmp", "bmp", false},
      {"tif", "tiff", false}, {"tiff", "tiff", false}, {"JPG", "", false},  {"jfif", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_format(c.ext), c.format) << c.ext;
    EXPECT_EQ(is_photo_extension(c.ext), c.photo) << c.ext;
    EXPECT_EQ(is_heif_extension(c.ext), std::string(c.format) == "heif") << c.ext;
  }
  EXPECT_EQ(std::size(kImageExtensions), 10u);
  EXPECT_EQ(std::size(kPhotoExtensions), 5u);
}

}  // namespace
}  // namespace kavro::imaging
