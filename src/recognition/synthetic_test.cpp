// The face engine on small synthetic networks that answer every photo with
// chosen tensors, so that each decoding rule meets its exact edge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "recognition/engine.h"
#include "recognition/models.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace kavro::recognition {
namespace {

using nlohmann::json;

// A face as the decoder should see it, in full-resolution pixels.
struct Face {
  // Scores default to 0.95, which passes both score checks, so a case that alters only the box or
  // the landmarks is decided by that alteration alone.
  float x, y, w, h;
  Landmarks lm;
  float cls = 0.95f, obj = 0.95f;
};

// Scales the template's 112-pixel square onto the box, each axis by its own factor. A square box
// therefore fits the template up to rounding, while an oblong one stretches it and starts with
// some fit error.
Landmarks proportional(float x, float y, float w, float h) {
  Landmarks lm;
  for (size_t k = 0; k < 5; ++k) lm[k] = {x + w * kTemplate[k].x / 112, y + h * kTemplate[k].y / 112};
  return lm;
}

Face face(float x, float y, float w, float h) {
  return {x, y, w, h, proportional(x, y, w, h)};
}

// JSON has no NaN, so null carries it through the recipe.
json nan_or(float v) {
  return std::isnan(v) ? json(nullptr) : json(v);
}

// The raw anchor values that decode to `f` on a grid of `stride` cells.
json anchor(const Face& f, uint32_t stride, uint32_t side, float sx = 1, float sy = 1) {
  const float s = static_cast<float>(stride);
  // Box and landmarks go from full-resolution pixels to the working image before anything is
  // divided by the stride. With sx = 2, a face 32 wide becomes 16.
  float bw = f.w / sx, bh = f.h / sy;
  float cx = f.x / sx + bw / 2, cy = f.y / sy + bh / 2;
  // The cell that holds the box centre owns the face. For at(0) the centre is (64, 64), so stride
  // 8 gives column 8, row 8, and on a side of 640 the index 8 * 80 + 8 = 648.
  float col = std::floor(cx / s), row = std::floor(cy / s);
  json kps = json::array();
  for (const auto& p : f.lm) {
    // Landmarks are offsets from the same cell as the box, in cells. They are not clamped, because
    // some cases need points far outside the cell or even the box.
    kps.push_back(p.x / sx / s - col);
    kps.push_back(p.y / sy / s - row);
  }
  // The centre is stored as an offset within its cell and the size as the logarithm of its length
  // in cells: 80 pixels at stride 8 is log(10), about 2.30.
  return {{"stride", stride},
          {"index", static_cast<int>(row) * static_cast<int>(side / stride) + static_cast<int>(col)},
          {"cls", json::array({nan_or(f.cls)})},
          {"obj", json::array({nan_or(f.obj)})},
          {"bbox", {cx / s - col, cy / s - row, std::log(bw / s), std::log(bh / s)}},
          {"kps", kps}};
}

// Grid positions far enough apart that no two boxes overlap.
Face at(int i, float w = 80, float h = 80) {
  // Five positions to a row, 128 pixels apart: i = 7 is centred at (320, 192). A 640-pixel picture
  // holds i from 0 to 24, and a box must stay narrower than 128 to keep clear of its neighbours.
  float cx = 64 + 128 * static_cast<float>(i % 5), cy = 64 + 128 * static_cast<float>(i / 5);
  return face(cx - w / 2, cy - h / 2, w, h);
}

Landmarks shifted(Landmarks lm, float dx, float dy) {
  for (auto& p : lm) p = {p.x + dx, p.y + dy};
  return lm;
}

// Landmarks squeezed about their centre to the given spread (fraction of the box).
Landmarks squeezed(const Face& f, float spread_x, float spread_y) {
  // Works on a copy, so the caller may assign the result back to the same face. A spread of 0
  // leaves that axis as it is.
  Landmarks lm = f.lm;
  float min_x = lm[0].x, max_x = lm[0].x, min_y = lm[0].y, max_y = lm[0].y;
  for (auto& p : lm) {
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
  }
  float cx = (min_x + max_x) / 2, cy = (min_y + max_y) / 2;
  // The factor is the wanted extent over the present one: 0.17 of a box 80 wide is 13.6 pixels.
  // The points must differ along a squeezed axis, or this divides by zero.
  float kx = spread_x > 0 ? spread_x * f.w / (max_x - min_x) : 1;
  float ky = spread_y > 0 ? spread_y * f.h / (max_y - min_y) : 1;
  for (auto& p : lm) p = {cx + (p.x - cx) * kx, cy + (p.y - cy) * ky};
  return lm;
}

// The name is more than a message: the threshold test searches it for "eyes swapped" and "one
// point" to skip its template check, so renaming those cases changes what is tested.
struct Case {
  const char* name;
  Face face;
  bool kept;
};

// Every case of the threshold network, each at its own grid position.
std::vector<Case> threshold_cases() {
  // Built afresh for the network and again for the test's expectations. Both calls must give the
  // same faces in the same order.
  std::vector<Case> cases;
  auto add = [&](const char* name, Face f, bool kept) { cases.push_back({name, f, kept}); };
  const float nan = std::nanf("");
  // Each case takes the next position. The test looks up at(0) and at(3) directly for their
  // confidences, so the first four cases must keep their places.
  int i = 0;
  Face f = at(i++);
  f.cls = 0.7f, f.obj = 0.9f;
  add("class 0.7 and objectness 0.9 exactly", f, true);
  // Assigning a fresh face first undoes what the previous case changed; then one value is
  // overridden. Here objectness stays at 0.95, so only the class score can drop the face.
  f = at(i++), f.cls = 0.69f;
  add("class 0.69", f, false);
  f = at(i++), f.obj = 0.89f;
  add("objectness 0.89", f, false);
  // Unclamped, these would give a confidence of sqrt(1.5 * 2), about 1.73; the test expects
  // exactly 1.
  f = at(i++), f.cls = 1.5f, f.obj = 2.0f;
  add("values above 1 count as 1", f, true);
  f = at(i++), f.cls = nan;
  add("NaN class", f, false);
  f = at(i++), f.obj = nan;
  add("NaN objectness", f, false);
  // Aspect is width over height: 40 / 80 here, then 35.2 / 80, 102 / 60 and 102.6 / 60. The
  // heights differ so that the wide boxes still fit their grid positions.
  add("aspect 0.5", at(i++, 40, 80), true);
  add("aspect 0.44", at(i++, 35.2f, 80), false);
  add("aspect 1.7", at(i++, 102, 60), true);
  add("aspect 1.71", at(i++, 102.6f, 60), false);
  // Moving all five points together keeps the template fit perfect.
  f = at(i++), f.lm = shifted(f.lm, -(kTemplate[0].x / 112 + 0.34f) * f.w, 0);
  add("landmark 0.34 of the width left of the box", f, true);
  // Taking away the point's own template offset puts landmark 0 exactly 0.36 of the width left of
  // the box: 28.8 pixels for a width of 80, against 27.2 in the kept case before.
  f = at(i++), f.lm = shifted(f.lm, -(kTemplate[0].x / 112 + 0.36f) * f.w, 0);
  add("landmark 0.36 of the width left of the box", f, false);
  // Landmark 3 lands at 1.36 heights from the top of the box, which is 28.8 pixels below its
  // bottom edge.
  f = at(i++), f.lm = shifted(f.lm, 0, (1.36f - kTemplate[3].y / 112) * f.h);
  add("landmark 0.36 of the height below the box", f, false);
  // Only the nose moves, to 40 pixels below the top of the box. The eyes keep their template
  // height, so the gap between them shrinks while the mouth stays well below.
  f = at(i++), f.lm[2].y = f.y + 0.50f * f.h;
  add("nose only 3.9 % below the eyes", f, false);
  f = at(i++), f.lm[2].y = f.y + 0.52f * f.h;
  add("nose 5.9 % below the eyes", f, true);
  // Both mouth corners get the same height, 2.4 pixels under the nose here and 5.6 in the next
  // mouth case, so neither corner can decide the result alone.
  f = at(i++), f.lm[3].y = f.lm[4].y = f.lm[2].y + 0.03f * f.h;
  add("mouth 3 % below the nose", f, false);
  f = at(i++), f.lm[3].y = f.lm[4].y = f.lm[2].y + 0.07f * f.h;
  add("mouth 7 % below the nose", f, true);
  f = at(i++), f.lm = squeezed(f, 0.17f, 0);
  add("landmarks over 17 % of the width", f, false);
  f = at(i++), f.lm = squeezed(f, 0.19f, 0);
  add("landmarks over 19 % of the width", f, true);
  // Squeezing about the centre keeps eyes, nose and mouth in order, so the total height is what is
  // tested: 16.8 pixels here, 18.4 in the kept case.
  f = at(i++), f.lm = squeezed(f, 0, 0.21f);
  add("landmarks over 21 % of the height", f, false);
  f = at(i++), f.lm = squeezed(f, 0, 0.23f);
  add("landmarks over 23 % of the height", f, true);
  // This case and the next lie on either side of the template error limit: the test holds this one
  // to at most 16, and the swapped eyes exceed it.
  f = at(i++), f.lm[2].x = f.x + 0.95f * f.w;
  add("nose near the side: template error 15.2", f, true);
  f = at(i++), std::swap(f.lm[0].x, f.lm[1].x);
  add("eyes swapped: template error 19.6", f, false);
  // Coinciding points have no extent from which a scale could be fitted, which is why the test
  // does not ask for this case's template error.
  f = at(i++), f.lm.fill({f.x + f.w / 2, f.y + f.h / 2});
  add("all landmarks at one point", f, false);
  return cases;
}

class SyntheticNetworks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first because path() reads dir_, and every recipe below needs a path.
    dir_ = new testing::TempDir;
    json recipes = json::array();
    auto detector = [&](const std::string& name, json anchors, json extra = json::object(),
                        json omit = json::array()) {
      recipes.push_back({{"kind", "detector"},
                       {"path", path(name)},
                       {"side", 640},
                       {"anchors", anchors},
                       {"extra", extra},
                       {"omit", omit}});
    };
    // All cases share one stride 8 output. Their centres are 16 cells apart, so no two faces claim
    // the same anchor.
    json anchors = json::array();
    for (const auto& c : threshold_cases()) anchors.push_back(anchor(c.face, 8, 640));
    detector("thresholds", anchors);

