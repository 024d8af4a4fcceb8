// Damaged and hostile photo files: each gets its message, nothing crashes, and
// a good preview already in place is never replaced by a partial one.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "imaging/decode.h"
#include "imaging/preview.h"
#include "support/images.h"
#include "support/temp_dir.h"

namespace kavro::imaging {
namespace {

using namespace kavro::testing;
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) { return kavro::testing::read_file(p); }

class BadInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_vips_for_tests();
    dir_ = new TempDir();
    const TempDir& d = *dir_;
    ASSERT_TRUE(fs::exists(sample_photo(2))) << "run scripts/fetch-assets";

    std::string jpeg = read_all(sample_photo(2));
    write_file(d / "truncated.jpg", jpeg.substr(0, jpeg.size() * 2 / 5));

    auto img = pattern_image(300, 200, 3);
    save_image(img.get(), d / "good.png");
    std::string png = read_all(d / "good.png");
    size_t idat = png.find("IDAT");
    png[idat + 4 + 40] = char(png[idat + 4 + 40] ^ 0x5A);  // data no longer matches its CRC
    write_file(d / "broken-chunk.png", png);
    png = read_all(d / "good.png");
    uint32_t idat_len = uint32_t(uint8_t(png[idat - 4])) << 24 | uint32_t(uint8_t(png[idat - 3])) << 16 |
                        uint32_t(uint8_t(png[idat - 2])) << 8 | uint32_t(uint8_t(png[idat - 1]));
    png[idat + 4 + idat_len] = char(png[idat + 4 + idat_len] ^ 0xFF);  // only the CRC is wrong
    write_file(d / "broken-crc.png", png);

    write_file(d / "empty.jpg", "");
    write_file(d / "empty.heic", "");

    heif_enc(sample_photo(2), d / "real.heic");
    fs::copy_file(d / "real.heic", d / "heic-named.jpg");
    std::string heic = read_all(d / "real.heic");
    write_file(d / "truncated.heic", heic.substr(0, heic.size() / 2));

    write_file(d / "text.heic", "This is a shopping list, not a photo.\n");

    // A real HEIC whose image boxes claim 20000 x 20000 pixels: 1.6 GB as RGBA.
    std::string claims = heic;
    for (size_t at = claims.find("ispe"); at != std::string::npos; at = claims.find("ispe", at + 4)) {
      ASSERT_LE(at + 16, claims.size());
      for (size_t field : {at + 8, at + 12}) {
        const uint32_t v = 20000;
        for (int i = 0; i < 4; ++i) claims[field + size_t(i)] = char((v >> (24 - 8 * i)) & 0xFF);
      }
    }
    write_file(d / "huge.heic", claims);

    // Files too large to hold in memory whole, on the two roads that read the
    // whole file (sparse: they take no room).
    write_file(d / "big.heic", heic.substr(0, 64));
    fs::resize_file(d / "big.heic", 600ULL << 20);
    write_file(d / "big.bmp", "BM");
    fs::resize_file(d / "big.bmp", 600ULL << 20);

    // 20000 x 20000 RGB needs 1.2 GB decoded; the file itself is small.
    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, 20000, 20000, "bands", 3, nullptr), 0);
    VImage huge(black);
    save_image(huge.get(), d / "huge.jpg", "[Q=50]");
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;
};
TempDir* BadInputTest::dir_ = nullptr;

TEST_F(BadInputTest, EachGetsItsMessageAndLeavesTheOldPreviewAlone) {
  const struct {
    const char* file;
    std::string message_prefix;
  } cases[] = {
      {"truncated.jpg", "Could not decode image: "},
      {"broken-chunk.png", "Could not decode image: "},
      {"broken-crc.png", "Could not decode image: "},
      {"empty.jpg", "Could not decode image: "},
      {"heic-named.jpg", "Could not decode image: "},
      {"text.heic", "Could not decode HEIC image: not a HEIF/HEIC file: "},
      {"empty.heic", "Could not decode HEIC image: "},
      {"truncated.heic", "Could not decode HEIC image: "},
      {"huge.jpg", "Could not decode image: Memory limit exceeded: 20000 x 20000 pixels need more than 512 MiB"},
      {"huge.heic",
       "Could not decode HEIC image: Memory limit exceeded: 20000 x 20000 pixels need more than 512 MiB"},
      {"big.heic", "Could not decode HEIC image: failed to read file: the file is larger than 512 MiB"},
      {"big.bmp", "Could not decode image: Memory limit exceeded: the file is larger than 512 MiB"},
  };
  const TempDir& d = *dir_;
  auto good = pattern_image(64, 64, 3);
  save_image(good.get(), d / "old-preview.jpg");
  const std::string old_preview = read_all(d / "old-preview.jpg");

  for (const auto& c : cases) {
    auto decoded = decode_photo(d / c.file);
    ASSERT_FALSE(decoded.ok()) << c.file;
    EXPECT_EQ(decoded.error().rfind(c.message_prefix, 0), 0u) << c.file << ": " << decoded.error();
    EXPECT_GT(decoded.error().size(), c.message_prefix.size() - 1) << c.file;

    fs::path dest = d / "preview.jpg";
    fs::copy_file(d / "old-preview.jpg", dest, fs::copy_options::overwrite_existing);
    auto written = write_photo_preview_from_file(d / c.file, dest);
    ASSERT_FALSE(written.ok()) << c.file;
    EXPECT_EQ(written.error(), decoded.error()) << c.file;
    EXPECT_EQ(read_all(dest), old_preview) << c.file;
  }
}

