// Search by photo through the real command, the real networks and the sample
// photos; the known people are made from embeddings the engine produced on
// those photos.
#include "photo_search/search.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "catalog/revision.h"
#include "imaging/decode.h"
#include "imaging/transform.h"
#include "photo_search/engine.h"
#include "recognition/models.h"
#include "support/pipes.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"
#include "support/fake_env.h"
#include "support/images.h"
#include "support/photos.h"

namespace kavro::photo_search {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Embedding = std::vector<float>;
using namespace std::chrono_literals;

// For unit vectors this is the cosine similarity. The second vector must be at least as long as
// the first.
float dot(const Embedding& a, const Embedding& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// A unit vector at similarity `c` to `a`, turned towards an axis (made
// orthogonal to `a` first), which no real face lies close to.
Embedding at_similarity(const Embedding& a, float c) {
  Embedding o = testing::axis(7);
  // The part of the axis that lies along `a` is taken out and the rest scaled to length 1. This
  // relies on `a` being a unit vector.
  float p = dot(a, o);
  for (size_t i = 0; i < o.size(); ++i) o[i] -= p * a[i];
  float n = std::sqrt(dot(o, o));
  for (auto& v : o) v /= n;
  Embedding out(a.size());
  // With o orthogonal to `a` and both of length 1, c * a + s * o has length 1 and its dot product
  // with `a` is c. For c = 0.98, s is about 0.199; for c = 1 it is 0 and the result is `a` itself.
  float s = std::sqrt(1 - c * c);
  for (size_t i = 0; i < a.size(); ++i) out[i] = c * a[i] + s * o[i];
  return out;
}

// Decodes with GLib rather than by undoing the base64 function under test, so an encoding error
// cannot cancel itself out. The result carries the width and height; its pixels are not filled in.
imaging::RgbImage decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  gsize len = 0;
  guchar* bytes = g_base64_decode(url.substr(prefix.size()).c_str(), &len);
  testing::start_vips_for_tests();
  VipsImage* img = vips_image_new_from_buffer(bytes, len, "", nullptr);
  imaging::RgbImage out;
  if (img) {
    out.width = uint32_t(img->Xsize);
    out.height = uint32_t(img->Ysize);
    // The image goes before the bytes are freed, because libvips reads from the caller's buffer
    // and does not copy it.
    g_object_unref(img);
  }
  g_free(bytes);
  EXPECT_TRUE(out.width > 0) << "not a JPEG";
  return out;
}

// The first sample photo resized (stretched when asked) to width x height,
// saved as a JPEG under `dir`.
fs::path resized_sample(const fs::path& dir, uint32_t width, uint32_t height) {
  auto decoded = imaging::decode_photo(testing::sample_photo_path(1));
  EXPECT_TRUE(decoded.ok());
  auto resized = imaging::resized_rgb(*decoded, width, height, imaging::ResizeFilter::Lanczos3);
  EXPECT_TRUE(resized.ok());
  auto bytes = imaging::jpeg_bytes(*resized, 92);
  EXPECT_TRUE(bytes.ok());
  // The size is part of the name, so one test can keep several sizes in the same directory.
  fs::path out = dir / ("sample1-" + std::to_string(width) + "x" + std::to_string(height) + ".jpg");
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete when its path is returned.
  std::ofstream(out, std::ios::binary) << *bytes;
  return out;
}

// A region of the first sample photo saved as a JPEG under `dir`.
fs::path sample_region(const fs::path& dir, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  auto region = imaging::cropped(testing::load_sample_photo(1), x, y, width, height);
  auto bytes = imaging::jpeg_bytes(region, 95);
  EXPECT_TRUE(bytes.ok());
  // The name holds the corner but not the size, so a second region from the same corner in the
  // same directory would replace the first.
  fs::path out = dir / ("region-" + std::to_string(x) + "-" + std::to_string(y) + ".jpg");
  std::ofstream(out, std::ios::binary) << *bytes;
  return out;
}

// Loading the networks is slow, so the suite builds one engine for size 640 and analyses the first
// sample photo once. Each test then gets its own cache, whose builder hands out that engine and
// counts the calls. Known people and rejections are made from the embeddings of that one analysis,
// which is why the searches can expect exact faces in a known order.
class SearchByPhoto : public testing::AppFixture {
 protected:
  static void SetUpTestSuite() {
    auto engine = recognition::FaceEngine::create(640);
    ASSERT_TRUE(engine.ok()) << engine.error();
    engine_ = new std::shared_ptr<const recognition::FaceEngine>(std::move(engine).value());
    auto scene = (*engine_)->analyze_scene(testing::load_sample_photo(1));
    ASSERT_TRUE(scene.ok()) << scene.error();
    // The tests use faces 0, 1 and 2 by index.
    ASSERT_GE(scene->faces.size(), 3u);
    sample1_ = new recognition::SceneAnalysis(std::move(scene).value());
  }
  static void TearDownTestSuite() {
    // Both pointers are still null when the set-up stopped early, and deleting null does nothing.
    delete engine_;
    delete sample1_;
  }