    // 1280 x 1280 photo: the working image is half as large (sx = sy = 2).
    detector("small",
             {anchor(face(100, 100, 32, 32), 16, 640, 2, 2), anchor(face(400, 100, 31.9f, 40), 16, 640, 2, 2),
              anchor(face(700, 100, 40, 31.9f), 16, 640, 2, 2)});

    // 600 x 400 photo: centres at and just inside the right and bottom edges.
    detector("edges",
             {anchor(face(600 - 40, 100, 80, 80), 8, 640), anchor(face(599 - 40, 250, 80, 80), 8, 640),
              anchor(face(100, 400 - 40, 80, 80), 8, 640), anchor(face(300, 399 - 40, 80, 80), 8, 640),
              anchor(face(-41, 200, 80, 80), 8, 640)});

    // Equal scores: decoding order (stride, then anchor number) wins.
    detector("ties", {anchor(face(104, 100, 80, 80), 8, 640), anchor(face(100, 100, 80, 80), 16, 640),
                      anchor(face(412, 300, 80, 80), 8, 640), anchor(face(400, 300, 80, 80), 8, 640),
                      anchor(face(260, 500, 80, 80), 8, 640), anchor(face(252, 508, 80, 80), 8, 640)});

    // The nested braces make a JSON object, output name to number, while the single string in the
    // next call makes an array of names to leave out.
    detector("long_cls_16", json::array(), {{"cls_16", 1}});
    detector("no_kps_32", json::array(), json::object(), {"kps_32"});
    recipes.push_back({{"kind", "recognizer"},
                     {"path", path("zero_recognizer")},
                     {"values", std::vector<float>(512, 0.0f)}});
    // One value fewer than 512. Loading does not reject it; the batch-one test reads back all 511.
    recipes.push_back({{"kind", "recognizer"},
                     {"path", path("short_recognizer")},
                     {"values", std::vector<float>(511, 1.0f)}});
    recipes.push_back({{"kind", "no_input"}, {"path", path("no_input")}});
    testing::write_file(dir_->path() / "recipe.json", recipes.dump());
    // The quotes keep a path with spaces together as one shell argument. The recipe has to be on
    // disk before this runs.
    std::string cmd = "/usr/bin/python3 '" + (testing::source_dir() / "tests/support/synthetic_networks.py").string() + "' '" +
                      (dir_->path() / "recipe.json").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string path(const std::string& name) { return (dir_->path() / (name + ".onnx")).string(); }
  static std::vector<uint8_t> bytes(const std::string& name) {
    std::string b = testing::read_file(path(name));
    return {b.begin(), b.end()};
  }
  static imaging::RgbImage grey(uint32_t w, uint32_t h) {
    // Widening before the multiplication keeps the byte count out of 32-bit arithmetic.
    return {w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, 128)};
  }
  // The subjects (one per kept detection) of a grey photo under a detector.
  static std::vector<Subject> subjects(const std::string& detector, uint32_t w, uint32_t h) {
    auto engine = FaceEngine::from_models(bytes(detector), embedded_recognizer(), 640);
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
    // caller goes on with an empty list.
    EXPECT_TRUE(engine.ok()) << engine.error();
    if (!engine.ok()) return {};
    auto scene = (*engine)->analyze_scene(grey(w, h));
    EXPECT_TRUE(scene.ok()) << scene.error();
    return scene.ok() ? scene->subjects : std::vector<Subject>{};
  }
  static const Subject* near(const std::vector<Subject>& subjects, float x, float y, float w, float h) {
    // Bounds are fractions of the picture, so they are scaled back to pixels first. Only the top
    // left corner is compared, to half a pixel. The pointer returned lives no longer than the
    // caller's vector.
    for (const auto& s : subjects) {
      if (std::abs(s.bounds[0] * w - x) < 0.5f && std::abs(s.bounds[1] * h - y) < 0.5f) return &s;
    }
    return nullptr;
  }

  static testing::TempDir* dir_;
};

