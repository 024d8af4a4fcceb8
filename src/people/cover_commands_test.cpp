/*
 * Runs the three cover commands by name through the fixture's call() and checks what each leaves
 * behind: the returned record, the people row, the files in the custom folder and the catalog
 * revision. The images are patterns whose red and green encode position, so a cover's pixels tell
 * which square was cut from the original. Refusals and failed steps are checked against a state
 * noted beforehand. The later tests replace the application's Env with a FakeEnv, or hand one
 * straight to the sweep, to make single file operations fail.
 */
#include "people/cover_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "covers/store.h"
#include "covers/sweep.h"
#include "imaging/cache_response.h"
#include "imaging/decode.h"
#include "people/records.h"
#include "support/pipes.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"
#include "support/fake_env.h"
#include "support/images.h"

namespace kavro::people {
namespace {

namespace fs = std::filesystem;
using testing::add_face;
using testing::add_folder;
using testing::add_person;
using testing::add_photo;
using testing::FaceRow;
using testing::VImage;

// Compared in full with the returned error, so a change in the wording fails these tests.
constexpr char kPersonGone[] = "This person is no longer in the catalog";

// Saves `img` (any libvips image) at `path`.
void save(const VImage& img, const fs::path& path, const std::string& options = "", int orientation = 0) {
  testing::save_image(img.get(), path, options, orientation);
}

// vips_rot puts a new image in out, which the returned VImage wraps. The closing nullptr ends
// libvips's variable argument list.
VImage rotated(const VImage& img, VipsAngle angle) {
  VipsImage* out = nullptr;
  EXPECT_EQ(vips_rot(img.get(), &out, angle, nullptr), 0);
  return VImage(out);
}

// Gives each test a library folder known to the catalog, plus helpers that read the state a
// command leaves in the database and on disk. Rows are added straight to the catalog, so a test
// can describe faces without running any recognition.
class PersonCoversTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // fs::canonical needs an existing path, so it is applied to the temporary folder before "lib"
    // is appended and created. The photo paths stored later then hold no symbolic links.
    lib_ = fs::canonical(temp_.path()) / "lib";
    fs::create_directories(lib_);
    auto lock = state().lock_catalog();
    folder_ = add_folder(lock.db(), lib_.string());
  }

  // Returned as text, which is enough to show that nothing changed; tests that count steps convert
  // it with stoll.
  std::string revision() { return q("SELECT value FROM settings WHERE key='catalog_revision'"); }
  // Joins both cover columns into one string so that they are checked together: "automatic:-"
  // means the source is automatic and the path is null, "user:" is followed by the full path of
  // the file.
  std::string cover_of(int64_t p) {
    return q("SELECT representative_source||':'||COALESCE(user_cover_path,'-') FROM people WHERE id=" +
             std::to_string(p));
  }

  // A person with one visible face on a library photo at `photo` (the file
  // need not exist).
  int64_t person(const fs::path& photo = {}, recognition::Bounds box = {0.1f, 0.1f, 0.2f, 0.2f}) {
    // The photo row has to exist before the face that points at it, and the person before both,
    // because the default file name contains the person's id.
    return with_db([&](auto& db) {
      const int64_t p = add_person(db);
      const fs::path at = photo.empty() ? lib_ / ("none-" + std::to_string(p) + ".jpg") : photo;
      // One photo row per file; several people's faces may share it.
      auto known = db.prepare("SELECT id FROM photos WHERE path=?1");
      // The path is looked up first so that a second call with the same file reuses its photo row.
      // Two persons can then have faces on one photo, as the refusal tests need.
      known->bind(1, at.string());
      auto row = known->step();
      const int64_t ph = row.ok() && *row ? known->int64(0) : add_photo(db, folder_, at.string());
      // Each call overwrites last_face_, so a test that makes several persons must copy the id
      // before the next call.
      last_face_ = add_face(db, FaceRow{.photo = ph, .person = p, .box = box});
      return p;
    });
  }

