/*
 * Checks photo decoding from file to pixels: most tests save a generated image into a temporary
 * folder, decode it by path and compare size, layout, pixels or error text with known values.
 * Where pixels must match exactly, the expected bytes come from libvips reading the same saved
 * file, so JPEG loss affects both sides equally. The error tests also run the preview writer,
 * which must fail with the same words. The last test builds its images by hand and runs outside
 * the fixture.
 */
#include "imaging/decode.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <fstream>

#include "imaging/preview.h"
#include "imaging/reader.h"
#include "imaging/vips_support.h"
#include "support/images.h"
#include "support/pipes.h"
#include "support/temp_dir.h"

namespace kavro::imaging {
namespace {

using namespace kavro::testing;
namespace fs = std::filesystem;

// The RGB of one pixel of a decoded 8-bit image.
std::array<int, 3> rgb_at(const DecodedImage& img, uint32_t x, uint32_t y) {
  // Rows are packed without padding, so pixel (x, y) starts at (y * width + x) * bands. Widening y
  // first keeps the product out of 32-bit arithmetic. The image needs 8-bit samples and at least
  // three bands; with fewer, the reads below would run into the next pixel.
  const uint8_t* p = img.data.data() + (size_t(y) * img.width + x) * img.bands;
  return {p[0], p[1], p[2]};
}

// The margins leave room for JPEG loss, while white or grey still fails because green and blue
// must stay low.
bool is_red(const std::array<int, 3>& c) { return c[0] > 200 && c[1] < 60 && c[2] < 60; }

// The quadrant (of a decoded image) in which the red block landed.
std::string red_corner(const DecodedImage& img) {
  // Samples one point per quadrant, an eighth of the side in from the edges, away from blurred
  // block borders. At 160x96 the columns are 20 and 139 and the rows 12 and 83.
  uint32_t l = img.width / 8, r = img.width - 1 - img.width / 8;
  uint32_t t = img.height / 8, b = img.height - 1 - img.height / 8;
  // Each match is appended with a trailing space, so a comparison with one expected corner also
  // fails when red shows up in a second quadrant or in none.
  std::string found;
  if (is_red(rgb_at(img, l, t))) found += "top-left ";
  if (is_red(rgb_at(img, r, t))) found += "top-right ";
  if (is_red(rgb_at(img, l, b))) found += "bottom-left ";
  if (is_red(rgb_at(img, r, b))) found += "bottom-right ";
  return found;
}

// GoogleTest builds a new fixture object for each test, so each test has its own folder and file
// names such as deep.png can recur between tests.
class DecodePhotoTest : public ::testing::Test {
 protected:
  // Runs before each test body, because the bodies call libvips directly to make their images
  // before anything is decoded.
  void SetUp() override { start_vips_for_tests(); }
  TempDir dir_;
};

TEST_F(DecodePhotoTest, ReadsEveryFormatOfTheGeneralReaderInItsOwnLayout) {
  // The first four fields say how the source is made and saved, the last two what the decoder must
  // report. Bands and sample depth are expected unchanged: grey stays one band and 16-bit stays
  // 16-bit.
  const struct {
    const char* file;
    const char* options;
    int bands;
    VipsBandFormat fmt;
    uint32_t want_bands;
    SampleFormat want_format;
  } cases[] = {
      {"rgb.jpg", "[Q=95]", 3, VIPS_FORMAT_UCHAR, 3, SampleFormat::U8},
      {"grey.jpg", "[Q=95]", 1, VIPS_FORMAT_UCHAR, 1, SampleFormat::U8},
      {"rgba.png", "", 4, VIPS_FORMAT_UCHAR, 4, SampleFormat::U8},
      {"grey-alpha.png", "", 2, VIPS_FORMAT_UCHAR, 2, SampleFormat::U8},
      {"deep.png", "", 3, VIPS_FORMAT_USHORT, 3, SampleFormat::U16},
      {"deep-grey.png", "", 1, VIPS_FORMAT_USHORT, 1, SampleFormat::U16},
      {"photo.webp", "[lossless]", 3, VIPS_FORMAT_UCHAR, 3, SampleFormat::U8},
      {"photo.tif", "", 3, VIPS_FORMAT_UCHAR, 3, SampleFormat::U8},
      {"deep.tif", "", 3, VIPS_FORMAT_USHORT, 3, SampleFormat::U16},
      {"photo.bmp", "", 3, VIPS_FORMAT_UCHAR, 3, SampleFormat::U8},
  };
  for (const auto& c : cases) {
    auto src = pattern_image(120, 80, c.bands, c.fmt);
    fs::path path = dir_ / c.file;
    // BMP is written through the ImageMagick saver with the format named explicitly; the other
    // formats go through the shared save helper.
    if (std::string(c.file).ends_with(".bmp")) {
      ASSERT_EQ(vips_magicksave(src.get(), path.c_str(), "format", "BMP", nullptr), 0);
    } else {
      save_image(src.get(), path, c.options);
    }
    auto decoded = decode_photo(path);
    ASSERT_TRUE(decoded.ok()) << c.file << ": " << decoded.error();
    EXPECT_EQ(decoded->width, 120u) << c.file;
    EXPECT_EQ(decoded->height, 80u) << c.file;
    EXPECT_EQ(decoded->bands, c.want_bands) << c.file;
    EXPECT_EQ(decoded->format, c.want_format) << c.file;
    // The band 0 ramp runs left to right.
    RgbImage rgb = to_rgb_image(*decoded);
    // Reads the red sample in row 40 at column 2, then at column 117, close to the two ends of a
    // 120-pixel row. Deep images can share these limits because to_rgb_image has already scaled
    // them to 8 bits.
    EXPECT_LT(rgb.pixels[(40 * 120 + 2) * 3], 20) << c.file;
    EXPECT_GT(rgb.pixels[(40 * 120 + 117) * 3], 235) << c.file;
  }
}

TEST_F(DecodePhotoTest, ReadsCmykJpegAsRgb) {
  auto src = pattern_image(120, 80, 3);
  VipsImage* cmyk = nullptr;
  ASSERT_EQ(vips_colourspace(src.get(), &cmyk, VIPS_INTERPRETATION_CMYK, nullptr), 0);
  // Takes over the reference vips_colourspace handed out, so the image is released even if a later
  // assertion leaves the test early.
  VImage held(cmyk);
  save_image(held.get(), dir_ / "print.jpg");
  auto decoded = decode_photo(dir_ / "print.jpg");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->bands, 3u);
  EXPECT_EQ(decoded->format, SampleFormat::U8);
  EXPECT_TRUE(write_photo_preview_from_file(dir_ / "print.jpg", dir_ / "print-preview.jpg").ok());
}

TEST_F(DecodePhotoTest, ManyThreadsDecodeAtOnceWithTheSameResults) {
  // Decoded one after another before any thread starts, these are the reference results. The
  // threads only read them, so the vector needs no lock.
  std::vector<DecodedImage> alone;
  for (int n = 1; n <= 6; ++n) {
    auto d = decode_photo(sample_photo(n));
    ASSERT_TRUE(d.ok()) << d.error();
    alone.push_back(std::move(d).value());
  }
  std::vector<std::thread> threads;
  // The threads count failures here instead of asserting, and the total is checked once after they
  // finish.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        // Thread t takes photo t, then the next one, wrapping round: thread 5 decodes index 5 and
        // then 0. Each photo is thus decoded twice, by two different threads.
        int n = (t + round) % 6;
        auto d = decode_photo(sample_photo(n + 1));
        // The ok() test comes first, so a failed decode counts as a mismatch without its missing
        // pixels being touched.
        if (!d.ok() || d->data != alone[size_t(n)].data) ++mismatches;
        // Mixes failing decodes in with the successful ones, so error handling runs while other
        // threads are in the middle of a photo.
        auto bad = decode_photo(dir_ / "missing.jpg");
        if (bad.ok()) ++mismatches;
      }
    });
  // Joining comes before the count is read, and before the locals the threads captured by
  // reference go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(DecodePhotoTest, ReadsGifAsItsFirstFrame) {
  auto src = pattern_image(64, 48, 3);
  fs::path path = dir_ / "anim.gif";
  save_image(src.get(), path);
  auto decoded = decode_photo(path);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->height, 48u);
}

