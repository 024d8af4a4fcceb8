// The face engine with the embedded networks on real photos.
#include "support/photos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <thread>

#include "recognition/engine.h"
#include "recognition/models.h"

namespace kavro::recognition {
namespace {

// Clearly visible frontal faces in sample1.jpg .. sample6.jpg.
constexpr size_t kVisibleFaces[] = {3, 3, 3, 4, 5, 4};

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

float box_overlap(const Bounds& a, const Bounds& b) {
  Detection da, db;
  da.x = a[0], da.y = a[1], da.width = a[2], da.height = a[3];
  db.x = b[0], db.y = b[1], db.width = b[2], db.height = b[3];
  return intersection_over_union(da, db);
}

class RealPhotos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 1; i <= 6; ++i) photos_[i - 1] = testing::load_sample_photo(i);
    auto standard = FaceEngine::create(640);
    auto high = FaceEngine::create(1280);
    ASSERT_TRUE(standard.ok()) << standard.error();
    ASSERT_TRUE(high.ok()) << high.error();
    standard_ = std::move(standard).value().release();
    high_ = std::move(high).value().release();
  }
  static void TearDownTestSuite() {
    delete standard_;
    delete high_;
  }
  void SetUp() override {
    ASSERT_NE(standard_, nullptr);
    for (const auto& p : photos_) ASSERT_GT(p.width, 0u) << "run scripts/fetch-assets";
  }

  static imaging::RgbImage photos_[6];
  static FaceEngine* standard_;
  static FaceEngine* high_;
};

imaging::RgbImage RealPhotos::photos_[6];
FaceEngine* RealPhotos::standard_ = nullptr;
FaceEngine* RealPhotos::high_ = nullptr;

TEST_F(RealPhotos, EveryVisibleFaceIsFoundWithPlausibleLandmarks) {
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("sample" + std::to_string(i + 1));
    const auto& photo = photos_[i];
    auto input = prepare_detector_input(photo, 640);
    ASSERT_TRUE(input.ok());
    auto outputs = standard_->detect_region(input->tensor);
    ASSERT_TRUE(outputs.ok()) << outputs.error();
    ASSERT_EQ(outputs->size(), 12u);
    EXPECT_EQ((*outputs)[0].size(), 6400u);
    EXPECT_EQ((*outputs)[8].size(), 400u * 4);
    EXPECT_EQ((*outputs)[9].size(), 6400u * 10);
    auto decoded = decode_detections(*outputs, 640, *input);
    ASSERT_TRUE(decoded.ok());
    auto faces = suppress_overlaps(*decoded);
    ASSERT_EQ(faces.size(), kVisibleFaces[i]);
    for (const auto& d : faces) {
      const auto& p = d.landmarks;
      EXPECT_GT(d.score, 0.8f);
      EXPECT_GT(d.width, 100.0f) << "faces in these photos are about 200 pixels wide";
      EXPECT_LT(p[0].x, p[1].x) << "eyes in image order";
      EXPECT_LT(p[3].x, p[4].x) << "mouth corners in image order";
      EXPECT_LT(std::max(p[0].y, p[1].y), p[2].y) << "eyes above the nose";
      EXPECT_LT(p[2].y, std::min(p[3].y, p[4].y)) << "nose above the mouth";
      for (const auto& q : p) {
        EXPECT_GT(q.x, d.x);
        EXPECT_LT(q.x, d.x + d.width);
        EXPECT_GT(q.y, d.y);
        EXPECT_LT(q.y, d.y + d.height);
      }
      auto sim = similarity_to_template(p);
      ASSERT_TRUE(sim.ok());
      EXPECT_LT(sim->rmse_to_template(p), 12.0f);
    }

    auto scene = standard_->analyze_scene(photo);
    ASSERT_TRUE(scene.ok()) << scene.error();
    EXPECT_EQ(scene->subjects.size(), kVisibleFaces[i]);
    EXPECT_EQ(scene->faces.size(), kVisibleFaces[i]);
    for (const auto& f : scene->faces) {
      ASSERT_EQ(f.embedding.size(), kEmbeddingSize);
      EXPECT_NEAR(cosine(f.embedding, f.embedding), 1.0f, 1e-5f);
      EXPECT_EQ(f.crop.width, kCropSide);
      EXPECT_EQ(f.crop.height, kCropSide);
    }
  }
}