  void SetUp() override {
    // The base goes first: the steps after it use the app and the catalog.
    AppFixture::SetUp();
    builds_ = std::make_shared<std::atomic<int>>(0);
    use_engines({});
    auto lock = state().lock_catalog();
    folder_ = testing::add_folder(lock.db(), "/lib");
  }

  // Replaces the registered cache with one on the suite's engine (other sizes
  // are built for real), counting builds.
  void use_engines(SearchEngine::Hooks hooks) {
    // The builder holds the counter through its own shared pointer and not through the fixture, so
    // it does not depend on the fixture's lifetime.
    auto builds = builds_;
    hooks.build = [builds](uint32_t size) -> Result<std::shared_ptr<const recognition::FaceEngine>> {
      // Counted before the branch: handing out the suite's engine is a build too, as far as the
      // cache can tell.
      ++*builds;
      if (size == 640) return *engine_;
      KAVRO_ASSIGN_OR_RETURN(auto e, recognition::FaceEngine::create(size));
      return std::shared_ptr<const recognition::FaceEngine>(std::move(e));
    };
    // The test keeps the same object that the command finds in the app, so it can look at the
    // cache after a search.
    engines_ = std::make_shared<SearchEngine>(std::move(hooks));
    app().manage(engines_);
  }

  static const Embedding& face(size_t i) { return sample1_->faces[i].embedding; }

  // A person whose stored faces (one per sample, on photos of the library)
  // hold these embeddings.
  int64_t person(const std::vector<Embedding>& samples, std::optional<std::string> name = std::nullopt) {
    auto lock = state().lock_catalog();
    auto& db = lock.db();
    int64_t id = testing::add_person(db, name);
    for (const auto& e : samples) {
      // The counter keeps rising within a test, even after the rows are deleted, so no path is
      // used twice.
      int64_t photo = testing::add_photo(db, folder_, "/lib/p" + std::to_string(++photos_) + ".jpg");
      // The faces carry the model version of size 640, the size the suite's engine was built with.
      testing::add_face(db, {.photo = photo,
                             .person = id,
                             .blob = recognition::encode_embedding(e),
                             .model_version = recognition::face_model_version(640)});
    }
    return id;
  }

  // A face that belongs to no person and is marked rejected, so it counts as a rejection and adds
  // nobody to the known people.
  void rejected_face(const Embedding& e) {
    auto lock = state().lock_catalog();
    int64_t photo = testing::add_photo(lock.db(), folder_, "/lib/r" + std::to_string(++photos_) + ".jpg");
    testing::add_face(lock.db(), {.photo = photo,
                                  .blob = recognition::encode_embedding(e),
                                  .model_version = recognition::face_model_version(640),
                                  .rejected = 1,
                                  .assignment = "removed"});
  }

  void sql(const std::string& s) {
    auto lock = state().lock_catalog();
    testing::exec_ok(lock.db(), s);
  }

  // Goes through the command by its name, so the argument names and the JSON conversion are tested
  // along with the search.
  Result<Json> search(const fs::path& path) { return call("search_by_photo", {{"path", path.string()}}); }
  // A failure is recorded without stopping the test, and null JSON stands in for the answer.
  Json search_ok(const fs::path& path) {
    auto r = search(path);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }

  // In the order of the answer's faces, so index i here is face i there.
  static std::vector<std::string> outcomes(const Json& r) {
    std::vector<std::string> out;
    for (const auto& f : r["faces"]) out.push_back(f["outcome"].get<std::string>());
    return out;
  }
  // Takes one entry of the answer's faces, not the whole answer.
  static std::vector<int64_t> people_of(const Json& answer) {
    std::vector<int64_t> out;
    for (const auto& p : answer["people"]) out.push_back(p["id"].get<int64_t>());
    return out;
  }

  // Held by plain pointers so that TearDownTestSuite ends them, rather than the destruction of
  // statics at program exit.
  static inline std::shared_ptr<const recognition::FaceEngine>* engine_ = nullptr;
  static inline recognition::SceneAnalysis* sample1_ = nullptr;
  std::shared_ptr<std::atomic<int>> builds_;
  std::shared_ptr<SearchEngine> engines_;
  int64_t folder_ = 0;
  int photos_ = 0;
};

TEST_F(SearchByPhoto, FilesThatAreNoPhotosAreRefused) {
  fs::path text = temp_.path() / "notes.jpg";
  std::ofstream(text) << "just some text, not a photo\n";
  // Opening a pipe that nobody writes to would normally block, which is why each search below runs
  // inside without_waiting_on.
  testing::make_pipe(temp_.path() / "pipe.jpg");
  // Text under a photo's name, a path that does not exist, a directory and a pipe all have to give
  // the same message.
  for (const fs::path& p : {text, temp_.path() / "missing.jpg", temp_.path(), temp_.path() / "pipe.jpg"}) {
    auto r = testing::without_waiting_on(p, [&] { return search(p); });
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), kNotAPhoto);
  }
  // The file is decoded before the engine is taken, so a refused file never reaches the builder.
  EXPECT_EQ(*builds_, 0) << "nothing to analyse, no networks loaded";
  EXPECT_FALSE(engines_->cached_detector_size());
}

TEST_F(SearchByPhoto, ImageWithoutFacesAnswersOnlyThePreview) {
  // One person, so that knownPeople shows it counts the catalog and not the faces found.
  person({face(0)});
  auto pattern = testing::pattern_image(800, 600, 3);
  fs::path png = temp_.path() / "pattern.png";
  ASSERT_EQ(vips_pngsave(pattern.get(), png.c_str(), nullptr), 0);
  // Compared with the count after the search to show that no face was stored. The lock is a
  // temporary that ends with this statement, so it is free again when the search needs it.
  std::string faces_before = testing::scalar(state().lock_catalog().db(), "SELECT COUNT(*) FROM faces");

  Json r = search_ok(png);
  EXPECT_EQ(r["faces"], Json::array());
  EXPECT_EQ(r["uncompared"], Json::array());
  EXPECT_EQ(r["knownPeople"], 1);
  auto preview = decode_data_url(r["preview"]);
  // Both sides are within 1024, so the preview keeps the image's own size.
  EXPECT_EQ(preview.width, 800u);
  EXPECT_EQ(preview.height, 600u);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The order matters as well as the names: the vectors are compared element by element.
  EXPECT_EQ(keys, (std::vector<std::string>{"preview", "faces", "uncompared", "knownPeople"}));
  EXPECT_EQ(testing::scalar(state().lock_catalog().db(), "SELECT COUNT(*) FROM faces"), faces_before);
}