testing::TempDir* SyntheticNetworks::dir_ = nullptr;

TEST_F(SyntheticNetworks, ScoreBoxAndLandmarkChecks) {
  auto found = subjects("thresholds", 640, 640);
  size_t expected = 0;
  for (const auto& c : threshold_cases()) {
    // Cases that must be dropped by a layout rule start out with a good template fit.
    if (std::string(c.name).find("eyes swapped") == std::string::npos &&
        std::string(c.name).find("one point") == std::string::npos) {
      // Shows that a dropped case was not dropped for its template fit, so the rule named in the
      // case must be the one at work.
      auto sim = similarity_to_template(c.face.lm);
      ASSERT_TRUE(sim.ok()) << c.name;
      EXPECT_LE(sim->rmse_to_template(c.face.lm), 16.0f) << c.name;
    }
    const Subject* s = near(found, c.face.x, c.face.y, 640, 640);
    EXPECT_EQ(s != nullptr, c.kept) << c.name;
    expected += c.kept;
    if (s) {
      EXPECT_NEAR(s->bounds[2] * 640, c.face.w, 0.01f) << c.name;
      EXPECT_NEAR(s->bounds[3] * 640, c.face.h, 0.01f) << c.name;
      EXPECT_FALSE(s->face.has_value()) << "a grey photo has no eyes to see";
    }
  }
  // Ten of the 24 cases are kept. Equal counts rule out a subject that matches no case's position.
  EXPECT_EQ(found.size(), expected);
  const Subject* exact = near(found, at(0).x, at(0).y, 640, 640);
  ASSERT_NE(exact, nullptr);
  // Confidence is the geometric mean of the two scores: sqrt(0.63), about 0.794.
  EXPECT_FLOAT_EQ(exact->confidence, std::sqrt(0.7f * 0.9f));
  const Subject* clamped = near(found, at(3).x, at(3).y, 640, 640);
  ASSERT_NE(clamped, nullptr);
  EXPECT_FLOAT_EQ(clamped->confidence, 1.0f);
}