// Where the red top-left block of the stored image lands once each EXIF
// orientation is applied, and whether the sides swap.
struct OrientationCase {
  int orientation;
  const char* corner;
  bool swaps;
};
// Orientation 6, for example, is a quarter turn clockwise: the top-left block moves to the top
// right and 160x96 becomes 96x160. The corner strings keep the trailing space that red_corner
// produces.
const OrientationCase kOrientations[] = {
    {1, "top-left ", false},    {2, "top-right ", false},  {3, "bottom-right ", false},
    {4, "bottom-left ", false}, {5, "top-left ", true},    {6, "top-right ", true},
    {7, "bottom-right ", true}, {8, "bottom-left ", true},
};

TEST_F(DecodePhotoTest, AppliesEveryExifOrientation) {
  // The sides differ, so a missing or needless swap of width and height shows up in the size
  // checks.
  auto src = corner_image(160, 96);
  for (const auto& c : kOrientations) {
    for (const char* ext : {".jpg", ".png", ".webp", ".tif"}) {
      fs::path path = dir_ / ("o" + std::to_string(c.orientation) + ext);
      save_image(src.get(), path, std::string(ext) == ".jpg" ? "[Q=95]" : "", c.orientation);
      auto decoded = decode_photo(path);
      ASSERT_TRUE(decoded.ok()) << decoded.error();
      EXPECT_EQ(decoded->width, c.swaps ? 96u : 160u) << path;
      EXPECT_EQ(decoded->height, c.swaps ? 160u : 96u) << path;
      EXPECT_EQ(red_corner(*decoded), c.corner) << path;
    }
  }
}

