#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstring>
#include <memory>

#include "imaging/decode.h"
#include "imaging/preview.h"
#include "imaging/reader.h"
#include "support/images.h"
#include "support/temp_dir.h"

namespace kavro::imaging {
namespace {

using namespace kavro::testing;
namespace fs = std::filesystem;

// Writes a HEIC file straight through libheif's encoder, so that a test can ask
// for the container features heif-enc does not offer: rotation and mirroring
// (irot/imir), and odd sizes, which the encoder stores as a padded image with a
// clean-aperture crop or inside a one-tile grid.
void encode_heic(const fs::path& path, int w, int h, int orientation, bool grid_for_odd_sizes,
                 bool red_corner = true) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code, heif_error_Ok);
  heif_encoder_set_lossy_quality(enc, 90);
  heif_image* img = nullptr;
  ASSERT_EQ(heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img).code,
            heif_error_Ok);
  ASSERT_EQ(heif_image_add_plane(img, heif_channel_interleaved, w, h, 8).code, heif_error_Ok);
  int stride = 0;
  uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = p + size_t(y) * stride + size_t(x) * 3;
      bool red = red_corner && x < w / 4 && y < h / 4;
      px[0] = red ? 255 : 0;
      px[1] = red ? 0 : 0;
      px[2] = red ? 0 : 0;
    }
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = heif_orientation(orientation);
  options->macOS_compatibility_workaround = grid_for_odd_sizes ? 1 : 0;
  ASSERT_EQ(heif_context_encode_image(ctx, img, enc, options, nullptr).code, heif_error_Ok);
  ASSERT_EQ(heif_context_write_to_file(ctx, path.c_str()).code, heif_error_Ok);
  heif_encoding_options_free(options);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
}

bool is_red(const DecodedImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.data.data() + (size_t(y) * img.width + x) * 4;
  return p[0] > 200 && p[1] < 60 && p[2] < 60;
}

std::string red_corners(const DecodedImage& img) {
  uint32_t l = img.width / 8, r = img.width - 1 - img.width / 8;
  uint32_t t = img.height / 8, b = img.height - 1 - img.height / 8;
  std::string found;
  if (is_red(img, l, t)) found += "top-left ";
  if (is_red(img, r, t)) found += "top-right ";
  if (is_red(img, l, b)) found += "bottom-left ";
  if (is_red(img, r, b)) found += "bottom-right ";
  return found;
}

class HeifTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_vips_for_tests();
    dir_ = new TempDir();
    // A real photo and an image with transparency, through heif-enc.
    ASSERT_TRUE(fs::exists(sample_photo(1))) << "run scripts/fetch-assets";
    heif_enc(sample_photo(1), *dir_ / "IMG_1.HEIC");
    fs::copy_file(*dir_ / "IMG_1.HEIC", *dir_ / "img_1.heif");
    auto rgba = pattern_image(320, 240, 4);
    save_image(rgba.get(), *dir_ / "alpha.png");
    heif_enc(*dir_ / "alpha.png", *dir_ / "alpha.heic");
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;
};
TempDir* HeifTest::dir_ = nullptr;

TEST_F(HeifTest, BothExtensionsInAnyCaseTakeTheHeifRoad) {
  for (const char* name : {"IMG_1.HEIC", "img_1.heif"}) {
    auto decoded = decode_photo(*dir_ / name);
    ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error();
    EXPECT_EQ(decoded->width, 1920u);
    EXPECT_EQ(decoded->height, 1280u);
    EXPECT_EQ(decoded->bands, 4u);
    EXPECT_EQ(decoded->format, SampleFormat::U8);
    EXPECT_EQ(decoded->data.size(), 1920u * 1280u * 4u);
  }
}

// A failure reason is one line: the decoder's messages that end in a line
// break (the extent of a file cut short) lose it.
TEST_F(HeifTest, FailureReasonsOfDamagedFilesAreOneLine) {
  const auto size = fs::file_size(*dir_ / "IMG_1.HEIC");
  for (double kept : {0.2, 0.5, 0.9}) {
    SCOPED_TRACE(kept);
    const fs::path cut = *dir_ / ("cut-" + std::to_string(int(kept * 10)) + ".heic");
    fs::copy_file(*dir_ / "IMG_1.HEIC", cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, static_cast<uintmax_t>(double(size) * kept));
    auto decoded = decode_photo(cut);
    ASSERT_FALSE(decoded.ok());
    const std::string& reason = decoded.error();
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << ::testing::PrintToString(reason);
    ASSERT_FALSE(reason.empty());
    EXPECT_NE(reason.back(), ' ') << ::testing::PrintToString(reason);
  }
}