TEST_F(RealPhotos, HighDetailFindsAtLeastTheStandardFaces) {
  EXPECT_EQ(standard_->detector_size(), 640u);
  EXPECT_EQ(high_->detector_size(), 1280u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("sample" + std::to_string(i + 1));
    auto standard = standard_->analyze_scene(photos_[i]);
    auto high = high_->analyze_scene(photos_[i]);
    ASSERT_TRUE(standard.ok() && high.ok());
    EXPECT_GE(high->subjects.size(), standard->subjects.size());
    for (const auto& s : standard->subjects) {
      bool found = false;
      for (const auto& h : high->subjects) found = found || box_overlap(s.bounds, h.bounds) > 0.5f;
      EXPECT_TRUE(found) << "face at " << s.bounds[0] << ", " << s.bounds[1];
    }
  }
}

// Every detail of two analyses of one photo, to the bit.
void expect_same_scene(const SceneAnalysis& got, const SceneAnalysis& want) {
  ASSERT_EQ(got.faces.size(), want.faces.size());
  for (size_t f = 0; f < want.faces.size(); ++f) {
    EXPECT_EQ(got.faces[f].embedding, want.faces[f].embedding) << "face " << f;
    EXPECT_EQ(got.faces[f].crop.pixels, want.faces[f].crop.pixels) << "face " << f;
    EXPECT_EQ(got.faces[f].bounds, want.faces[f].bounds) << "face " << f;
    EXPECT_EQ(got.faces[f].confidence, want.faces[f].confidence) << "face " << f;
  }
  ASSERT_EQ(got.subjects.size(), want.subjects.size());
  for (size_t i = 0; i < want.subjects.size(); ++i) {
    const Subject &a = got.subjects[i], &b = want.subjects[i];
    EXPECT_TRUE(a.face == b.face && a.bounds == b.bounds && a.confidence == b.confidence &&
                a.face_pixels == b.face_pixels && a.detail == b.detail && a.reprint == b.reprint)
        << "subject " << i;
  }
}

// Engines on one detector, analysing photos on four threads at once, and a
// photo handed over (freed once its crops are taken) give exactly the faces
// an engine of its own gives.
TEST_F(RealPhotos, EnginesSharingTheDetectorFindTheSameFaces) {
  std::vector<SceneAnalysis> want;
  for (const auto& photo : photos_) {
    auto scene = standard_->analyze_scene(photo);
    ASSERT_TRUE(scene.ok()) << scene.error();
    want.push_back(std::move(scene).value());
  }
  std::vector<std::unique_ptr<FaceEngine>> engines;
  for (int i = 0; i < 4; ++i) {
    auto engine = standard_->sharing_detector();
    ASSERT_TRUE(engine.ok()) << engine.error();
    EXPECT_EQ((*engine)->detector_size(), 640u);
    engines.push_back(std::move(engine).value());
  }
  constexpr size_t kRounds = 3;
  std::vector<std::vector<Result<SceneAnalysis>>> got(engines.size());
  std::vector<std::vector<int>> released(engines.size());
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < engines.size(); ++t) {
      threads.emplace_back([&, t] {
        for (size_t k = 0; k < kRounds * 6; ++k) {
          const size_t i = (k + t) % 6;
          released[t].push_back(0);
          int& calls = released[t].back();
          if (k % 2 == 0) {
            got[t].push_back(engines[t]->analyze_scene(photos_[i]));
          } else {
            imaging::RgbImage copy = photos_[i];
            got[t].push_back(engines[t]->analyze_scene(std::move(copy), kRepeatThreshold, [&] { ++calls; }));
          }
        }
      });
    }
  }
  for (size_t t = 0; t < engines.size(); ++t) {
    for (size_t k = 0; k < kRounds * 6; ++k) {
      SCOPED_TRACE("engine " + std::to_string(t) + ", photo " + std::to_string((k + t) % 6 + 1));
      ASSERT_TRUE(got[t][k].ok()) << got[t][k].error();
      expect_same_scene(*got[t][k], want[(k + t) % 6]);
      EXPECT_EQ(released[t][k], k % 2 == 0 ? 0 : 1);
    }
  }
  // The detector outlives the engine it was built with.
  auto own = FaceEngine::create(640);
  ASSERT_TRUE(own.ok()) << own.error();
  auto sibling = (*own)->sharing_detector();
  ASSERT_TRUE(sibling.ok()) << sibling.error();
  own->reset();
  auto scene = (*sibling)->analyze_scene(photos_[0]);
  ASSERT_TRUE(scene.ok()) << scene.error();
  expect_same_scene(*scene, want[0]);
}