// A turned photo is turned strip by strip as it is decoded, not decoded whole
// and turned after: the pixels must be exactly those libvips' own turn of the
// whole image gives, for every orientation and every layout of pixels.
TEST_F(DecodePhotoTest, TurnsEveryLayoutAsLibvipsTurnsTheWholeImage) {
  const struct {
    const char* file;
    int bands;
    VipsBandFormat fmt;
  } layouts[] = {
      {"rgb.jpg", 3, VIPS_FORMAT_UCHAR},     {"grey.jpg", 1, VIPS_FORMAT_UCHAR},
      {"rgba.png", 4, VIPS_FORMAT_UCHAR},    {"grey-alpha.png", 2, VIPS_FORMAT_UCHAR},
      {"rgb16.png", 3, VIPS_FORMAT_USHORT},  {"float.tif", 3, VIPS_FORMAT_FLOAT},
  };
  // Every sample its own (a pattern that depends on one axis alone would
  // hide a flip along the other); taller than a strip and not a multiple of
  // one, wider than tall.
  auto noise = [](int w, int h, int bands, VipsBandFormat fmt) {
    const size_t size = vips_format_sizeof(fmt), samples = size_t(w) * h * bands;
    std::vector<uint8_t> buf(samples * size);
    // A fixed seed gives the same samples on each run, so a failure can be reproduced.
    uint32_t state = 12345;
    for (size_t i = 0; i < samples; ++i) {
      // Unsigned arithmetic wraps at 32 bits, which the generator relies on. Samples are taken
      // from the high bits, since the lowest bits of such a sequence repeat after very few steps.
      // For floats, the top 24 bits divided by 2^24 give exact values from 0 up to, but not
      // including, 1.
      state = state * 1664525u + 1013904223u;
      uint8_t* p = buf.data() + i * size;
      if (fmt == VIPS_FORMAT_UCHAR) *p = uint8_t(state >> 24);
      else if (fmt == VIPS_FORMAT_USHORT) { uint16_t v = uint16_t(state >> 16); std::memcpy(p, &v, 2); }
      else { float v = float(state >> 8) / float(1 << 24); std::memcpy(p, &v, 4); }
    }
    // libvips copies the pixels here, so the local buffer may go away when the lambda returns.
    VImage raw(vips_image_new_from_memory_copy(buf.data(), buf.size(), w, h, bands, fmt));
    VipsImage* tagged = nullptr;
    // Memory alone does not say what the bands mean. One or two bands are tagged as grey, three or
    // more as RGB, each with its 16-bit variant for USHORT samples.
    const VipsInterpretation interp =
        bands <= 2 ? (fmt == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                   : (fmt == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    vips_copy(raw.get(), &tagged, "interpretation", interp, nullptr);
    return VImage(tagged);
  };
  for (const auto& layout : layouts) {
    VImage src = noise(301, 157, layout.bands, layout.fmt);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      fs::path path = dir_ / ("turn" + std::to_string(orientation) + "-" + layout.file);
      save_image(src.get(), path, std::string(layout.file).ends_with(".jpg") ? "[Q=90]" : "", orientation);
      auto decoded = decode_photo(path);
      ASSERT_TRUE(decoded.ok()) << decoded.error();

      // The whole image in memory, then libvips' turn, then its bytes.
      VipsImage* loaded = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_RANDOM, nullptr);
      ASSERT_NE(loaded, nullptr) << vips_error_buffer();
      VImage whole(loaded);
      // The reference is normalised first and turned second. It starts from the saved file and not
      // from the noise, because a JPEG no longer holds the noise exactly.
      auto normal = detail::normalise(whole.get());
      ASSERT_TRUE(normal.ok()) << normal.error();
      // The orientation comes from the loop and not from the file, so the reference stays right
      // even if reading the tag goes wrong.
      auto turned = detail::orient(normal->get(), orientation);
      ASSERT_TRUE(turned.ok()) << turned.error();
      size_t size = 0;
      void* bytes = vips_image_write_to_memory(turned->get(), &size);
      ASSERT_NE(bytes, nullptr) << vips_error_buffer();
      // The buffer belongs to the caller and comes from GLib's allocator, so it is copied out and
      // then released with g_free.
      std::vector<uint8_t> want(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + size);
      g_free(bytes);

      // Size is checked apart from the bytes: 301x157 and 157x301 hold equally many samples, so
      // the buffer length cannot reveal swapped sides.
      EXPECT_EQ(decoded->width, uint32_t(turned->get()->Xsize)) << path;
      EXPECT_EQ(decoded->height, uint32_t(turned->get()->Ysize)) << path;
      // Comparing inside EXPECT_TRUE keeps a failure from printing two buffers of over a hundred
      // thousand bytes.
      EXPECT_TRUE(decoded->data == want) << path;
    }
  }
}