TEST_F(HeifTest, RgbDecodingGivesThePixelsOfTheDecodedPhoto) {
  for (const char* name : {"IMG_1.HEIC", "alpha.heic"}) {
    auto decoded = decode_photo(*dir_ / name);
    ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error();
    const RgbImage want = to_rgb_image(*decoded);
    auto rgb = decode_photo_rgb(*dir_ / name);
    ASSERT_TRUE(rgb.ok()) << name << ": " << rgb.error();
    EXPECT_EQ(rgb->width, want.width) << name;
    EXPECT_EQ(rgb->height, want.height) << name;
    EXPECT_TRUE(rgb->pixels == want.pixels) << name;
  }
}

TEST_F(HeifTest, KeepsTheAlphaPlane) {
  auto decoded = decode_photo(*dir_ / "alpha.heic");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->bands, 4u);
  const auto alpha = [&](uint32_t x, uint32_t y) { return decoded->data[(size_t(y) * 320 + x) * 4 + 3]; };
  EXPECT_LT(alpha(10, 120), 10);   // the transparent left quarter
  EXPECT_GT(alpha(300, 120), 245);
}

TEST_F(HeifTest, AppliesTheContainersRotationAndMirroring) {
  const struct {
    int orientation;
    const char* corner;
    bool swaps;
  } cases[] = {
      {1, "top-left ", false},    {2, "top-right ", false},  {3, "bottom-right ", false},
      {4, "bottom-left ", false}, {5, "top-left ", true},    {6, "top-right ", true},
      {7, "bottom-right ", true}, {8, "bottom-left ", true},
  };
  for (const auto& c : cases) {
    fs::path path = *dir_ / ("o" + std::to_string(c.orientation) + ".heic");
    encode_heic(path, 160, 96, c.orientation, true);
    auto decoded = decode_photo(path);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->width, c.swaps ? 96u : 160u) << c.orientation;
    EXPECT_EQ(decoded->height, c.swaps ? 160u : 96u) << c.orientation;
    EXPECT_EQ(red_corners(*decoded), c.corner) << c.orientation;
  }
}

TEST_F(HeifTest, OddSizesComeBackExactThroughCleanApertureOrGrid) {
  for (bool grid : {false, true}) {
    fs::path path = *dir_ / (grid ? "odd-grid.heic" : "odd-clap.heic");
    encode_heic(path, 161, 97, 1, grid);
    auto decoded = decode_photo(path);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->width, 161u) << path;
    EXPECT_EQ(decoded->height, 97u) << path;
    EXPECT_EQ(red_corners(*decoded), "top-left ") << path;
  }
}

TEST_F(HeifTest, ExifOrientationInsideHeifIsNotApplied) {
  // heif-enc copies the JPEG's EXIF (orientation 6) but writes no irot box.
  auto src = corner_image(160, 96);
  save_image(src.get(), *dir_ / "exif6.jpg", "[Q=95]", 6);
  heif_enc(*dir_ / "exif6.jpg", *dir_ / "exif6.heic");
  auto decoded = decode_photo(*dir_ / "exif6.heic");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 160u);
  EXPECT_EQ(red_corners(*decoded), "top-left ");
}

TEST_F(HeifTest, PreviewOfHeicIsFittedAndOpaque) {
  fs::path out = *dir_ / "preview.jpg";
  ASSERT_TRUE(write_photo_preview_from_file(*dir_ / "IMG_1.HEIC", out).ok());
  auto decoded = decode_photo(out);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 1024u);
  EXPECT_EQ(decoded->height, 683u);
  EXPECT_EQ(decoded->bands, 3u);

  // Transparent pixels keep their colour: alpha is dropped, not blended.
  ASSERT_TRUE(write_photo_preview_from_file(*dir_ / "alpha.heic", out).ok());
  auto alpha = decode_photo(out);
  ASSERT_TRUE(alpha.ok());
  ASSERT_EQ(alpha->width, 320u);
  const uint8_t* px = alpha->data.data() + (120 * 320 + 10) * 3;
  EXPECT_NEAR(px[1], 128, 12);  // the vertical ramp, half way down
}

// The mean squared difference of two images of one size and layout, in 8-bit
// levels.
double mean_squared_difference(const DecodedImage& a, const DecodedImage& b) {
  double sum = 0;
  for (size_t i = 0; i < a.data.size(); ++i) {
    const double d = double(a.data[i]) - double(b.data[i]);
    sum += d * d;
  }
  return a.data.empty() ? 0 : sum / double(a.data.size());
}