  // Lists the real folder, not the Env's view of it, so injected failures cannot hide a file. A
  // folder that does not exist gives an empty list instead of an exception.
  std::vector<fs::path> custom_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(state().custom_dir, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    // Directory order is unspecified; sorting lets the result be compared with an expected vector.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The cover file behind a Person record's URL, checked to be a 512 x 512 JPEG.
  imaging::RgbImage cover_pixels(const core::Json& person) {
    // The file name lies between the last slash and the question mark: ".../custom/12-77.jpg?v=x"
    // gives "12-77.jpg". Without a question mark the length runs past the end and substr stops at
    // the end of the string.
    const std::string url = person["representativeThumbnail"];
    const std::string name = url.substr(url.rfind('/') + 1, url.find('?') - url.rfind('/') - 1);
    auto decoded = imaging::decode_photo(state().custom_dir / name);
    EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error());
    // EXPECT_TRUE does not stop the function, so a failed decode must leave here before the result
    // is dereferenced. The caller gets an empty image.
    if (!decoded.ok()) return {};
    EXPECT_EQ(decoded->width, 512u);
    EXPECT_EQ(decoded->height, 512u);
    return imaging::to_rgb_image(*decoded);
  }

  fs::path lib_;
  int64_t folder_ = 0;
  int64_t last_face_ = 0;
};

// Pixels are three bytes each in rows without padding: in a cover 512 wide, pixel (2, 2) starts at
// byte (2 * 512 + 2) * 3 = 3078. The pointer leads into img and is valid no longer than img is.
const uint8_t* at(const imaging::RgbImage& img, uint32_t x, uint32_t y) {
  return img.pixels.data() + (size_t(y) * img.width + x) * 3;
}

// The pattern image's red and green at a pixel of a w x h original.
std::pair<double, double> gradient(double x, double y, int w, int h) {
  // Dividing by the size less one makes the last column or row exactly 255. In an image 900 wide,
  // x = 150 gives a red of 150 / 899 * 255, about 42.5.
  return {x / (w - 1) * 255.0, y / (h - 1) * 255.0};
}

// The cover's corners show the given square of a w x h pattern image.
void expect_cut(const imaging::RgbImage& cover, int w, int h, double left, double top, double side) {
  // Stops before any pixel is read when cover_pixels returned an empty image, whose buffer the
  // probes would overrun.
  ASSERT_EQ(cover.width, 512u);
  // Each probe pairs a cover pixel with the place in the original it should show. The corner
  // probes sit two pixels inside the edge, and the middle one would reveal a cut with the right
  // corners but uneven scaling.
  const struct {
    uint32_t x, y;
    double ox, oy;
  } probes[] = {{2, 2, left, top}, {509, 509, left + side - 1, top + side - 1}, {256, 256, left + side / 2, top + side / 2}};
  for (const auto& p : probes) {
    // The tolerance of 5 levels covers JPEG loss, resampling and the two-pixel inset. On a 900
    // pixel wide original 5 levels are about 18 pixels, so a cut that is further off fails.
    auto [r, g] = gradient(p.ox, p.oy, w, h);
    EXPECT_NEAR(at(cover, p.x, p.y)[0], r, 5.0) << "at " << p.x << "," << p.y;
    EXPECT_NEAR(at(cover, p.x, p.y)[1], g, 5.0) << "at " << p.x << "," << p.y;
  }
}