TEST_F(DecodePhotoTest, RotatedCameraJpegComesBackUpright) {
  auto src = pattern_image(4000, 3000, 3);
  fs::path path = dir_ / "camera.jpg";
  save_image(src.get(), path, "[Q=80]", 6);
  auto decoded = decode_photo(path);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 3000u);
  EXPECT_EQ(decoded->height, 4000u);
}

TEST_F(DecodePhotoTest, ContentDecidesOverTheExtensionOnTheGeneralRoad) {
  auto rgba = pattern_image(50, 40, 4);
  auto grey = pattern_image(50, 40, 1);
  save_image(rgba.get(), dir_ / "a.png");
  save_image(grey.get(), dir_ / "b.jpg");
  // The copies keep their bytes and change only their name. The band count then tells which
  // content was read: 4 from the PNG, 1 from the grey JPEG.
  fs::copy_file(dir_ / "a.png", dir_ / "really-png.jpg");
  fs::copy_file(dir_ / "a.png", dir_ / "no-extension");
  fs::copy_file(dir_ / "b.jpg", dir_ / "really-jpeg.png");
  const std::pair<const char*, uint32_t> cases[] = {
      {"really-png.jpg", 4}, {"no-extension", 4}, {"really-jpeg.png", 1}};
  for (const auto& [name, bands] : cases) {
    auto decoded = decode_photo(dir_ / name);
    ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error();
    EXPECT_EQ(decoded->bands, bands) << name;
  }
  // With neither known first bytes nor a known extension, the error speaks of the format. The
  // names further down have a photo extension, and their error names the file instead, with its
  // letter case kept.
  write_file(dir_ / "notes.data", "plain text, no image at all");
  auto unknown = decode_photo(dir_ / "notes.data");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Could not decode image: The image format could not be determined");
  // Text named as a photo is said to be no photo, on the full decode and on
  // the preview road alike, not left to the image library's own words.
  for (const char* name : {"notes.png", "notes.jpg", "notes.JPEG", "notes.webp"}) {
    write_file(dir_ / name, "plain text, no image at all");
    const std::string expected = std::string("Could not decode image: ") + name + " is not a JPEG, PNG, or HEIF file";
    auto text = decode_photo(dir_ / name);
    ASSERT_FALSE(text.ok()) << name;
    EXPECT_EQ(text.error(), expected);
    auto preview = write_photo_preview_from_file(dir_ / name, dir_ / "preview.jpg");
    ASSERT_FALSE(preview.ok()) << name;
    EXPECT_EQ(preview.error(), expected);
  }
}