// The preview of an 8-bit photo is reduced on its YCbCr planes and turned into
// RGB at the preview's size; what it shows stays what the RGB pixels show:
// against the preview of the decoded photo (RGB at full size, then the same
// reduction), the difference is a small part of what the JPEG encoding itself
// changes (a mean squared difference of 20 to 80 at quality 85). Deeper
// samples and photos too small to reduce their chroma keep to RGB.
TEST_F(HeifTest, PreviewFromThePlanesShowsWhatTheRgbPixelsShow) {
  // A real photo more than twice the preview, the same photo at its own size,
  // one with alpha, a 10-bit one, and an odd-sized turned grid and picture
  // (cropped by its clean aperture), whose red corner must land where the RGB
  // road puts it.
  auto photo = VImage(vips_image_new_from_file(sample_photo(1).c_str(), nullptr));
  ASSERT_TRUE(photo);
  VipsImage* big = nullptr;
  ASSERT_EQ(vips_resize(photo.get(), &big, 1.1, "kernel", VIPS_KERNEL_LANCZOS3, nullptr), 0);
  VImage held(big);
  save_image(big, *dir_ / "camera.jpg", "[Q=92]");
  heif_enc(*dir_ / "camera.jpg", *dir_ / "camera.heic");
  VipsImage* deep = nullptr;
  ASSERT_EQ(vips_cast(big, &deep, VIPS_FORMAT_USHORT, nullptr), 0);
  VipsImage* deep_scaled = nullptr;
  ASSERT_EQ(vips_linear1(deep, &deep_scaled, 257, 0, "uchar", FALSE, nullptr), 0);
  g_object_unref(deep);
  VipsImage* deep16 = nullptr;
  ASSERT_EQ(vips_cast(deep_scaled, &deep16, VIPS_FORMAT_USHORT, nullptr), 0);
  g_object_unref(deep_scaled);
  VipsImage* tagged = nullptr;
  ASSERT_EQ(vips_copy(deep16, &tagged, "interpretation", VIPS_INTERPRETATION_RGB16, nullptr), 0);
  g_object_unref(deep16);
  save_image(VImage(tagged).get(), *dir_ / "deep.png");
  heif_enc(*dir_ / "deep.png", *dir_ / "deep.heic", "-q 80 -b 10");
  encode_heic(*dir_ / "turned-grid.heic", 2101, 1201, 6, true);
  encode_heic(*dir_ / "turned-crop.heic", 2101, 1201, 6, false);

  // A photo that is one coded picture comes with chroma at full size, straight
  // from the HEVC decoder; a grid through libheif's 4:2:0 conversion.
  enum Planes { kNone, kFull, kHalf };
  const struct {
    const char* name;
    Planes planes;
    uint32_t width, height;
    double at_most;  // mean squared difference from the RGB road's preview
  } cases[] = {
      {"camera.heic", kFull, 1024, 683, 4},
      {"IMG_1.HEIC", kFull, 1024, 683, 4},
      {"alpha.heic", kFull, 320, 240, 1},
      {"deep.heic", kNone, 1024, 683, 0},
      {"turned-grid.heic", kHalf, 585, 1024, 4},
      {"turned-crop.heic", kFull, 585, 1024, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = *dir_ / c.name;
    auto source = detail::decode_heif_for_preview(path);
    ASSERT_TRUE(source.ok()) << source.error();
    EXPECT_EQ(source->planes.has_value(), c.planes != kNone);
    if (source->planes) {
      const uint32_t w = source->planes->width, h = source->planes->height;
      EXPECT_EQ(source->planes->chroma_width, c.planes == kFull ? w : (w + 1) / 2);
      EXPECT_EQ(source->planes->chroma_height, c.planes == kFull ? h : (h + 1) / 2);
    }

    ASSERT_TRUE(write_photo_preview_from_file(path, *dir_ / "from-planes.jpg").ok());
    auto decoded = decode_photo(path);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_TRUE(write_photo_preview(*decoded, *dir_ / "from-rgb.jpg").ok());
    auto ours = decode_photo(*dir_ / "from-planes.jpg");
    auto rgb = decode_photo(*dir_ / "from-rgb.jpg");
    ASSERT_TRUE(ours.ok() && rgb.ok());
    EXPECT_EQ(ours->width, c.width);
    EXPECT_EQ(ours->height, c.height);
    ASSERT_EQ(ours->width, rgb->width);
    ASSERT_EQ(ours->height, rgb->height);
    ASSERT_EQ(ours->bands, rgb->bands);
    const double difference = mean_squared_difference(*ours, *rgb);
    EXPECT_LE(difference, c.at_most);
    if (std::string(c.name).starts_with("turned-")) {
      // Orientation 6 turns the top-left corner to the top right.
      const uint8_t* px = ours->data.data() + (size_t(ours->height / 8) * ours->width + ours->width * 7 / 8) * 3;
      EXPECT_GT(px[0], 200);
      EXPECT_LT(px[1], 60);
    }
  }
}

}  // namespace
}  // namespace kavro::imaging