TEST_F(RealPhotos, MirroredFaceEmbedsCloserThanOtherPeople) {
  float lowest_same = 1, highest_other = -1;
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("sample" + std::to_string(i + 1));
    auto scene = standard_->analyze_scene(photos_[i]);
    auto mirror = standard_->analyze_scene(testing::mirrored(photos_[i]));
    ASSERT_TRUE(scene.ok() && mirror.ok());
    ASSERT_EQ(mirror->faces.size(), scene->faces.size());
    for (const auto& f : scene->faces) {
      Bounds flipped{1 - f.bounds[0] - f.bounds[2], f.bounds[1], f.bounds[2], f.bounds[3]};
      for (const auto& m : mirror->faces) {
        float c = cosine(f.embedding, m.embedding);
        if (box_overlap(flipped, m.bounds) > 0.5f) {
          lowest_same = std::min(lowest_same, c);
        } else {
          highest_other = std::max(highest_other, c);
        }
      }
    }
  }
  RecordProperty("lowest_same", std::to_string(lowest_same));
  RecordProperty("highest_other", std::to_string(highest_other));
  // Seen here: same person 0.66 to 0.97, different people -0.10 to 0.40.
  EXPECT_GT(lowest_same, 0.6f);
  EXPECT_GT(lowest_same, highest_other + 0.2f) << lowest_same << " vs " << highest_other;
}

// The part [x0, x1) x [y0, y1) of a photo, clipped to it.
imaging::RgbImage cut(const imaging::RgbImage& photo, long x0, long y0, long x1, long y1) {
  x0 = std::clamp(x0, 0L, static_cast<long>(photo.width));
  x1 = std::clamp(x1, x0, static_cast<long>(photo.width));
  y0 = std::clamp(y0, 0L, static_cast<long>(photo.height));
  y1 = std::clamp(y1, y0, static_cast<long>(photo.height));
  imaging::RgbImage out{static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0), {}};
  for (long y = y0; y < y1; ++y) {
    const auto* row = &photo.pixels[(static_cast<size_t>(y) * photo.width + static_cast<size_t>(x0)) * 3];
    out.pixels.insert(out.pixels.end(), row, row + (x1 - x0) * 3);
  }
  return out;
}

// The detections of a photo after suppression, as analyze_scene takes them.
std::vector<Detection> detections_of(const FaceEngine& engine, const imaging::RgbImage& photo) {
  auto input = prepare_detector_input(photo, engine.detector_size());
  auto outputs = engine.detect_region(input->tensor);
  auto decoded = decode_detections(*outputs, engine.detector_size(), *input);
  return suppress_overlaps(*decoded);
}