TEST_F(DecodePhotoTest, MissingFilesFoldersPipesAndDevicesCannotBeRead) {
  fs::create_directories(dir_ / "folder.jpg");
  // Opening a pipe for reading normally blocks until a writer appears, so the decoder has to turn
  // it away by its file type instead of waiting for data.
  make_pipe(dir_ / "pipe.jpg");
  make_pipe(dir_ / "pipe.HEIC");
  // The link has a photo's name but resolves to a character device, so the check has to look at
  // the target.
  fs::create_symlink("/dev/null", dir_ / "device.png");
  // The name alone picks the wording: a missing .HEIC gets the HEIC prefix although there is no
  // content to inspect.
  const std::pair<fs::path, std::string> cases[] = {
      {dir_ / "absent.jpg", "Could not read image: No such file or directory"},
      {dir_ / "folder.jpg", "Could not read image: Is a directory"},
      {dir_ / "absent.HEIC", "Could not decode HEIC image: failed to read file: No such file or directory"},
      {dir_ / "pipe.jpg", "Could not read image: Not a regular file"},
      {dir_ / "pipe.HEIC", "Could not decode HEIC image: failed to read file: Not a regular file"},
      {dir_ / "device.png", "Could not read image: Not a regular file"},
  };
  for (const auto& [path, message] : cases) {
    auto decoded = without_waiting_on(path, [&] { return decode_photo(path); });
    ASSERT_FALSE(decoded.ok()) << path;
    EXPECT_EQ(decoded.error(), message);
    // The scan's road refuses them alike.
    auto written = without_waiting_on(path, [&] { return write_photo_preview_from_file(path, dir_ / "out.jpg"); });
    ASSERT_FALSE(written.ok()) << path;
    EXPECT_EQ(written.error(), message);
  }
}

// The whole image, decoded by libvips on its own (its thread pool, its sink)
// and turned upright, as packed samples: what decode_photo must give.
std::vector<uint8_t> vips_reference(const fs::path& path) {
  VipsImage* loaded = vips_image_new_from_file(path.c_str(), nullptr);
  // ASSERT macros return without a value and cannot be used in a function that returns a vector,
  // hence EXPECT followed by an explicit empty result.
  EXPECT_NE(loaded, nullptr) << path;
  if (!loaded) return {};
  VipsImage* upright = nullptr;
  // Turns by the orientation stored in the file. The result holds its own reference to its source,
  // so the loaded image can be released straight away.
  EXPECT_EQ(vips_autorot(loaded, &upright, nullptr), 0);
  g_object_unref(loaded);
  size_t size = 0;
  // libvips works on demand, so the decoding and turning happen in this call. Nothing here
  // converts the layout, so this reference only suits photos that decode_photo returns in their
  // stored layout.
  void* bytes = vips_image_write_to_memory(upright, &size);
  std::vector<uint8_t> out(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + size);
  g_free(bytes);
  g_object_unref(upright);
  return out;
}

TEST_F(DecodePhotoTest, StripByStripDecodingGivesLibvipsOwnPixels) {
  // Heights that end in a partial strip, a turned camera photo, alpha and deep samples.
  const struct {
    const char* file;
    int w, h, bands;
    VipsBandFormat fmt;
    int orientation;
  } cases[] = {
      {"wide.jpg", 1201, 331, 3, VIPS_FORMAT_UCHAR, 1},
      {"turned.jpg", 900, 641, 3, VIPS_FORMAT_UCHAR, 6},
      {"mirrored.png", 130, 257, 4, VIPS_FORMAT_UCHAR, 5},
      {"deep.png", 97, 129, 3, VIPS_FORMAT_USHORT, 1},
      {"one-row.png", 300, 1, 1, VIPS_FORMAT_UCHAR, 1},
  };
  for (const auto& c : cases) {
    auto src = pattern_image(c.w, c.h, c.bands, c.fmt);
    fs::path path = dir_ / c.file;
    save_image(src.get(), path, std::string(c.file).ends_with(".jpg") ? "[Q=90]" : "", c.orientation);
    auto decoded = decode_photo(path);
    ASSERT_TRUE(decoded.ok()) << c.file << ": " << decoded.error();
    EXPECT_TRUE(decoded->data == vips_reference(path)) << c.file;
  }
}