TEST_F(SyntheticNetworks, SmallFacesAreDroppedInFullResolutionPixels) {
  // In the halved working image the kept face is only 16 pixels wide. The other two miss the limit
  // by 0.1 pixel, one in width and one in height, so both sides are checked.
  auto found = subjects("small", 1280, 1280);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].bounds[0] * 1280, 100.0f, 0.01f);
  // Exact equality holds because 16 pixels at stride 16 is one cell, whose logarithm is 0, and
  // nothing is rounded on the way back.
  EXPECT_EQ(found[0].face_pixels, 32.0f);
}

TEST_F(SyntheticNetworks, CentresMustLieOnThePicture) {
  // The picture is smaller than the detector's 640 square, so a centre at x = 600 lies inside the
  // network's input and yet off the photo.
  auto found = subjects("edges", 600, 400);
  EXPECT_EQ(near(found, 560, 100, 600, 400), nullptr) << "centre on the right edge";
  EXPECT_NE(near(found, 559, 250, 600, 400), nullptr) << "centre just inside the right edge";
  EXPECT_EQ(near(found, 100, 360, 600, 400), nullptr) << "centre on the bottom edge";
  EXPECT_NE(near(found, 300, 359, 600, 400), nullptr) << "centre just inside the bottom edge";
  EXPECT_EQ(found.size(), 2u) << "and the face centred left of the picture is gone";
}