// A portrait cropped close around a face (the face fills the photo; the
// template's margins fall outside it on every side) keeps its face; the same
// face cut in half by the photo's left or right side does not.
TEST_F(RealPhotos, AFaceFillingThePhotoIsFoundAndHalfAFaceIsNot) {
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("sample" + std::to_string(i + 1));
    const auto& photo = photos_[i];
    auto faces = detections_of(*standard_, photo);
    ASSERT_FALSE(faces.empty());
    const Detection d = *std::max_element(faces.begin(), faces.end(), [](const Detection& a, const Detection& b) {
      return a.width < b.width;
    });
    auto sim = similarity_to_template(d.landmarks);
    ASSERT_TRUE(sim.ok());
    // The template square's centre and side in the photo; the portrait is
    // 0.85 of it around the same centre.
    const float det = sim->a * sim->a + sim->b * sim->b;
    const float du = 56 - sim->tx, dv = 56 - sim->ty;
    const float cx = (sim->a * du + sim->b * dv) / det, cy = (sim->a * dv - sim->b * du) / det;
    const float half = 0.85f * kCropSide / std::sqrt(det) / 2;
    auto portrait = cut(photo, std::lround(cx - half), std::lround(cy - half), std::lround(cx + half),
                        std::lround(cy + half));
    auto close = standard_->analyze_scene(portrait);
    ASSERT_TRUE(close.ok()) << close.error();
    ASSERT_EQ(close->faces.size(), 1u);
    auto found = detections_of(*standard_, portrait);
    ASSERT_EQ(found.size(), 1u);
    auto in_portrait = similarity_to_template(found[0].landmarks);
    ASSERT_TRUE(in_portrait.ok());
    EXPECT_GT(out_of_image_fraction(align_face(portrait, *in_portrait).outside), 0.12f)
        << "more of the crop outside than a face at a side may have";

    const long nose = std::lround(d.landmarks[2].x);
    struct Side {
      const char* name;
      imaging::RgbImage part;
      float left;  // where the part begins in the photo
    } sides[] = {{"its left half cut off", cut(photo, nose, 0, photo.width, photo.height), static_cast<float>(nose)},
                 {"its right half cut off", cut(photo, 0, 0, nose, photo.height), 0.0f}};
    for (const auto& side : sides) {
      auto scene = standard_->analyze_scene(side.part);
      ASSERT_TRUE(scene.ok()) << scene.error();
      for (const auto& f : scene->faces) {
        const float x = side.left + (f.bounds[0] + f.bounds[2] / 2) * static_cast<float>(side.part.width);
        const float y = (f.bounds[1] + f.bounds[3] / 2) * static_cast<float>(side.part.height);
        EXPECT_FALSE(x >= d.x && x <= d.x + d.width && y >= d.y && y <= d.y + d.height) << side.name;
      }
    }
  }
}

// The photo with no channel at 0 (so that black in a crop can only be padding)
// and, when `border` is given, its outermost rows and columns painted that
// colour (so that the photo's edge in a crop shows where it is repeated).
imaging::RgbImage without_black(const imaging::RgbImage& photo,
                                std::optional<std::array<uint8_t, 3>> border = {}) {
  imaging::RgbImage out = photo;
  for (auto& v : out.pixels) v = std::max<uint8_t>(v, 1);
  if (!border) return out;
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      if (x != 0 && y != 0 && x + 1 != out.width && y + 1 != out.height) continue;
      std::copy(border->begin(), border->end(), &out.pixels[(static_cast<size_t>(y) * out.width + x) * 3]);
    }
  }
  return out;
}