TEST_F(DecodePhotoTest, RgbDecodingGivesThePixelsOfTheDecodedPhoto) {
  const struct {
    const char* file;
    int bands;
    VipsBandFormat fmt;
    int orientation;
  } cases[] = {
      {"rgb.jpg", 3, VIPS_FORMAT_UCHAR, 1},   {"turned.jpg", 3, VIPS_FORMAT_UCHAR, 8},
      {"grey.jpg", 1, VIPS_FORMAT_UCHAR, 1},  {"rgba.png", 4, VIPS_FORMAT_UCHAR, 1},
      {"grey-alpha.png", 2, VIPS_FORMAT_UCHAR, 1}, {"deep.png", 3, VIPS_FORMAT_USHORT, 1},
  };
  // Only 8-bit RGB and RGBA can hand over their buffer; the grey and 16-bit cases cover photos
  // whose samples have to be converted.
  for (const auto& c : cases) {
    auto src = pattern_image(161, 97, c.bands, c.fmt);
    fs::path path = dir_ / c.file;
    save_image(src.get(), path, std::string(c.file).ends_with(".jpg") ? "[Q=90]" : "", c.orientation);
    auto decoded = decode_photo(path);
    ASSERT_TRUE(decoded.ok()) << c.file << ": " << decoded.error();
    // Made by the copying overload, which leaves the decoded image intact. The moving overload at
    // the end of the loop may consume it, so that has to stay its last use.
    const RgbImage want = to_rgb_image(*decoded);
    auto rgb = decode_photo_rgb(path);
    ASSERT_TRUE(rgb.ok()) << c.file << ": " << rgb.error();
    EXPECT_EQ(rgb->width, want.width) << c.file;
    EXPECT_EQ(rgb->height, want.height) << c.file;
    EXPECT_TRUE(rgb->pixels == want.pixels) << c.file;
    // Taking the buffer over gives the same as copying it.
    EXPECT_TRUE(to_rgb_image(std::move(*decoded)).pixels == want.pixels) << c.file;
  }
  auto missing = decode_photo_rgb(dir_ / "gone.jpg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), decode_photo(dir_ / "gone.jpg").error());
}

TEST(ToRgbImage, DropsAlphaExpandsGreyAndScalesDeepSamples) {
  // Two pixels of grey and alpha. The first is fully transparent, yet its 10 comes out as 10, 10,
  // 10: alpha neither darkens nor hides it.
  DecodedImage grey_alpha{2, 1, 2, SampleFormat::U8, {10, 0, 200, 255}};
  EXPECT_EQ(to_rgb_image(grey_alpha).pixels, (std::vector<uint8_t>{10, 10, 10, 200, 200, 200}));

  DecodedImage rgba{1, 1, 4, SampleFormat::U8, {1, 2, 3, 0}};
  EXPECT_EQ(to_rgb_image(rgba).pixels, (std::vector<uint8_t>{1, 2, 3}));

  // Divided by 257, 65535 gives exactly 255 and 25700 exactly 100, while 128 gives about 0.498 and
  // rounds down to 0.
  const uint16_t deep_values[3] = {65535, 25700, 128};
  DecodedImage deep{1, 1, 3, SampleFormat::U16, std::vector<uint8_t>(6)};
  // Samples sit in the byte buffer in the machine's own byte order: three of two bytes each here,
  // three of four bytes in the float case.
  std::memcpy(deep.data.data(), deep_values, 6);
  EXPECT_EQ(to_rgb_image(deep).pixels, (std::vector<uint8_t>{255, 100, 0}));

  // 0.5 times 255 is 127.5 and rounds up to 128; a value below the range, such as -1, is clamped
  // to 0 and does not wrap.
  const float floats[3] = {1.0f, 0.5f, -1.0f};
  DecodedImage flt{1, 1, 3, SampleFormat::F32, std::vector<uint8_t>(12)};
  std::memcpy(flt.data.data(), floats, 12);
  EXPECT_EQ(to_rgb_image(flt).pixels, (std::vector<uint8_t>{255, 128, 0}));
}

}  // namespace
}  // namespace kavro::imaging
