/*
 * Checks that a preview has the right size, orientation, band count and pixels whichever road
 * makes it: a photo decoded whole and then written, or a file reduced while it decodes. Most
 * sources are generated patterns saved to a temporary folder, and the written previews are decoded
 * again, so pixel checks on them allow for JPEG loss; the direct libjpeg decode, which is compared
 * before any encoding, must match byte for byte. The later tests cover the allocator setting held
 * by PreviewRun, dropped alpha, 16-bit samples and the errors of the JPEG writer. The sample-photo
 * test needs its files on disk beforehand.
 */
#include "imaging/preview.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "imaging/decode.h"
#include "imaging/reader.h"
#include "support/images.h"
#include "support/temp_dir.h"

namespace kavro::imaging {
namespace {

using namespace kavro::testing;
namespace fs = std::filesystem;

TEST(PreviewSize, FitsInside1024AndNeverEnlarges) {
  // Rounding decides several rows. 1920 x 1280 scales by 0.5333, so 682.67 becomes 683, and 1024 x
  // 1025 gives a width of 1023.001, so 1023. 5000 x 3 reaches 1 by rounding 0.61 up, while 2049 x
  // 1 rounds 0.49976 to 0 and gets its 1 from the lower limit.
  const struct {
    uint32_t w, h;
    ImageSize want;
  } cases[] = {
      {1024, 1024, {1024, 1024}}, {1025, 10, {1024, 10}}, {5000, 3, {1024, 1}},
      {4000, 3000, {1024, 768}},  {3000, 4000, {768, 1024}}, {1920, 1280, {1024, 683}},
      {300, 200, {300, 200}},     {1, 1, {1, 1}},          {1024, 1025, {1023, 1024}},
      {2049, 1, {1024, 1}},       {4032, 3024, {1024, 768}},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_size(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// Mean absolute difference of two same-sized 8-bit RGB images.
double mean_difference(const DecodedImage& a, const DecodedImage& b) {
  // EXPECT rather than ASSERT, because gtest's fatal checks cannot be used in a function that
  // returns a value. The loop therefore still runs on a mismatch and must stop at the shorter
  // buffer.
  EXPECT_EQ(a.data.size(), b.data.size());
  double sum = 0;
  for (size_t i = 0; i < std::min(a.data.size(), b.data.size()); ++i)
    sum += std::abs(int(a.data[i]) - int(b.data[i]));
  // The divisor is at least 1, so two empty images give 0 instead of NaN.
  return sum / double(std::max<size_t>(1, a.data.size()));
}

// Searching the raw bytes works because JPEG scan data puts a zero byte after an FF that belongs
// to the coded pixels, so those pixels cannot imitate either marker.
bool is_baseline_jpeg(const std::string& bytes) {
  // Start-of-frame 0 (baseline DCT) present, progressive (2) absent.
  return bytes.find("\xFF\xC0") != std::string::npos && bytes.find("\xFF\xC2") == std::string::npos;
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override { start_vips_for_tests(); }
  // gtest builds a new fixture object for each test, so file names may repeat between tests.
  TempDir dir_;
};

TEST_F(PreviewTest, BothRoadsGiveTheSameUprightFittedBaselineJpeg) {
  // Width and height are those stored in the file; the wanted size is upright. Orientations 5 to 8
  // swap the sides: camera.jpg is stored as 4000 x 3000 but fitted as 3000 x 4000, giving 768 x
  // 1024. Its factor of 3.9 selects a libjpeg shrink of 2, whereas mirrored.jpg, at 1.95, is
  // decoded at full size.
  const struct {
    const char* name;
    int w, h, bands;
    VipsBandFormat fmt;
    int orientation;
    uint32_t want_w, want_h;
  } cases[] = {
      {"camera.jpg", 4000, 3000, 3, VIPS_FORMAT_UCHAR, 6, 768, 1024},  // decoded at 1/2 by libjpeg
      {"twelve.jpg", 4032, 3024, 3, VIPS_FORMAT_UCHAR, 1, 1024, 768},   // decoded at 1/2 by libjpeg
      {"mirrored.jpg", 2000, 1500, 3, VIPS_FORMAT_UCHAR, 7, 768, 1024},
      {"large.jpg", 4400, 2200, 3, VIPS_FORMAT_UCHAR, 1, 1024, 512},  // decoded at 1/2 by libjpeg
      {"grey.jpg", 1500, 1500, 1, VIPS_FORMAT_UCHAR, 3, 1024, 1024},
      {"alpha.png", 2000, 1000, 4, VIPS_FORMAT_UCHAR, 0, 1024, 512},
      {"deep.png", 1600, 1200, 3, VIPS_FORMAT_USHORT, 8, 768, 1024},
      {"small.png", 300, 200, 2, VIPS_FORMAT_UCHAR, 0, 300, 200},
      {"exact.jpg", 1024, 1024, 3, VIPS_FORMAT_UCHAR, 0, 1024, 1024},
      {"thin.png", 5000, 3, 3, VIPS_FORMAT_UCHAR, 0, 1024, 1},
      {"photo.webp", 1800, 1200, 3, VIPS_FORMAT_UCHAR, 0, 1024, 683},
      {"photo.tif", 1800, 1200, 3, VIPS_FORMAT_UCHAR, 5, 683, 1024},
  };
  for (const auto& c : cases) {
    fs::path src = dir_ / c.name;
    auto img = pattern_image(c.w, c.h, c.bands, c.fmt);
    save_image(img.get(), src, std::string(c.name).ends_with(".jpg") ? "[Q=92]" : "", c.orientation);

    auto decoded = decode_photo(src);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
    fs::path full = dir_ / (std::string(c.name) + ".full.jpg");
    fs::path fast = dir_ / (std::string(c.name) + ".fast.jpg");
    ASSERT_TRUE(write_photo_preview(*decoded, full).ok()) << c.name;
    ASSERT_TRUE(write_photo_preview_from_file(src, fast).ok()) << c.name;

    auto a = decode_photo(full);
    auto b = decode_photo(fast);
    ASSERT_TRUE(a.ok() && b.ok()) << c.name;
    // Three 8-bit bands are expected for grey, alpha and 16-bit sources too, since both roads
    // convert to RGB before encoding.
    for (const auto* p : {&*a, &*b}) {
      EXPECT_EQ(p->width, c.want_w) << c.name;
      EXPECT_EQ(p->height, c.want_h) << c.name;
      EXPECT_EQ(p->bands, 3u) << c.name;
      EXPECT_EQ(p->format, SampleFormat::U8) << c.name;
    }
    // The roads may differ slightly, as one can let libjpeg do part of the scaling. The limit is
    // an average over all samples, so a small local error can stay below it.
    EXPECT_LT(mean_difference(*a, *b), 2.0) << c.name;
    EXPECT_TRUE(is_baseline_jpeg(read_file(full))) << c.name;
    EXPECT_TRUE(is_baseline_jpeg(read_file(fast))) << c.name;
  }
}

TEST_F(PreviewTest, SamplePhotosThroughBothRoads) {
  for (int n = 1; n <= 6; ++n) {
    ASSERT_TRUE(fs::exists(sample_photo(n))) << "run scripts/fetch-assets";
    auto decoded = decode_photo(sample_photo(n));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    fs::path full = dir_ / ("s" + std::to_string(n) + ".full.jpg");
    fs::path fast = dir_ / ("s" + std::to_string(n) + ".fast.jpg");
    ASSERT_TRUE(write_photo_preview(*decoded, full).ok());
    ASSERT_TRUE(write_photo_preview_from_file(sample_photo(n), fast).ok());
    auto a = decode_photo(full), b = decode_photo(fast);
    ASSERT_TRUE(a.ok() && b.ok());
    // The decoded photo is already upright, so its size gives the expected one without looking at
    // the orientation.
    EXPECT_EQ(ImageSize(a->width, a->height), preview_size(decoded->width, decoded->height));
    EXPECT_EQ(ImageSize(b->width, b->height), preview_size(decoded->width, decoded->height));
    EXPECT_LT(mean_difference(*a, *b), 1.0) << n;
  }
}

// The preview road decodes JPEGs through libjpeg itself; what it hands on must
// be libvips' loader's pixels to the byte (the size rounded down as libvips
// rounds it), and for the files it does not take it must stand aside.
TEST_F(PreviewTest, DirectJpegDecodeGivesTheLoadersPixelsOrStandsAside) {
  using namespace detail;
  auto colour = pattern_image(2333, 1555, 3);
  auto grey = pattern_image(1501, 999, 1);
  VipsImage* cmyk = nullptr;
  ASSERT_EQ(vips_colourspace(colour.get(), &cmyk, VIPS_INTERPRETATION_CMYK, nullptr), 0);
  VImage cmyk_image(cmyk);
  // The table borrows its image pointers, so colour, grey and cmyk_image have to outlive it. With
  // `direct` false, decode_jpeg_into must return nothing, which sends the preview to the libvips
  // loader instead.
  const struct {
    const char* name;
    VipsImage* image;
    const char* options;
    int shrink;
    bool direct;
  } cases[] = {
      {"odd1.jpg", colour.get(), "[Q=90]", 1, true},
      {"odd2.jpg", colour.get(), "[Q=90]", 2, true},
      {"odd4.jpg", colour.get(), "[Q=90]", 4, true},
      {"odd8.jpg", colour.get(), "[Q=90]", 8, true},
      {"grey.jpg", grey.get(), "[Q=85]", 2, true},
      {"full-chroma.jpg", colour.get(), "[Q=95,subsample-mode=off]", 4, true},
      {"progressive.jpg", colour.get(), "[Q=90,interlace]", 2, false},
      {"cmyk.jpg", cmyk_image.get(), "[Q=90]", 2, false},
      {"truncated.jpg", colour.get(), "[Q=90]", 2, false},
  };
  for (const auto& c : cases) {
    fs::path src = dir_ / c.name;
    save_image(c.image, src, c.options);
    // Half the file still holds the header, so opening succeeds and the missing data only shows
    // once the pixels are decoded.
    if (std::string(c.name) == "truncated.jpg") {
      const std::string whole = read_file(src);
      write_file(src, whole.substr(0, whole.size() / 2));
    }
    auto photo = open_general_photo(src);
    ASSERT_TRUE(photo.ok()) << c.name << ": " << photo.error();
    // Receives the decoded pixels. Being declared before `direct`, it is destroyed after it.
    std::vector<uint8_t> pixels;
    auto direct = decode_jpeg_into(*photo, c.shrink, pixels);
    ASSERT_EQ(direct.has_value(), c.direct) << c.name;
    if (!c.direct) continue;
    auto loaded = reload_jpeg_shrunk(*photo, c.shrink);
    ASSERT_TRUE(loaded.ok()) << c.name;
    auto want = materialise(loaded->get());
    auto got = materialise(direct->get());
    ASSERT_TRUE(want.ok() && got.ok()) << c.name;
    // Integer division rounds down: 2333 / 8 is 291, where libjpeg's own scaling would round up to
    // 292.
    EXPECT_EQ(got->width, uint32_t(c.image->Xsize / c.shrink)) << c.name;
    EXPECT_EQ(got->height, uint32_t(c.image->Ysize / c.shrink)) << c.name;
    EXPECT_EQ(got->width, want->width) << c.name;
    EXPECT_EQ(got->height, want->height) << c.name;
    EXPECT_EQ(got->bands, want->bands) << c.name;
    EXPECT_TRUE(got->data == want->data) << c.name;
    // The resolution is metadata, which the pixel comparison above does not cover.
    EXPECT_EQ((*direct)->Xres, (*loaded)->Xres) << c.name;
  }
}

// An 8 MiB block comes from the heap (not counted in hblks) while a preview
// run is held, and overlapping runs end together: afterwards blocks are
// treated as before (pages of their own, unless some earlier test's scan
// still holds a run of its own).
TEST_F(PreviewTest, APreviewRunKeepsLargeBlocksInTheHeapUntilItsLastHolderEnds) {
  // PreviewRun's constructor makes this call too, and it sets the allocator's default. Making it
  // here means `before` is measured under that default and can be compared with the state after
  // the run.
  detail::start_vips();
  // hblks counts the blocks malloc has mapped separately, so a rise means this block got its own
  // pages. The volatile pointer keeps the compiler from removing the unused allocation.
  auto own_pages = [] {
    const size_t before = mallinfo2().hblks;
    void* volatile block = std::malloc(size_t(8) << 20);
    const size_t during = mallinfo2().hblks;
    std::free(block);
    return during > before;
  };
  const bool before = own_pages();
  {
    PreviewRun run;
    EXPECT_FALSE(own_pages());
    { PreviewRun overlapping; }
    // The inner run took the holder count from 2 back to 1, and only reaching 0 restores the
    // setting.
    EXPECT_FALSE(own_pages());
  }
  EXPECT_EQ(own_pages(), before);
}

TEST_F(PreviewTest, AlphaIsDroppedNotBlended) {
  // Every pixel is (200, 40, 90); the left half is fully transparent.
  std::vector<uint8_t> px(1200 * 600 * 4);
  for (size_t i = 0; i < 1200 * 600; ++i) {
    size_t x = i % 1200;
    px[i * 4 + 0] = 200;
    px[i * 4 + 1] = 40;
    px[i * 4 + 2] = 90;
    px[i * 4 + 3] = x < 600 ? 0 : 255;
  }
  DecodedImage img{1200, 600, 4, SampleFormat::U8, px};
  ASSERT_TRUE(write_photo_preview(img, dir_ / "p.jpg").ok());
  auto back = decode_photo(dir_ / "p.jpg");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, 1024u);
  EXPECT_EQ(back->height, 512u);
  // Row 256, column 100 of the preview. The transparent half covers columns 0 to 511 here, so this
  // pixel comes from fully transparent source pixels; blending with a background would have moved
  // it away from (200, 40, 90).
  const uint8_t* left = back->data.data() + (256 * 1024 + 100) * 3;
  EXPECT_NEAR(left[0], 200, 4);
  EXPECT_NEAR(left[1], 40, 4);
  EXPECT_NEAR(left[2], 90, 4);
}

TEST_F(PreviewTest, DeepSamplesAreScaledToEightBits) {
  std::vector<uint8_t> px(4 * 4 * 2);
  for (size_t i = 0; i < 16; ++i) {
    uint16_t v = i < 8 ? 65535 : 32896;  // white, then 128 * 257
    // Copies the value in native byte order, as DecodedImage requires for U16.
    std::memcpy(px.data() + i * 2, &v, 2);
  }
  DecodedImage grey16{4, 4, 1, SampleFormat::U16, px};
  ASSERT_TRUE(write_photo_preview(grey16, dir_ / "g.jpg").ok());
  auto back = decode_photo(dir_ / "g.jpg");
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->bands, 3u);
  EXPECT_NEAR(back->data[0], 255, 3);
  // Pixel 12 is the start of the last row, in the darker half: 32896 / 257 = 128. At 4 x 4 the
  // image is not resized, so only the JPEG encoding accounts for the tolerance.
  EXPECT_NEAR(back->data[(3 * 4) * 3], 128, 3);
}

TEST_F(PreviewTest, WriteRgbJpegHonoursQualityAndReportsFailures) {
  auto src = pattern_image(400, 300, 3);
  save_image(src.get(), dir_ / "src.png");
  auto decoded = decode_photo(dir_ / "src.png");
  ASSERT_TRUE(decoded.ok());
  RgbImage rgb = to_rgb_image(*decoded);

  ::umask(022);
  ASSERT_TRUE(write_rgb_jpeg(rgb, dir_ / "q95.jpg", 95).ok());
  ASSERT_TRUE(write_rgb_jpeg(rgb, dir_ / "q20.jpg", 20).ok());
  EXPECT_GT(fs::file_size(dir_ / "q95.jpg"), fs::file_size(dir_ / "q20.jpg"));
  // The file is newly created, so its mode is 0666 less the umask 022, which is 0644.
  EXPECT_EQ(fs::status(dir_ / "q95.jpg").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  auto back = decode_photo(dir_ / "q95.jpg");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, 400u);
  EXPECT_LT(mean_difference(*back, DecodedImage{400, 300, 3, SampleFormat::U8, rgb.pixels}), 3.0);

  // Encoding succeeds here; it is opening the file that fails, and the message ends with the
  // system's text for that error.
  auto missing = write_rgb_jpeg(rgb, dir_ / "no-such-folder" / "x.jpg", 90);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not save JPEG: No such file or directory");

  // A short buffer is refused before the file is touched.
  const std::string before = read_file(dir_ / "q95.jpg");
  // 400 x 300 RGB needs 360000 bytes, and only 100 are given.
  RgbImage short_image{400, 300, std::vector<uint8_t>(100)};
  auto refused = write_rgb_jpeg(short_image, dir_ / "q95.jpg", 90);
  ASSERT_FALSE(refused.ok());
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // detail open.
  EXPECT_EQ(refused.error().rfind("Could not save JPEG: ", 0), 0u);
  EXPECT_EQ(read_file(dir_ / "q95.jpg"), before);
}

}  // namespace
}  // namespace kavro::imaging