TEST_F(PersonCoversTest, ImageCoverIsSavedServedAndReplaced) {
  const int64_t p = person();
  // Plants a value no real timestamp has, so the later check can tell that the command wrote
  // updated_at.
  exec("UPDATE people SET updated_at='t' WHERE id=" + std::to_string(p));
  const auto before = std::stoll(revision());

  auto first = call("set_person_cover_image", {{"personId", p}, {"path", testing::sample_photo(1).string()}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["id"], p);
  EXPECT_EQ((*first)["coverSource"], "user");
  EXPECT_EQ((*first)["photoCount"], 1);
  const std::string url = (*first)["representativeThumbnail"];
  // rfind with position 0 is a starts-with test. The file name begins with the person's id and a
  // dash.
  EXPECT_EQ(url.rfind("kavro-cache://localhost/custom/" + std::to_string(p) + "-", 0), 0u) << url;
  // One command raises the revision by exactly one, however many columns it writes.
  EXPECT_EQ(std::stoll(revision()), before + 1);
  EXPECT_NE(q("SELECT updated_at FROM people WHERE id=" + std::to_string(p)), "t");
  ASSERT_EQ(custom_files().size(), 1u);
  const fs::path first_file = custom_files()[0];
  EXPECT_EQ(cover_of(p), "user:" + first_file.string());
  // Called for the size checks inside it; the pixels are not needed here.
  cover_pixels(*first);

  // The address the record gives is served from the custom folder.
  shell::SchemeRequest request;
  request.uri = url;
  auto served = imaging::cache_response(request, state().thumbnails_dir, state().faces_dir, state().custom_dir);
  EXPECT_EQ(served.status, 200);
  std::ifstream in(first_file, std::ios::binary);
  // The served body must equal the file byte for byte, so a cover that was encoded again on the
  // way out would fail.
  EXPECT_EQ(served.body, std::string(std::istreambuf_iterator<char>(in), {}));

  // A second cover gets a new name and the first file goes.
  const fs::path png = temp_.path() / "wide.png";
  save(testing::pattern_image(900, 600, 3), png);
  auto second = call("set_person_cover_image", {{"personId", p}, {"path", png.string()}});
  ASSERT_TRUE(second.ok()) << second.error();
  // The address differs for each cover of the same person, so an address handed out earlier never
  // shows the new picture.
  EXPECT_NE((*second)["representativeThumbnail"], url);
  ASSERT_EQ(custom_files().size(), 1u);
  EXPECT_NE(custom_files()[0], first_file);
  EXPECT_EQ(cover_of(p), "user:" + custom_files()[0].string());
  EXPECT_EQ(std::stoll(revision()), before + 2);
}

// The square has the shorter side's length, is centred across, and has its centre at 0.4 of the
// height, held inside the image. For 900 x 600 that gives left (900 - 600) / 2 = 150 and top 240 -
// 300 = -60, which becomes 0.
TEST_F(PersonCoversTest, ImageCoverIsTheUpperMiddleSquare) {
  struct Case {
    int w, h;
    double left, top;
    std::string format;
  };
  const Case cases[] = {
      {900, 600, 150, 0, ".png"},    // landscape: centred across, from the top
      {600, 900, 0, 60, ".webp"},    // portrait: 0.4 x 900 - 300
      {128, 128, 0, 0, ".png"},      // the smallest accepted, scaled up
  };
  // One person serves all cases, so from the second case on each call also replaces an earlier
  // cover.
  const int64_t p = person();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + c.format);
    const fs::path file = temp_.path() / ("pattern" + std::to_string(c.w) + c.format);
    // WebP is saved lossless so that the colours checked afterwards suffer from the cover's own
    // JPEG encoding and not from the input's as well.
    save(testing::pattern_image(c.w, c.h, 3), file, c.format == ".webp" ? "[lossless]" : "");
    auto r = call("set_person_cover_image", {{"personId", p}, {"path", file.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    expect_cut(cover_pixels(*r), c.w, c.h, c.left, c.top, std::min(c.w, c.h));
  }
}

TEST_F(PersonCoversTest, TransparentAreasOfAnImageBecomeWhite) {
  const int64_t p = person();
  const fs::path png = temp_.path() / "clear.png";
  save(testing::pattern_image(400, 400, 4), png);  // the left quarter fully transparent
  auto r = call("set_person_cover_image", {{"personId", p}, {"path", png.string()}});
  ASSERT_TRUE(r.ok()) << r.error();
  const auto cover = cover_pixels(*r);
  // The 400 pixel image grows to 512, so its transparent quarter covers columns 0 to 127 and
  // column 40 lies well inside. The limit of 250 instead of 255 leaves room for JPEG loss.
  for (int b = 0; b < 3; ++b) EXPECT_GE(at(cover, 40, 300)[b], 250);
  EXPECT_LE(at(cover, 400, 5)[1], 10);  // opaque pattern: green is 0 at the top
}

// Every case must be refused without a new file, a changed row or a new revision. The person
// starts with no cover, so a single leftover file is enough to fail the check.
TEST_F(PersonCoversTest, RefusedImagesChangeNothing) {
  const int64_t p = person();
  const fs::path text = temp_.path() / "notes.jpg";
  testing::write_file(text, "not an image at all");
  const fs::path truncated = temp_.path() / "cut.jpg";
  {
    save(testing::pattern_image(600, 600, 3), temp_.path() / "whole.jpg");
    std::ifstream in(temp_.path() / "whole.jpg", std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    // The first 200 bytes keep the start of a real JPEG, so the file looks like an image by its
    // opening bytes yet cannot be decoded.
    testing::write_file(truncated, bytes.substr(0, 200));
  }
  // One pixel under the limit of 128 on one side, with the other side far above it: a single short
  // side is enough for a refusal.
  const fs::path narrow = temp_.path() / "narrow.png";
  save(testing::pattern_image(127, 600, 3), narrow);
  const fs::path good = temp_.path() / "good.png";
  save(testing::pattern_image(300, 300, 3), good);
  // Opening a named pipe for reading normally blocks until a writer appears, so a command that
  // simply opened this path would hang.
  testing::make_pipe(temp_.path() / "pipe.png");
  const std::string too_small =
      "That image is too small for a cover. Choose one at least 128 pixels on each side.";
  struct Case {
    const char* name;
    int64_t person;
    fs::path path;
    std::string error;
  };
  // The case without a person uses an image that would be accepted, so the missing person is the
  // sole reason for the refusal.
  const Case cases[] = {
      {"text", p, text, kImageUnreadable},
      {"missing file", p, temp_.path() / "nowhere.png", kImageUnreadable},
      {"folder", p, temp_.path(), kImageUnreadable},
      {"named pipe", p, temp_.path() / "pipe.png", kImageUnreadable},
      {"truncated JPEG", p, truncated, kImageUnreadable},
      {"127 pixels wide", p, narrow, too_small},
      {"person gone", 424242, good, kPersonGone},
  };
  const auto before = revision();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is handed to the helper as well as to the command because of the pipe case, where
    // the call must come back although nobody writes to the pipe.
    auto r = testing::without_waiting_on(
        c.path, [&] { return call("set_person_cover_image", {{"personId", c.person}, {"path", c.path.string()}}); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(custom_files().empty());
    EXPECT_EQ(cover_of(p), "automatic:-");
    EXPECT_EQ(revision(), before);
  }
}

// A face box is given as fractions of the upright photo, so the same box must give the same cut
// whether the file is stored upright or turned with an EXIF orientation.
TEST_F(PersonCoversTest, FaceCoverFramesTheFaceInTheUprightPhoto) {
  constexpr int W = 1600, H = 1200;
  const VImage upright = testing::pattern_image(W, H, 3);
  save(upright, lib_ / "upright.jpg", "[Q=95]");
  // Stored turned a quarter left, with the EXIF orientation that turns it back.
  save(rotated(upright, VIPS_ANGLE_D270), lib_ / "turned.jpg", "[Q=95]", 6);
  struct Case {
    const char* name;
    const char* file;
    recognition::Bounds box;
    double left, top, side;
  };
  // The small face is 16 x 12 pixels; 3.2 times the longer side is 51.2, which is raised to the
  // least side of 320. Its centre is (1448, 30), so left would be 1288 and becomes 1600 - 320 =
  // 1280, and top would be negative and becomes 0.
  const Case cases[] = {
      // s = 160: side 512, left 800 - 256, top 540 + 40.96 - 256.
      {"centre", "upright.jpg", {0.45f, 0.40f, 0.10f, 0.10f}, 544, 325, 512},
      {"rotated photo", "turned.jpg", {0.45f, 0.40f, 0.10f, 0.10f}, 544, 325, 512},
      // s = 120: side 384, pushed right and up into the photo.
      {"bottom-left edge", "upright.jpg", {0.0f, 0.9f, 0.05f, 0.1f}, 0, 816, 384},
      {"small face", "turned.jpg", {0.9f, 0.02f, 0.01f, 0.01f}, 1280, 0, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new person for each case, although two cases share each file: person() finds the photo row
    // already there and adds a face to it.
    const int64_t p = person(lib_ / c.file, c.box);
    auto r = call("set_person_cover_from_face", {{"personId", p}, {"faceId", last_face_}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["coverSource"], "user");
    expect_cut(cover_pixels(*r), W, H, c.left, c.top, c.side);
  }
}

// Covers faces that may not be used for this person, then files that cannot be used, and last a
// small photo that is still accepted.
TEST_F(PersonCoversTest, FaceCoverRefusals) {
  save(testing::pattern_image(800, 600, 3), lib_ / "photo.jpg");
  save(testing::pattern_image(300, 127, 3), lib_ / "strip.jpg");
  save(testing::pattern_image(300, 200, 3), lib_ / "small.jpg");
  testing::write_file(lib_ / "broken.jpg", "no pixels here");
  const int64_t owner = person(lib_ / "photo.jpg");
  // Kept now because the next person() call overwrites last_face_.
  const int64_t face = last_face_;
  // The second person stands on the same photo, which shows that ownership is judged by the face
  // and not by the photo.
  const int64_t other = person(lib_ / "photo.jpg");
  const int64_t ignored = with_db([&](auto& db) {
    const int64_t ph = std::stoll(testing::scalar(db, "SELECT photo_id FROM faces WHERE id=" + std::to_string(face)));
    return add_face(db, FaceRow{.photo = ph, .person = owner, .ignored = 1});
  });
  // This photo's file is never written, yet the expected error is about ownership and not about a
  // missing file: the catalog check comes before the file is touched.
  const int64_t orphaned = with_db([&](auto& db) {
    const int64_t ph = add_photo(db, folder_, (lib_ / "elsewhere.jpg").string());
    const int64_t f = add_face(db, FaceRow{.photo = ph, .person = owner});
    testing::orphan_photo(db, ph);
    return f;
  });
  const int64_t missing = person(lib_ / "gone.jpg");
  const int64_t missing_face = last_face_;
  const int64_t broken = person(lib_ / "broken.jpg");
  const int64_t broken_face = last_face_;
  // 300 x 127 falls one pixel short in height alone.
  const int64_t strip = person(lib_ / "strip.jpg");
  const int64_t strip_face = last_face_;
  const std::string not_theirs = "That photo is no longer one of this person's";
  struct Case {
    const char* name;
    int64_t person, face;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {"another person's face", other, face, not_theirs},
      {"ignored face", owner, ignored, not_theirs},
      {"folder removed", owner, orphaned, not_theirs},
      {"no such face", owner, 987654, not_theirs},
      {"file gone", missing, missing_face, "This photo is missing from " + (lib_ / "gone.jpg").string()},
      {"not an image", broken, broken_face, kPhotoUnreadable},
      {"under 128 pixels", strip, strip_face,
       "That image is too small for a cover. Choose one at least 128 pixels on each side."},
  };
  const auto before = revision();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("set_person_cover_from_face", {{"personId", c.person}, {"faceId", c.face}});
    ASSERT_FALSE(r.ok());
    // Compares the start only, since the message for a missing file may carry more text after the
    // path.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_TRUE(custom_files().empty());
    EXPECT_EQ(revision(), before);
  }
  // A photo under 320 pixels gives a square of its shorter side.
  const int64_t small = person(lib_ / "small.jpg", {0.4f, 0.4f, 0.1f, 0.1f});
  auto r = call("set_person_cover_from_face", {{"personId", small}, {"faceId", last_face_}});
  ASSERT_TRUE(r.ok()) << r.error();
  // The face is 30 pixels wide, so the side would be 320 and is cut down to the photo's 200. The
  // centre is at x = 135, giving left 135 - 100 = 35; the full height is used, so top can only be
  // 0.
  expect_cut(cover_pixels(*r), 300, 200, 35, 0, 200);
  // A face moved to another person is no longer the first one's.
  exec("UPDATE faces SET person_id=" + std::to_string(other) + " WHERE id=" + std::to_string(face));
  EXPECT_EQ(call("set_person_cover_from_face", {{"personId", owner}, {"faceId", face}}).error(), not_theirs);
}

// Checks that a reset restores the record and removes the user's file, and that it leaves
// updated_at alone.
TEST_F(PersonCoversTest, ResetReturnsToTheAutomaticCover) {
  const int64_t p = person();
  const fs::path crop = state().faces_dir / "5-100-0.jpg";
  // Gives the automatic cover a known face crop, so the address in the record can be predicted.
  // The file itself is never written; the record is built from the stored path.
  exec("UPDATE faces SET thumbnail_path='" + crop.string() + "' WHERE id=" + std::to_string(last_face_) +
       ";UPDATE people SET representative_face_id=" + std::to_string(last_face_) + ",updated_at='t'");
  const std::string crop_url = "kavro-cache://localhost/face/5-100-0.jpg?v=preview-1024-lanczos-jpeg85-v2";

  // Already automatic: still a change of the catalog.
  auto before = std::stoll(revision());
  auto r = call("reset_person_cover", {{"personId", p}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), core::Json({{"id", p}, {"name", nullptr}, {"photoCount", 1},
                                  {"representativeThumbnail", crop_url}, {"coverSource", "automatic"}})
                           .dump());
  EXPECT_EQ(std::stoll(revision()), before + 1);

  const fs::path png = temp_.path() / "c.png";
  save(testing::pattern_image(200, 200, 3), png);
  ASSERT_TRUE(call("set_person_cover_image", {{"personId", p}, {"path", png.string()}}).ok());
  ASSERT_EQ(custom_files().size(), 1u);
  // The image command has just written a real time, so the marker is planted again to show that
  // the reset does not touch the column.
  exec("UPDATE people SET updated_at='t'");
  r = call("reset_person_cover", {{"personId", p}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["coverSource"], "automatic");
  EXPECT_EQ((*r)["representativeThumbnail"], crop_url);
  EXPECT_TRUE(custom_files().empty());
  EXPECT_EQ(cover_of(p), "automatic:-");
  EXPECT_EQ(q("SELECT updated_at FROM people WHERE id=" + std::to_string(p)), "t");

  EXPECT_EQ(call("reset_person_cover", {{"personId", 424242}}).error(), kPersonGone);
}

TEST_F(PersonCoversTest, ChangeStaysWhenThePersonCannotBeShown) {
  // A person row without a visible face: the cover is saved, the record is not.
  const int64_t p = with_db([](auto& db) { return add_person(db); });
  const fs::path png = temp_.path() / "c.png";
  save(testing::pattern_image(200, 200, 3), png);
  auto r = call("set_person_cover_image", {{"personId", p}, {"path", png.string()}});
  // The error comes from building the record after the change was committed, so an error here does
  // not mean that nothing was saved; the checks below prove the row and file are there.
  EXPECT_EQ(r.error(), kPersonGone);
  ASSERT_EQ(custom_files().size(), 1u);
  const fs::path first = custom_files()[0];
  EXPECT_EQ(cover_of(p), "user:" + first.string());
  // Nor does a second save delete the first file: the next sweep does.
  EXPECT_EQ(call("set_person_cover_image", {{"personId", p}, {"path", png.string()}}).error(), kPersonGone);
  EXPECT_EQ(custom_files().size(), 2u);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(call("reset_person_cover", {{"personId", p}}).error(), kPersonGone);
  EXPECT_EQ(cover_of(p), "automatic:-");
}

TEST_F(PersonCoversTest, FailedSaveKeepsTheOldCover) {
  const int64_t p = person();
  const fs::path png = temp_.path() / "c.png";
  save(testing::pattern_image(200, 200, 3), png);
  ASSERT_TRUE(call("set_person_cover_image", {{"personId", p}, {"path", png.string()}}).ok());
  const fs::path old = custom_files().at(0);
  const auto before = revision();
  // Checks row, folder and revision together after each failure, since a partial undo could leave
  // any one of them changed.
  auto unchanged = [&] {
    EXPECT_EQ(cover_of(p), "user:" + old.string());
    EXPECT_EQ(custom_files(), std::vector<fs::path>{old});
    EXPECT_EQ(revision(), before);
  };

  // The file cannot be written: something else already sits at its name.
  fs::create_directories(state().custom_dir / (std::to_string(p) + "-77.jpg"));
  // A plain grey picture of the cover's size, passed straight to save_cover so that the test can
  // choose the number in the file name.
  imaging::RgbImage image{512, 512, std::vector<uint8_t>(512 * 512 * 3, 128)};
  auto saved = with_db([&](auto& db) {
    // The callback supplies the number after the dash: 77 gives "<person>-77.jpg", the name
    // already taken by a folder, so the file cannot be opened for writing.
    return covers::save_cover(state().custom_dir, db, p, image, [] { return int64_t(77); });
  });
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("Could not save JPEG: ", 0), 0u) << saved.error();
  // The blocking folder goes first, because custom_files() would list it beside the old cover.
  fs::remove(state().custom_dir / (std::to_string(p) + "-77.jpg"));
  unchanged();

  // The catalog refuses the change: the new file is taken back.
  exec("CREATE TRIGGER frozen BEFORE UPDATE OF user_cover_path ON people BEGIN SELECT RAISE(ABORT,'frozen'); END");
  auto r = call("set_person_cover_image", {{"personId", p}, {"path", png.string()}});
  EXPECT_EQ(r.error(), "Could not save the cover: frozen");
  unchanged();
  // The reset writes user_cover_path too, so the same trigger stops it, and the old file must
  // survive because the row still names it.
  EXPECT_EQ(call("reset_person_cover", {{"personId", p}}).error(), "Could not save the cover: frozen");
  unchanged();
  exec("DROP TRIGGER frozen");

  // The covers folder cannot be made.
  const int64_t fresh = person();
  fs::remove_all(state().custom_dir);
  testing::write_file(state().custom_dir, "a file");
  r = call("set_person_cover_image", {{"personId", fresh}, {"path", png.string()}});
  EXPECT_EQ(r.error().rfind("Could not create the covers folder: ", 0), 0u) << r.error();
  EXPECT_EQ(cover_of(fresh), "automatic:-");
}

// The cover store makes its folder and writes, closes and deletes its files
// through the application's Env: a step the system refuses leaves the person
// with the old cover, its file as it was, no new file, and the revision where
// it stood; the sentence names what failed.
TEST_F(PersonCoversTest, AStoreStepTheSystemRefusesKeepsTheOldCover) {
  using Call = testing::FakeEnv::Call;
  const int64_t p = person();
  const fs::path png = temp_.path() / "c.png";
  save(testing::pattern_image(200, 200, 3), png);
  ASSERT_TRUE(call("set_person_cover_image", {{"personId", p}, {"path", png.string()}}).ok());
  const fs::path old = custom_files().at(0);
  // The bytes are kept as well as the name, so a failed save that overwrote the old file in place
  // would be noticed.
  const std::string old_bytes = testing::read_file(old);
  const auto before = revision();
  struct Case {
    const char* what;
    Call call;
    int error;     // 0: the disk fills up after the first 1000 bytes instead
    std::string sentence;
  };
  // Between them the cases stop the save at making the folder, opening, writing and closing. The
  // last one matters because a system may report a lost write no earlier than at the close.
  const std::vector<Case> cases = {
      {"the folder cannot be made", Call::CreateDirectories, EACCES,
       "Could not create the covers folder: Permission denied"},
      {"the file cannot be created", Call::OpenForWriting, EROFS, "Could not save JPEG: Read-only file system"},
      {"the write fails", Call::Write, EIO, "Could not save JPEG: Input/output error"},
      {"the disk fills up part-way", Call::Write, 0, "Could not save JPEG: No space left on device"},
      {"the close reports a lost write", Call::Close, EIO, "Could not save JPEG: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new FakeEnv for each case, so its counts start at zero and no failure from the case before
    // remains.
    auto env = std::make_shared<testing::FakeEnv>();
    if (c.error) env->fail_call(c.call, "", c.error);
    else env->limit_disk(1000);
    app().manage<util::env::Env>(env);
    auto r = call("set_person_cover_image", {{"personId", p}, {"path", png.string()}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.sentence);
    // Shows that the step really went through the Env; without this an equal error from elsewhere
    // could pass.
    EXPECT_GE(env->count(c.call), 1);
    EXPECT_EQ(cover_of(p), "user:" + old.string());
    EXPECT_EQ(custom_files(), std::vector<fs::path>{old});  // nothing cut off is left behind
    EXPECT_EQ(testing::read_file(old), old_bytes);
    EXPECT_EQ(revision(), before);
  }

  // The new cover is saved but the old file cannot be deleted: it stays until
  // the next sweep, which goes through the Env too.
  auto env = std::make_shared<testing::FakeEnv>();
  // The last argument limits the failure to one call: the deletion right after the save is
  // refused, and the sweep's later attempt succeeds.
  env->fail_call(Call::RemoveFile, old.filename().native(), EBUSY, 1);
  app().manage<util::env::Env>(env);
  auto r = call("set_person_cover_image", {{"personId", p}, {"path", png.string()}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(custom_files().size(), 2u);
  // The failed deletion does not undo the save: the command succeeds and the row already names the
  // new file.
  EXPECT_NE(cover_of(p), "user:" + old.string());
  EXPECT_EQ(env->count(Call::RemoveFile, old.filename().native()), 1);
  (void)call("ignore_face", {{"faceId", 987654}});  // refused, but every face edit sweeps
  EXPECT_EQ(env->count(Call::RemoveFile, old.filename().native()), 2);
  EXPECT_EQ(custom_files().size(), 1u);
  EXPECT_FALSE(fs::exists(old));
}

// The sweep lists and deletes through the Env: a listing it is refused
// deletes nothing, a file it may not delete stays, and the rest go.
TEST_F(PersonCoversTest, TheSweepPassesOverWhatTheSystemRefuses) {
  using Call = testing::FakeEnv::Call;
  // No person row names these files, so the sweep regards all three as unused.
  for (const char* name : {"90-1.jpg", "91-1.jpg", "92-1.jpg"}) testing::write_file(state().custom_dir / name, "stray");
  testing::FakeEnv env;
  // The listing fails once, so the first sweep sees nothing and the second sees the folder. The
  // refusal for 91-1.jpg has no limit and holds throughout.
  env.fail_call(Call::ReadDirectory, "custom", EIO, 1);
  env.fail_call(Call::RemoveFile, "91-1.jpg", EACCES);
  auto sweep = [&] { return with_db([&](auto& db) { return covers::sweep_covers(db, state().custom_dir, env); }); };
  // A refused listing is not an error of the sweep: it reports success and leaves the three files.
  ASSERT_TRUE(sweep().ok());
  EXPECT_EQ(custom_files().size(), 3u);
  ASSERT_TRUE(sweep().ok());
  EXPECT_EQ(custom_files(), std::vector<fs::path>{state().custom_dir / "91-1.jpg"});
  // No deletion is tried in the first sweep and three in the second, the refused one included, so
  // one refusal does not end the pass.
  EXPECT_EQ(env.count(Call::RemoveFile), 3);
}

}  // namespace
}  // namespace kavro::people
