/*
 * Pins down the names and URLs of derivative images as exact text, so that a change to the hash, a
 * naming rule or the version tag fails here. The tests run pure functions over literal inputs: no
 * image is read or written, and the paths need not exist. File names come first, then the rules
 * that judge them, then the URLs that depend on those rules, without and with a cache key.
 */
#include "imaging/derivatives.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::imaging {
namespace {

// Expected names from an independent SipHash-1-3 (zero keys, text + 0xFF).
TEST(PreviewName, IsSixteenHexDigitsOfThePathHash) {
  // The hashes are literals, not results of text_hash, so that a changed hash function cannot pass
  // unnoticed: preview_path would then point away from previews already on disk.
  const std::pair<std::string, std::string> cases[] = {
      {"/photos/a.jpg", "eef771b2a861afb5.jpg"},
      {"/Users/anna/Pictures/IMG_0001.HEIC", "adb680b7892549be.jpg"},
      {"/home/anna/Bilder/\xC3\x9Crlaub/bild 1.jpg", "febe01e9bf98bf61.jpg"},
      {"/media/anna/CARD/DCIM/100/DSC00042.JPG", "fd8b3d340180b668.jpg"},
      {"/photos/378.jpg", "000b3a8f4d0f8003.jpg"},  // leading zeros kept
      // A byte that is not UTF-8 is hashed as it stands in the path text, so
      // that two such names keep two previews.
      {"/x/\xFFname.jpg", "a8d9004942e95f8b.jpg"},
      {"/x/\xFEname.jpg", "b8f4a1951140a5aa.jpg"},
  };
  for (const auto& [photo, name] : cases) {
    EXPECT_EQ(preview_file_name(photo), name) << photo;
    // 16 digits and the 4 characters of ".jpg" make the 20 that valid_derivative_name demands of a
    // photo.
    EXPECT_EQ(preview_file_name(photo).size(), 20u);
  }
  EXPECT_EQ(preview_path("/data/thumbnails", "/photos/a.jpg"),
            std::filesystem::path("/data/thumbnails/eef771b2a861afb5.jpg"));
}

// Many cases sit on the edge of a rule: 15 and 17 digits around the photo's 16, 24 and 25 digits
// around the limit of a custom piece. "7-8-9.jpg" is split at its first dash, which leaves "8-9"
// as the second piece, and that is not all digits. "jpg" is shorter than the extension and must be
// refused before the stem is cut off.
TEST(DerivativeName, FollowsEachKindsRule) {
  const std::string long_face = std::string(80, '1') + ".jpg";   // 84 in all
  // 81 digits and the extension make 85 characters, one past the limit.
  const std::string too_long_face = std::string(81, '1') + ".jpg";
  const struct {
    const char* kind;
    std::string name;
    bool valid;
  } cases[] = {
      {"photo", "0123456789abcdef.jpg", true},
      {"photo", "0123456789ABCDEF.jpg", true},
      {"photo", "0123456789abcdef.JPG", false},
      {"photo", "0123456789abcdef.jpeg", false},
      {"photo", "0123456789abcdeg.jpg", false},
      {"photo", "0123456789abcde.jpg", false},
      {"photo", "0123456789abcdef0.jpg", false},
      {"photo", "0123456789abcdef.tmp.jpg", false},
      {"photo", "x/0123456789abcdef.jpg", false},
      {"face", "12-345-0.jpg", true},
      {"face", "1.jpg", true},
      {"face", "-1.jpg", false},
      {"face", "1a.jpg", false},
      {"face", long_face, true},
      {"face", too_long_face, false},
      {"face", "../1.jpg", false},
      {"custom", "7-890.jpg", true},
      {"custom", "7.jpg", false},
      {"custom", "7-8-9.jpg", false},
      {"custom", "-8.jpg", false},
      {"custom", "8-.jpg", false},
      {"custom", std::string(24, '1') + "-2.jpg", true},
      {"custom", std::string(25, '1') + "-2.jpg", false},
      {"thumbnails", "0123456789abcdef.jpg", false},
      {"photo", ".jpg", false},
      {"photo", "jpg", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(valid_derivative_name(c.kind, c.name), c.valid) << c.kind << "/" << c.name;
}

// The file name must follow the rule of the kind its folder gives: the same 16 hexadecimal digits
// pass under "thumbnails" and fail under "faces" because of their letters. Paths with a double or
// trailing slash are split by std::filesystem::path, the others by searching for the last two
// slashes, and both ways must find the same folder.
TEST(DerivativeUrl, NamesKindFileAndVersion) {
  const std::string tag = "?v=preview-1024-lanczos-jpeg85-v2";
  const struct {
    std::optional<std::string> path;
    std::optional<std::string> url;
  } cases[] = {
      {"/data/thumbnails/0123456789abcdef.jpg",
       "kavro-cache://localhost/photo/0123456789abcdef.jpg" + tag},
      {"/data/faces/12-345-0.jpg", "kavro-cache://localhost/face/12-345-0.jpg" + tag},
      {"/data/custom/7-890.jpg", "kavro-cache://localhost/custom/7-890.jpg" + tag},
      {"thumbnails/0123456789abcdef.jpg",
       "kavro-cache://localhost/photo/0123456789abcdef.jpg" + tag},
      {"/data/Thumbnails/0123456789abcdef.jpg", std::nullopt},
      {"/data/thumbs/0123456789abcdef.jpg", std::nullopt},
      {"/data/thumbnails/0123456789abcdef.png", std::nullopt},
      {"/data/faces/0123456789abcdef.jpg", std::nullopt},  // not a face name
      {"/data/thumbnails/", std::nullopt},
      {"0123456789abcdef.jpg", std::nullopt},
      // Paths as the file system library takes them apart.
      {"/thumbnails/0123456789abcdef.jpg", "kavro-cache://localhost/photo/0123456789abcdef.jpg" + tag},
      {"/data/thumbnails//0123456789abcdef.jpg", "kavro-cache://localhost/photo/0123456789abcdef.jpg" + tag},
      {"//thumbnails/0123456789abcdef.jpg", "kavro-cache://localhost/photo/0123456789abcdef.jpg" + tag},
      {"/data//faces/12-345-0.jpg", "kavro-cache://localhost/face/12-345-0.jpg" + tag},
      {"/data/thumbnails/./0123456789abcdef.jpg", std::nullopt},
      {"/data/thumbnails/../0123456789abcdef.jpg", std::nullopt},
      {"/data/thumbnails/0123456789abcdef.jpg/", std::nullopt},
      {"/data/thumbnails/0123456789abcdef.jpg//", std::nullopt},
      {"/0123456789abcdef.jpg", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derivative_url_at(c.path, std::nullopt), c.url) << c.path.value_or("<none>");
    // The photo function passes its arguments straight on, so face and custom paths get their URLs
    // through it too.
    EXPECT_EQ(photo_thumbnail_url(c.path, std::nullopt), c.url);
  }
}

TEST(DerivativeUrl, CacheKeyAddsItsHashWithoutLeadingZeros) {
  const std::string base = "kavro-cache://localhost/photo/0123456789abcdef.jpg?v=preview-1024-lanczos-jpeg85-v2";
  const std::string path = "/data/thumbnails/0123456789abcdef.jpg";
  EXPECT_EQ(photo_thumbnail_url(path, "key"), base + ".d2be9c699e6469d0");
  EXPECT_EQ(photo_thumbnail_url(path, ""), base + ".30406ea523c53def");
  // This hash prints as 14 digits, since the key's format has no padding; a preview's file name
  // would carry two zeros in front.
  EXPECT_EQ(photo_thumbnail_url(path, "255"), base + ".1f6805d9ec84c7");
  // The folder is judged before the key is looked at, so a key cannot bring a URL to a refused
  // path.
  EXPECT_EQ(photo_thumbnail_url("/data/Thumbnails/0123456789abcdef.jpg", "key"), std::nullopt);
}

}  // namespace
}  // namespace kavro::imaging