TEST_F(SearchByPhoto, WithoutPeopleEveryFaceIsUnknown) {
  Json r = search_ok(testing::sample_photo_path(1));
  // The suite's scene came from the same photo and the same engine, so the number of faces and
  // their order must agree.
  ASSERT_EQ(r["faces"].size(), sample1_->faces.size());
  EXPECT_EQ(r["knownPeople"], 0);
  for (size_t i = 0; i < r["faces"].size(); ++i) {
    const Json& f = r["faces"][i];
    std::vector<std::string> keys;
    for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bounds", "crop", "outcome", "people"}));
    EXPECT_EQ(f["outcome"], "unknown");
    EXPECT_EQ(f["people"], Json::array());
    ASSERT_EQ(f["bounds"].size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(f["bounds"][k].get<float>(), sample1_->faces[i].bounds[k]);
  }
  // 1920 x 1280 fitted into 1024 x 1024.
  auto preview = decode_data_url(r["preview"]);
  EXPECT_EQ(preview.width, 1024u);
  // 1280 * 1024 / 1920 is 682.67, rounded to 683.
  EXPECT_EQ(preview.height, 683u);
}

TEST_F(SearchByPhoto, KnownPersonMatchesOncePerPhoto) {
  // Two of the photo's faces stored as one person: the first face in order
  // takes the person, the second is compared without it.
  int64_t both = person({face(0), face(0), face(1), face(1)}, "Both");
  Json r = search_ok(testing::sample_photo_path(1));
  // Four samples, but one person: people are counted, not samples.
  EXPECT_EQ(r["knownPeople"], 1);
  EXPECT_EQ(outcomes(r)[0], "match");
  EXPECT_EQ(people_of(r["faces"][0]), std::vector<int64_t>{both});
  EXPECT_EQ(r["faces"][0]["people"][0]["name"], "Both");
  // Face 1 has samples of its own under this person, but face 0 has already taken them out of the
  // comparison, so nobody is left to match.
  EXPECT_EQ(outcomes(r)[1], "unknown");
  EXPECT_EQ(outcomes(r)[2], "unknown");

  // With someone else who looks like the second face, it goes to them.
  int64_t second = person({face(1)});
  r = search_ok(testing::sample_photo_path(1));
  EXPECT_EQ(r["knownPeople"], 2);
  EXPECT_EQ(people_of(r["faces"][0]), std::vector<int64_t>{both});
  // Face 0 still takes the first person. The new one is not excluded by that, so face 1 has
  // someone to match.
  EXPECT_EQ(outcomes(r)[1], "match");
  EXPECT_EQ(people_of(r["faces"][1]), std::vector<int64_t>{second});
}

TEST_F(SearchByPhoto, AmbiguousFaceAnswersThePeopleThatStillLoad) {
  // The flags say whose row is deleted before the search; the last two fields are what the first
  // face must then answer.
  struct Case {
    const char* name;
    bool first_gone, second_gone;
    std::string outcome;
    size_t people;
  };
  const Case cases[] = {
      {"both load", false, false, "ambiguous", 2},
      {"the runner-up is gone", false, true, "match", 1},
      {"the best is gone", true, false, "match", 1},
      {"both gone", true, true, "unknown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With foreign keys off, the tables can be emptied in any order. The cache is not touched, so
    // the cases share one engine.
    sql("PRAGMA foreign_keys=OFF; DELETE FROM faces; DELETE FROM people; DELETE FROM photos; "
        "PRAGMA foreign_keys=ON;");
    int64_t best = person({face(0)});
    // Face 0 has similarity 1 to the best person and 0.98 to this one, close enough together that
    // neither wins clearly.
    int64_t runner_up = person({at_similarity(face(0), 0.98f)});
    // People that vanish between the reads: their faces still name them.
    for (auto [gone, id] : {std::pair{c.first_gone, best}, std::pair{c.second_gone, runner_up}})
      if (gone) sql("PRAGMA foreign_keys=OFF; DELETE FROM people WHERE id=" + std::to_string(id) +
                    "; PRAGMA foreign_keys=ON;");
    Json r = search_ok(testing::sample_photo_path(1));
    // Still two when a person's row is gone, because the groups are made from the stored faces and
    // those remain.
    EXPECT_EQ(r["knownPeople"], 2);
    EXPECT_EQ(outcomes(r)[0], c.outcome);
    auto ids = people_of(r["faces"][0]);
    // Stops here on a wrong count, since the checks below read the first id.
    ASSERT_EQ(ids.size(), c.people);
    if (c.people == 2) {
      EXPECT_EQ(ids, (std::vector<int64_t>{best, runner_up})) << "best first";
    }
    if (c.people == 1) {
      // The one left is whichever person was not deleted.
      EXPECT_EQ(ids[0], c.first_gone ? runner_up : best);
    }
    // An ambiguous face excludes nobody: the other faces stay unknown.
    EXPECT_EQ(outcomes(r)[1], "unknown");
  }
}

TEST_F(SearchByPhoto, FacesLikeRejectedDetectionsAreDropped) {
  // Each case puts one rejected face at a chosen similarity to face 0, with or without a known
  // person who matches face 0 exactly. The cases at 0.55 and 0.62 lie on either side of the
  // rejection threshold.
  struct Case {
    const char* name;
    float rejected_similarity;
    bool known;
    std::optional<std::string> first_outcome;  // none: the face is dropped
  };
  const Case cases[] = {
      {"rejected itself, nobody matches", 1.0f, false, std::nullopt},
      {"just above the threshold", 0.62f, false, std::nullopt},
      {"below the threshold", 0.55f, false, "unknown"},
      {"closer to its person than to the rejection", 0.7f, true, "match"},
      {"as close to the rejection as to its person", 0.99f, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("PRAGMA foreign_keys=OFF; DELETE FROM faces; DELETE FROM people; DELETE FROM photos; "
        "PRAGMA foreign_keys=ON;");
    if (c.known) person({face(0)});
    // Made from face 0 alone, so the other faces of the photo are expected to stay.
    rejected_face(at_similarity(face(0), c.rejected_similarity));
    Json r = search_ok(testing::sample_photo_path(1));
    const size_t n = sample1_->faces.size();
    // A dropped face has an embedding, so it must not turn up among the boxes that could not be
    // compared.
    EXPECT_EQ(r["uncompared"].size(), uncompared_boxes(*sample1_).size()) << "dropped faces are not listed";
    if (!c.first_outcome) {
      ASSERT_EQ(r["faces"].size(), n - 1);
      // The first answer now has the box of the sample's second face, which shows that it was face
      // 0 that went and not another.
      for (int k = 0; k < 4; ++k)
        EXPECT_FLOAT_EQ(r["faces"][0]["bounds"][k].get<float>(), sample1_->faces[1].bounds[k]);
    } else {
      ASSERT_EQ(r["faces"].size(), n);
      EXPECT_EQ(outcomes(r)[0], *c.first_outcome);
    }
  }
}

TEST_F(SearchByPhoto, LargeImagesGiveSmallPreviewsAndCrops) {
  // The 3:2 photo is stretched to 4:3, so the preview is 1024 wide and 3000 * 1024 / 4000 = 768
  // high.
  Json r = search_ok(resized_sample(temp_.path(), 4000, 3000));
  auto preview = decode_data_url(r["preview"]);
  EXPECT_EQ(preview.width, 1024u);
  EXPECT_EQ(preview.height, 768u);
  ASSERT_FALSE(r["faces"].empty());
  for (const auto& f : r["faces"]) {
    auto crop = decode_data_url(f["crop"]);
    // At this size every face's square is larger than the limit, so each crop is scaled down to
    // exactly that side.
    EXPECT_EQ(crop.width, kCropMaxSide);
    EXPECT_EQ(crop.height, kCropMaxSide);
  }

  // Faces of about 100 pixels: crops are kept at their own size, and the
  // preview is the image itself.
  r = search_ok(resized_sample(temp_.path(), 960, 640));
  preview = decode_data_url(r["preview"]);
  EXPECT_EQ(preview.width, 960u);
  EXPECT_EQ(preview.height, 640u);
  ASSERT_FALSE(r["faces"].empty());
  for (const auto& f : r["faces"]) {
    recognition::Bounds b{f["bounds"][0].get<float>(), f["bounds"][1].get<float>(), f["bounds"][2].get<float>(),
                          f["bounds"][3].get<float>()};
    // The expected side is worked out from the box in the answer, by the same function the search
    // used.
    uint32_t side = crop_square(b, 960, 640).side;
    // Guards the two checks below: from the limit upwards, they would no longer show that a small
    // crop keeps its own size.
    ASSERT_LT(side, kCropMaxSide);
    auto crop = decode_data_url(f["crop"]);
    EXPECT_EQ(crop.width, side);
    EXPECT_EQ(crop.height, side);
  }
}

TEST_F(SearchByPhoto, FacesAtTheEdges) {
  // The first face's box in the photo, in pixels.
  const auto& b = sample1_->faces[0].bounds;
  // Boxes are fractions of the image, so they are multiplied by these to get pixels.
  const uint32_t W = 1920, H = 1280;
  {
    SCOPED_TRACE("a face cut by the left edge fails the quality gates");
    // The region starts 30% of the way into the face, so its left part is missing from the new
    // image.
    uint32_t x0 = uint32_t((b[0] + b[2] * 0.3f) * W);
    Json r = search_ok(sample_region(temp_.path(), x0, 0, W - x0, H));
    ASSERT_EQ(r["uncompared"].size(), 1u);
    EXPECT_EQ(r["uncompared"][0][0], 0.0f) << "the box starts at the edge";
    EXPECT_EQ(r["faces"].size(), 1u) << "the whole face to its right is compared";
  }
  {
    SCOPED_TRACE("a face in the top-right corner gets a square crop inside the image");
    const auto& c = sample1_->faces[2].bounds;
    // Leaves 40 pixels to the right of the face and 30 above it, less than the enlarged square
    // needs, so it has to be shifted both ways. The subtraction is unsigned: the face must lie at
    // least 30 pixels below the top of the photo.
    uint32_t right = uint32_t((c[0] + c[2]) * W) + 40, top = uint32_t(c[1] * H) - 30;
    Json r = search_ok(sample_region(temp_.path(), 0, top, right, H - top));
    // The answer whose box reaches furthest right.
    const Json* corner = nullptr;
    recognition::Bounds got{};
    for (const auto& f : r["faces"]) {
      recognition::Bounds fb{f["bounds"][0].get<float>(), f["bounds"][1].get<float>(),
                             f["bounds"][2].get<float>(), f["bounds"][3].get<float>()};
      // The comma joins both assignments under the one condition, so the answer and its box change
      // together.
      if (!corner || fb[0] + fb[2] > got[0] + got[2]) corner = &f, got = fb;
    }
    ASSERT_TRUE(corner);
    // This and the next check make sure the face really lies near both edges; otherwise the shift
    // below would not be tested.
    ASSERT_GT(got[0] + got[2], 0.95f);
    ASSERT_LT(got[1], 0.05f);
    CropSquare square = crop_square(got, right, H - top);
    // Shifted left into the image (up to the truncation of a fractional side).
    EXPECT_LE(square.x + square.side, right);
    // With a width of 1000 and a side of 300.7, left is 699.3 and is cut to 699, the side is cut
    // to 300, and together they reach 999, one pixel short of the edge.
    EXPECT_GE(square.x + square.side + 1, right);
    EXPECT_EQ(square.y, 0u) << "shifted down into the image";
    auto crop = decode_data_url((*corner)["crop"]);
    EXPECT_EQ(crop.width, kCropMaxSide);
    EXPECT_EQ(crop.height, kCropMaxSide);
  }
}

TEST_F(SearchByPhoto, EngineIsReusedUntilTheDetectorSizeChanges) {
  search_ok(testing::sample_photo_path(1));
  search_ok(testing::sample_photo_path(1));
  // The second search found the engine of the first.
  EXPECT_EQ(*builds_, 1);
  EXPECT_EQ(engines_->cached_detector_size(), 640u);

  // The size is read from the catalog in each search, so the change takes effect without a new
  // cache.
  sql("UPDATE face_index_state SET detector_size=1280");
  Json r = search_ok(testing::sample_photo_path(1));
  // The other size does not fit the cached engine, so the builder runs again and this time loads
  // real networks.
  EXPECT_EQ(*builds_, 2);
  EXPECT_EQ(engines_->cached_detector_size(), 1280u);
  // A lower limit and not an exact count, because another detector size may find a different
  // number of faces.
  EXPECT_GE(r["faces"].size(), 3u);
}

TEST_F(SearchByPhoto, IdleEngineIsReleasedAfterTheSearch) {
  // The clock stands still during the search and jumps three minutes on.
  auto clock = std::make_shared<testing::FakeEnv>();
  clock->use_manual_clock();
  SearchEngine::Hooks hooks;
  // With no `now` hook given, this one clock drives both the last-use stamp and the waits of the
  // release.
  hooks.env = clock;
  use_engines(std::move(hooks));

  search_ok(testing::sample_photo_path(1));
  EXPECT_TRUE(engines_->release_watched());
  // Passes the release's wait of 180 s as well as the limit of 179 whole seconds. The wait loop
  // below is measured on the real clock, since this one moves only when told to.
  clock->advance(181s);
  // The release's own thread lets go of the engine and ends its watch:
  // waited for, with a limit far past what any load makes of it.
  auto deadline = Clock::now() + 120s;
  while (engines_->release_watched() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(engines_->cached_detector_size());
  EXPECT_FALSE(engines_->release_watched());
}

TEST_F(SearchByPhoto, OnlyASuccessfulSearchSchedulesARelease) {
  // The engine's idle measure and the release's waits read clocks that only
  // the test moves.
  auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1000s);
  auto clock = std::make_shared<testing::FakeEnv>();
  clock->use_manual_clock();
  SearchEngine::Hooks hooks;
  // Kept apart from the release's clock, so the engine can be overdue by this measure while the
  // release is still waiting.
  hooks.now = [now] { return *now; };
  hooks.env = clock;
  use_engines(std::move(hooks));
  // Fills the cache without a search, so an engine is there that nothing has scheduled for
  // release.
  ASSERT_TRUE(engines_->take(640).ok());
  // Fails while decoding, long before the call that tells the cache a search has ended.
  ASSERT_FALSE(search(temp_.path() / "missing.jpg").ok());
  EXPECT_FALSE(engines_->release_watched());
  EXPECT_EQ(engines_->cached_detector_size(), 640u);

  search_ok(testing::sample_photo_path(1));
  ASSERT_TRUE(engines_->release_watched());
  *now += 181s;
  ASSERT_TRUE(clock->wait_deadlines_ahead()) << "the release waits for its time";
  // By its own measure the engine is now 181 s idle, yet it stays until the release thread wakes
  // and looks.
  EXPECT_EQ(engines_->cached_detector_size(), 640u) << "nothing is released before the check runs";
  clock->advance(181s);
  auto deadline = Clock::now() + 120s;
  while (engines_->release_watched() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(engines_->cached_detector_size());
}

// Calls the check directly instead of waiting for the release thread, so the limit itself is
// tested: 179999 ms counts as 179 whole seconds and keeps the engine, 180 s does not.
TEST(SearchEngineCache, ReleasesOnlyAfterMoreThan179WholeSeconds) {
  struct Case {
    Clock::duration idle;
    bool released;
  };
  const Case cases[] = {{0s, false}, {179s, false}, {179999ms, false}, {180s, true}, {3600s, true}};
  for (const auto& c : cases) {
    auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1000s);
    SearchEngine::Hooks hooks;
    hooks.now = [now] { return *now; };
    // A null engine is enough here: the cache notes that an entry exists and never looks inside
    // the engine.
    hooks.build = [](uint32_t) -> Result<std::shared_ptr<const recognition::FaceEngine>> {
      return std::shared_ptr<const recognition::FaceEngine>();
    };
    SearchEngine engines(hooks);
    engines.release_if_idle();  // nothing cached: nothing to do
    ASSERT_TRUE(engines.take(640).ok());
    *now += c.idle;
    engines.release_if_idle();
    // An empty size means the cache is empty, so the negation reads as released.
    EXPECT_EQ(!engines.cached_detector_size(), c.released) << c.idle.count();
  }
  // The default wait is one second more than the limit, so a check that runs on time already finds
  // an unused engine overdue.
  EXPECT_EQ(SearchEngine().release_delay(), 180s);
}

TEST(SearchEngineCache, FailedBuildLeavesTheCacheEmpty) {
  SearchEngine::Hooks hooks;
  hooks.build = [](uint32_t size) -> Result<std::shared_ptr<const recognition::FaceEngine>> {
    if (size == 1280) return fail("Could not load local face model: broken");
    return std::shared_ptr<const recognition::FaceEngine>();
  };
  SearchEngine engines(hooks);
  // Fills the cache first, so that the failing build has an engine to displace.
  ASSERT_TRUE(engines.take(640).ok());
  auto r = engines.take(1280);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not load local face model: broken");
  // The old engine was dropped before the build was tried and does not come back when that fails.
  EXPECT_FALSE(engines.cached_detector_size());
}

TEST(PhotoSearchParts, CropSquareStaysInsideTheImage) {
  struct Case {
    const char* name;
    recognition::Bounds bounds;
    uint32_t width, height;
    CropSquare expected;
  };
  // In the bottom-right case the box is 100 x 80, so the side is 160; left would be 870 and top
  // 680, and they are pulled back to 840 and 640. In the off-centre case 450 * 1.6 = 720 is cut to
  // the height of 500, and left moves from 550 to 500. The empty box gets a side of 1, and 49.5 is
  // cut to 49.
  const Case cases[] = {
      {"300-pixel face in 4000 x 3000", {0.4f, 0.4f, 0.075f, 0.1f}, 4000, 3000, {1510, 1110, 480}},
      {"top-left corner", {0.0f, 0.0f, 0.1f, 0.1f}, 1000, 800, {0, 0, 160}},
      {"bottom-right corner", {0.9f, 0.9f, 0.1f, 0.1f}, 1000, 800, {840, 640, 160}},
      {"wider than the image is high", {0.1f, 0.1f, 0.8f, 0.5f}, 1000, 500, {250, 0, 500}},
      {"off-centre large face", {0.6f, 0.0f, 0.4f, 0.9f}, 1000, 500, {500, 0, 500}},
      {"empty box", {0.5f, 0.5f, 0.0f, 0.0f}, 100, 100, {49, 49, 1}},
  };
  for (const auto& c : cases) {
    CropSquare got = crop_square(c.bounds, c.width, c.height);
    EXPECT_EQ(got.x, c.expected.x) << c.name;
    EXPECT_EQ(got.y, c.expected.y) << c.name;
    EXPECT_EQ(got.side, c.expected.side) << c.name;
    // Checked apart from the exact values, because this is the rule a caller relies on when it
    // cuts the crop.
    EXPECT_LE(got.x + got.side, c.width) << c.name;
    EXPECT_LE(got.y + got.side, c.height) << c.name;
  }
}

TEST(PhotoSearchParts, UncomparedAreDetectionsWithoutEmbeddingButNoReprints) {
  recognition::SceneAnalysis scene;
  // One face, so that index 0 in the second subject refers to something.
  scene.faces.resize(1);
  // x differs from subject to subject, which lets the checks below tell which boxes were kept.
  auto subject = [](std::optional<size_t> face, float x, bool reprint) {
    recognition::Subject s;
    s.face = face;
    s.bounds = {x, 0.1f, 0.1f, 0.1f};
    s.reprint = reprint;
    return s;
  };
  // The second is left out because it has a face and the third because it is a reprint, so 0.1 and
  // 0.7 remain, in that order.
  scene.subjects = {subject(std::nullopt, 0.1f, false), subject(0, 0.3f, false),
                    subject(std::nullopt, 0.5f, true), subject(std::nullopt, 0.7f, false)};
  auto boxes = uncompared_boxes(scene);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0][0], 0.1f);
  EXPECT_EQ(boxes[1][0], 0.7f);
}

TEST(PhotoSearchParts, Base64FollowsTheStandardAlphabetWithPadding) {
  // The test vectors of RFC 4648, section 10, and the last two letters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  // The last case also covers bytes above 127: 0xFB 0xFF splits into 62, 63 and 60, which are "+",
  // "/" and "8", followed by one padding sign.
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
}

TEST(PhotoSearchParts, DataUrlOfAnImage) {
  // 3 x 2 pixels of three bytes each make the 18 bytes.
  imaging::RgbImage img{3, 2, std::vector<uint8_t>(18, 200)};
  auto url = jpeg_data_url(img);
  ASSERT_TRUE(url.ok()) << url.error();
  auto back = decode_data_url(*url);
  EXPECT_EQ(back.width, 3u);
  EXPECT_EQ(back.height, 2u);

  // 4 x 4 pixels would need 48 bytes and there are none, so the encoder has to refuse the image.
  auto broken = jpeg_data_url(imaging::RgbImage{4, 4, {}});
  ASSERT_FALSE(broken.ok());
  // Only the beginning is compared, because the rest of the message comes from the encoder.
  EXPECT_EQ(broken.error().rfind("Could not encode the preview: ", 0), 0u) << broken.error();
}

}  // namespace
}  // namespace kavro::photo_search