TEST_F(SyntheticNetworks, EqualScoresKeepDecodingOrder) {
  // Each pair overlaps heavily, so one face of it must go. The stride 16 face has the lower anchor
  // number, 328 against 1378, and still loses, as stride counts first. The second pair is listed
  // with anchor 3416 before 3415, so recipe order does not decide.
  auto found = subjects("ties", 640, 640);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_NE(near(found, 104, 100, 640, 640), nullptr) << "stride 8 before stride 16";
  EXPECT_NE(near(found, 400, 300, 640, 640), nullptr) << "lower anchor number first";
  EXPECT_NE(near(found, 260, 500, 640, 640), nullptr) << "earlier row first";
  // All three have the same score, so they keep decoding order.
  EXPECT_NEAR(found[0].bounds[0] * 640, 104, 0.5f);
  EXPECT_NEAR(found[1].bounds[0] * 640, 400, 0.5f);
  EXPECT_NEAR(found[2].bounds[0] * 640, 260, 0.5f);
}

TEST_F(SyntheticNetworks, ListOfTheWrongLengthFailsTheImage) {
  // Loading succeeds, since the wrong length only shows once an image has been run; the whole
  // image then fails instead of yielding the faces of the other strides.
  auto engine = FaceEngine::from_models(bytes("long_cls_16"), embedded_recognizer(), 640);
  ASSERT_TRUE(engine.ok()) << engine.error();
  auto scene = (*engine)->analyze_scene(grey(640, 480));
  ASSERT_FALSE(scene.ok());
  EXPECT_EQ(scene.error(), "Local detector returned unexpected tensor dimensions");
}

TEST_F(SyntheticNetworks, ModelLoadingErrors) {
  auto missing = FaceEngine::from_models(bytes("no_kps_32"), embedded_recognizer(), 640);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("Invalid detector outputs: ")) << missing.error();
  EXPECT_NE(missing.error().find("kps_32"), std::string::npos);

  std::vector<uint8_t> junk(1000, 0x5a);
  auto not_onnx = load_model(junk, 112);
  ASSERT_FALSE(not_onnx.ok());
  EXPECT_TRUE(not_onnx.error().starts_with("Could not load local face model: ")) << not_onnx.error();
  // Something must follow the fixed prefix, so the message also carries a detail of the failure.
  EXPECT_GT(not_onnx.error().size(), std::string("Could not load local face model: ").size());

  // A good detector and a broken recognizer: only the recognizer's error.
  auto broken = FaceEngine::from_models(embedded_detector(), junk, 640);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("Could not load local face model: ")) << broken.error();

  // OpenCV folds a graph without inputs away and then cannot read it.
  auto no_input = load_model(bytes("no_input"), 112);
  ASSERT_FALSE(no_input.ok());
  EXPECT_TRUE(no_input.error().starts_with("Could not load local face model: ")) << no_input.error();

  // A network that cannot run at the fixed size is not prepared.
  auto wrong_size = load_model(bytes("long_cls_16"), 320, kDetectorOutputs);
  ASSERT_FALSE(wrong_size.ok());
  EXPECT_TRUE(wrong_size.error().starts_with("Could not prepare local face model: ")) << wrong_size.error();
}

TEST_F(SyntheticNetworks, FirstInputIsFoundInTheModelBytes) {
  EXPECT_EQ(first_input_name(bytes("short_recognizer")), "input");
  EXPECT_EQ(first_input_name(bytes("no_input")), "");
  // The detector's input name is left open, while the recognizer's is pinned to "input".
  EXPECT_FALSE(first_input_name(embedded_detector()).empty());
  EXPECT_EQ(first_input_name(embedded_recognizer()), "input");
  std::vector<uint8_t> junk = {0x3a, 0xff, 0xff, 0xff, 0xff, 0x0f};  // a length beyond the end
  EXPECT_EQ(first_input_name(junk), "");
  EXPECT_EQ(first_input_name({}), "");
}

TEST_F(SyntheticNetworks, FreeBatchRecognizerRunsAtBatchOne) {
  auto model = load_model(bytes("short_recognizer"), 112);
  ASSERT_TRUE(model.ok()) << model.error();
  // One 112 x 112 image of three channels, 37,632 values, with no batch count given; the first
  // output dimension below shows that it ran as a batch of one.
  std::vector<float> input(3 * 112 * 112, 0.0f);
  auto outs = model->run(input);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].size[0], 1);
  EXPECT_EQ(outs[0].total(), 511u);
}

}  // namespace
}  // namespace kavro::recognition