TEST_F(BadInputTest, TruncatedHeicNamesTheHeifProblem) {
  auto decoded = decode_photo(dir_->path() / "truncated.heic");
  ASSERT_FALSE(decoded.ok());
  const std::string details[] = {"failed to read file: ", "not a HEIF/HEIC file: ",
                                 "truncated or corrupt file while reading ", "required box missing: ",
                                 "unsupported codec: ", "unsupported HEIF feature: ",
                                 "invalid HEIF structure: ", "HEVC decode failed: "};
  bool known = false;
  for (const auto& d : details)
    known = known || decoded.error().rfind("Could not decode HEIC image: " + d, 0) == 0;
  EXPECT_TRUE(known) << decoded.error();
}


// libvips keeps one error buffer for the whole process, and a pipeline that
// decodes on several threads could lose a decoder's error. Copies of one
// damaged file, decoded at the same moment on many threads and on both roads,
// must all fail, each with the reason its own decode gives when it runs alone.
TEST_F(BadInputTest, CopiesOfADamagedFileFailAlikeWithTheirOwnReasonOnEveryThread) {
  const TempDir& d = *dir_;
  const std::string jpeg = read_all(sample_photo(2));
  const std::string png = read_all(d / "broken-chunk.png");
  const struct {
    std::string stem, ext, bytes, reader;  // `reader`: the decoder that names the problem
  } kinds[] = {
      // Cut near the end, where a lost error looks like a good photo.
      {"cut95", ".jpg", jpeg.substr(0, jpeg.size() * 95 / 100), "VipsJpeg"},
      {"cut99", ".jpg", jpeg.substr(0, jpeg.size() * 99 / 100), "VipsJpeg"},
      {"cut40", ".jpg", jpeg.substr(0, jpeg.size() * 40 / 100), "VipsJpeg"},
      {"chunk", ".png", png, "vipspng"},
  };
  constexpr int kCopies = 6;
  struct Job {
    fs::path file;
    size_t kind;
    bool preview_road;
    std::string outcome;
  };
  std::vector<Job> jobs;
  std::vector<std::string> alone;
  for (size_t k = 0; k < std::size(kinds); ++k) {
    const auto& kind = kinds[k];
    fs::path first = d / ("copies-" + kind.stem + "-0" + kind.ext);
    write_file(first, kind.bytes);
    auto decoded = decode_photo(first);
    ASSERT_FALSE(decoded.ok()) << kind.stem;
    EXPECT_NE(decoded.error().find(kind.reader), std::string::npos) << decoded.error();
    alone.push_back(decoded.error());
    for (int i = 0; i < kCopies; ++i) {
      fs::path copy = d / ("copies-" + kind.stem + "-" + std::to_string(i) + kind.ext);
      if (i > 0) write_file(copy, kind.bytes);
      jobs.push_back({copy, k, i % 2 == 1, {}});
    }
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (size_t i; (i = next++) < jobs.size();) {
        Job& job = jobs[i];
        if (job.preview_road) {
          Status r = write_photo_preview_from_file(job.file, d / ("copies-out-" + std::to_string(t) + ".jpg"));
          job.outcome = r.ok() ? "decoded" : r.error();
        } else {
          auto r = decode_photo(job.file);
          job.outcome = r.ok() ? "decoded" : r.error();
        }
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& job : jobs)
    EXPECT_EQ(job.outcome, alone[job.kind]) << job.file.filename() << (job.preview_road ? " (preview road)" : "");
}

}  // namespace
}  // namespace kavro::imaging