// The crop people see of a face whose template square reaches past its photo
// (a close portrait, a face at the photo's edge) is cut from the photo alone:
// no black padding, and the photo's edge in it at most once, along the
// crop's own border, not repeated into bands. A face whose square lies inside
// keeps the aligned crop it always had.
TEST_F(RealPhotos, ACropShowsOnlyThePhoto) {
  const Embedder embed = [](const imaging::RgbImage& crop) { return standard_->recognize(crop); };
  size_t cases_seen = 0, inside_seen = 0;
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("sample" + std::to_string(i + 1));
    const auto& photo = photos_[i];
    auto faces = detections_of(*standard_, photo);
    ASSERT_FALSE(faces.empty());

    // Faces inside their photo: the aligned crop, byte for byte.
    for (const auto& d : faces) {
      auto sim = similarity_to_template(d.landmarks);
      ASSERT_TRUE(sim.ok());
      if (!crop_inside(*sim, photo.width, photo.height)) continue;
      auto alone = analyze_detections(photo, {d}, embed);
      ASSERT_TRUE(alone.ok()) << alone.error();
      if (alone->faces.empty()) continue;
      ++inside_seen;
      EXPECT_EQ(alone->faces[0].crop.pixels, align_face(photo, *sim).crop.pixels);
    }

    const Detection d = *std::max_element(
        faces.begin(), faces.end(), [](const Detection& a, const Detection& b) { return a.width < b.width; });
    auto sim = similarity_to_template(d.landmarks);
    ASSERT_TRUE(sim.ok());
    // The template square's centre and half its side in the photo.
    const float det = sim->a * sim->a + sim->b * sim->b;
    const float du = 55.5f - sim->tx, dv = 55.5f - sim->ty;
    const float cx = (sim->a * du + sim->b * dv) / det, cy = (sim->a * dv - sim->b * du) / det;
    const float half = kCropSide / std::sqrt(det) / 2;
    struct Case {
      const char* name;
      float x0, y0, x1, y1;  // the part of the photo, in halves of the square from its centre
    } cases[] = {
        {"a portrait the face fills", -0.85f, -0.85f, 0.85f, 0.85f},
        {"the face fills the photo's height", -1e4f, -0.85f, 1e4f, 0.85f},
        {"the forehead at the photo's top", -1e4f, -0.8f, 1e4f, 1e4f},
        {"the face at the photo's left", -0.8f, -1e4f, 1e4f, 1e4f},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const long left = std::max(0L, std::lround(cx + c.x0 * half)),
                 top = std::max(0L, std::lround(cy + c.y0 * half));
      auto part = cut(photo, left, top, std::lround(cx + c.x1 * half), std::lround(cy + c.y1 * half));
      const auto plain = without_black(part);
      const auto marked = without_black(part, std::array<uint8_t, 3>{255, 1, 255});
      auto found = detections_of(*standard_, plain);
      // The same face in the part: the detection nearest to where it was.
      const float fx = d.x + d.width / 2 - left, fy = d.y + d.height / 2 - top;
      const auto nearest =
          std::min_element(found.begin(), found.end(), [&](const Detection& a, const Detection& b) {
            return std::hypot(a.x + a.width / 2 - fx, a.y + a.height / 2 - fy) <
                   std::hypot(b.x + b.width / 2 - fx, b.y + b.height / 2 - fy);
          });
      if (nearest == found.end() || std::hypot(nearest->x + nearest->width / 2 - fx,
                                               nearest->y + nearest->height / 2 - fy) > d.width / 4)
        continue;
      const Detection face = *nearest;
      auto in_part = similarity_to_template(face.landmarks);
      ASSERT_TRUE(in_part.ok());
      ASSERT_FALSE(crop_inside(*in_part, part.width, part.height)) << "the square reaches past the photo";
      // The same detection on both photos: the crops differ only where they show the edge.
      auto shown = analyze_detections(plain, {face}, embed);
      auto edged = analyze_detections(marked, {face}, embed);
      ASSERT_TRUE(shown.ok() && edged.ok());
      if (shown->faces.empty()) continue;  // the gates dropped it
      ASSERT_EQ(edged->faces.size(), 1u);
      ++cases_seen;
      const auto& crop = shown->faces[0].crop;
      ASSERT_EQ(crop.width, kCropSide);
      ASSERT_EQ(crop.height, kCropSide);
      EXPECT_EQ(std::count(crop.pixels.begin(), crop.pixels.end(), uint8_t{0}), 0) << "black padding";
      size_t edge_pixels = 0;
      for (size_t k = 0; k < crop.pixels.size(); k += 3) {
        edge_pixels += !std::equal(&crop.pixels[k], &crop.pixels[k] + 3, &edged->faces[0].crop.pixels[k]);
      }
      // A row's worth at most: the crop touches the edge with a corner or a
      // side, blended into the pixels next to it (repeated, it fills bands of
      // thousands).
      EXPECT_LE(edge_pixels, kCropSide) << "the photo's edge repeated";
    }
  }
  EXPECT_GE(inside_seen, 10u);
  EXPECT_GE(cases_seen, 18u) << "faces past their photo's edge that were kept";
}

TEST(FaceEngineSizes, OnlyExactly1280BuildsTheHighDetailDetector) {
  struct Case {
    uint32_t wished, built;
  } cases[] = {{1280, 1280}, {640, 640}, {0, 640}, {1279, 640}, {2560, 640}};
  for (const auto& c : cases) {
    auto engine = FaceEngine::create(c.wished);
    ASSERT_TRUE(engine.ok()) << engine.error();
    EXPECT_EQ((*engine)->detector_size(), c.built) << c.wished;
    EXPECT_EQ(face_model_version(c.wished), "yunet-2023mar-" + std::to_string(c.built) + "-t60+" +
                                                std::string(kRecognizerName) + "+grouping-v7");
  }
}

TEST(FaceEngineSizes, RecognizerNameFitsBetweenPlusSigns) {
  EXPECT_EQ(std::string(kRecognizerName).find_first_of("+%_"), std::string::npos);
  EXPECT_NE(face_model_version(640).find("+" + std::string(kRecognizerName) + "+"), std::string::npos);
}

}  // namespace
}  // namespace kavro::recognition
