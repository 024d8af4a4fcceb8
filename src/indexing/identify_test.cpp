#include "indexing/identify.h"

#include <gtest/gtest.h>

#include <cmath>

#include "recognition/models.h"
#include "recognition/thresholds.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::indexing {
namespace {

using testing::axis;
using testing::toward;

std::vector<std::vector<float>> samples_at(std::initializer_list<float> sims) {
  std::vector<std::vector<float>> out;
  size_t k = 1;
  for (float c : sims) out.push_back(toward(c, k++));
  return out;
}

TEST(GroupScore, MeanOfTheBestThreeAboveTheFloor) {
  struct Case {
    std::vector<std::vector<float>> samples;
    std::optional<float> expected;
  };
  std::vector<float> short_sample(10, 0.1f);
  const Case cases[] = {
      {samples_at({0.25f, 0.75f, 0.1f, 0.5f}), (0.75f + 0.5f + 0.25f) / 3.0f},
      {samples_at({0.39f, 0.38f}), std::nullopt},
      {samples_at({0.5f}), 0.5f},
      {samples_at({0.4f}), 0.4f},  // the floor is inclusive
      {{}, std::nullopt},
      {{short_sample, toward(0.8f)}, (0.8f + -1.0f) / 2.0f},  // another length counts as -1
  };
  for (const auto& c : cases) {
    auto got = group_score(c.samples, axis(0));
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_FLOAT_EQ(*got, *c.expected);
    }
  }
}

TEST(Similarity, MismatchedOrEmptyIsMinusOne) {
  EXPECT_EQ(similarity(std::vector<float>{}, std::vector<float>{}), -1.0f);
  EXPECT_EQ(similarity(std::vector<float>{1, 0}, std::vector<float>{1}), -1.0f);
  EXPECT_FLOAT_EQ(similarity(toward(0.3f), axis(0)), 0.3f);
}

std::vector<Group> groups_scoring(std::initializer_list<float> scores) {
  std::vector<Group> out;
  int64_t person = 100;
  size_t k = 1;
  for (float s : scores) out.push_back(Group{{toward(s, k++)}, person++});
  return out;
}

TEST(Identify, ClearWinnerAmbiguityAndNone) {
  // Scores around the threshold the shipped recognizer was calibrated for.
  const float t = recognition::kIdentifyThreshold;
  struct Case {
    const char* name;
    std::vector<Group> groups;
    std::set<int64_t> leave_out;
    Identification expected;
  };
  const Case cases[] = {
      {"clear winner", groups_scoring({t + 0.14f, t + 0.04f}), {}, Match{0}},
      {"too close", groups_scoring({t + 0.14f, t + 0.12f}), {}, Ambiguous{0, 1}},
      {"runner-up below the threshold", groups_scoring({t - 0.01f, t + 0.14f}), {}, Match{1}},
      {"exactly the threshold", groups_scoring({t}), {}, Match{0}},
      {"just below it", groups_scoring({std::nextafter(t, 0.0f)}), {}, NoMatch{}},
      {"all below", groups_scoring({t - 0.01f, t - 0.16f}), {}, NoMatch{}},
      {"no groups", {}, {}, NoMatch{}},
      {"equal scores keep list order", groups_scoring({t + 0.04f, t + 0.04f}), {}, Ambiguous{0, 1}},
      {"second best ranked", groups_scoring({t + 0.04f, t + 0.24f, t + 0.22f}), {}, Ambiguous{1, 2}},
      {"left out even at 1", groups_scoring({1.0f, t + 0.04f}), {100}, Match{1}},
      {"the only group left out", groups_scoring({1.0f}), {100}, NoMatch{}},
  };
  for (const auto& c : cases) {
    auto got = identify(c.groups, axis(0), c.leave_out);
    ASSERT_EQ(got.index(), c.expected.index()) << c.name;
    if (auto* m = std::get_if<Match>(&got)) {
      EXPECT_EQ(m->group, std::get<Match>(c.expected).group) << c.name;
    }
    if (auto* a = std::get_if<Ambiguous>(&got)) {
      EXPECT_EQ(a->best, std::get<Ambiguous>(c.expected).best) << c.name;
      EXPECT_EQ(a->second, std::get<Ambiguous>(c.expected).second) << c.name;
    }
  }
}

TEST(LooksRejected, RejectionAgainstTheOwnGroup) {
  const float r = recognition::kRejectThreshold;
  Group matched{{toward(r + 0.2f, 5)}, 1};  // the face's own group scores r + 0.2
  Group unscored{{toward(0.1f, 5)}, 2};
  struct Case {
    float rejection;
    const Group* group;
    bool expected;
  };
  const Case cases[] = {
      {r + 0.15f, &matched, true},  // within 0.06 of the own group's score
      {r + 0.10f, &matched, false},
      {std::nextafter(r, 0.0f), nullptr, false},
      {std::nextafter(r, 0.0f), &matched, false},
      {r, nullptr, true},             // the threshold is inclusive
      {r + 0.05f, &unscored, true},  // a group without a score does not vouch
  };
  for (const auto& c : cases) {
    std::vector<std::vector<float>> rejections{toward(0.1f, 7), toward(c.rejection, 8)};
    EXPECT_EQ(looks_rejected(rejections, axis(0), c.group), c.expected) << c.rejection;
  }
  EXPECT_FALSE(looks_rejected({}, axis(0), static_cast<const Group*>(nullptr)));
}

class GroupLoading : public testing::AppFixture {
 protected:
  std::vector<uint8_t> blob(float c, size_t k = 1) { return recognition::encode_embedding(toward(c, k)); }
  std::string v640 = recognition::face_model_version(640);
};

TEST_F(GroupLoading, TwelveLowestDecodableSamplesOfVisibleCurrentFaces) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  int64_t folder = testing::add_folder(db, "/lib");
  int64_t gone = testing::add_folder(db, "/gone");
  int64_t photo = testing::add_photo(db, folder, "/lib/a.jpg");
  int64_t lost = testing::add_photo(db, gone, "/gone/b.jpg");
  int64_t late = testing::add_person(db);
  int64_t many = testing::add_person(db);
  // `late`'s first face has another model version, so `many` comes first.
  testing::add_face(db, {.photo = photo, .person = late, .blob = blob(0.5f), .model_version = "other+x+v"});
  std::vector<uint8_t> broken(2047, 0);
  std::vector<int64_t> many_faces;
  for (int i = 0; i < 20; ++i) {
    auto b = i == 0 ? broken : blob(0.01f * static_cast<float>(i + 1), 2);
    many_faces.push_back(
        testing::add_face(db, {.photo = photo, .person = many, .blob = b, .model_version = v640}));
  }
  testing::add_face(
      db, {.photo = photo, .person = late, .blob = blob(0.9f), .model_version = v640, .ignored = 1});
  testing::add_face(db, {.photo = lost, .person = late, .blob = blob(0.8f), .model_version = v640});
  testing::add_face(db, {.photo = photo, .person = late, .blob = blob(0.3f), .model_version = v640});
  testing::add_face(db, {.photo = photo, .person = std::nullopt, .blob = blob(0.3f), .model_version = v640});
  testing::orphan_photo(db, lost);

  auto groups = load_groups(db);
  ASSERT_TRUE(groups.ok()) << groups.error();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].person_id, many);
  ASSERT_EQ((*groups)[0].samples.size(), 12u);
  // The broken first blob is skipped; faces 2..13 are the samples.
  EXPECT_FLOAT_EQ((*groups)[0].samples.front()[0], 0.02f);
  EXPECT_FLOAT_EQ((*groups)[0].samples.back()[0], 0.13f);
  EXPECT_EQ((*groups)[1].person_id, late);
  ASSERT_EQ((*groups)[1].samples.size(), 1u);
  EXPECT_FLOAT_EQ((*groups)[1].samples[0][0], 0.3f);
}

TEST_F(GroupLoading, DetectorSizeChoosesTheVersionAndNullEmbeddingsFail) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  int64_t folder = testing::add_folder(db, "/lib");
  int64_t photo = testing::add_photo(db, folder, "/lib/a.jpg");
  int64_t p = testing::add_person(db);
  testing::add_face(db, {.photo = photo,
                         .person = p,
                         .blob = blob(0.5f),
                         .model_version = recognition::face_model_version(1280)});
  EXPECT_TRUE(load_groups(db)->empty());
  testing::exec_ok(db, "UPDATE face_index_state SET detector_size=1280");
  EXPECT_EQ(load_groups(db)->size(), 1u);
  testing::exec_ok(db, "UPDATE faces SET embedding=NULL");
  auto r = load_groups(db);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Null"), std::string::npos);
}

TEST_F(GroupLoading, RejectionsOfTheCurrentRecognizerAtAnySize) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  int64_t gone = testing::add_folder(db, "/gone");
  int64_t photo = testing::add_photo(db, gone, "/gone/a.jpg");
  auto rejected = [&](const std::string& version, std::vector<uint8_t> b, std::string source = "removed") {
    testing::add_face(db, {.photo = photo,
                           .blob = std::move(b),
                           .model_version = version,
                           .ignored = 1,
                           .rejected = 1,
                           .assignment = source});
  };
  rejected(recognition::face_model_version(640), blob(0.1f));
  rejected(recognition::face_model_version(1280), blob(0.2f));
  rejected("yunet-2023mar-640-t60+arcface-w600k-r50+grouping-v7", blob(0.3f));
  rejected(recognition::face_model_version(640), {});
  rejected(recognition::face_model_version(640), blob(0.4f), "automatic");
  testing::orphan_photo(db, photo);  // rejections ignore folders

  auto r = load_rejections(db);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_FLOAT_EQ((*r)[0][0] + (*r)[1][0], 0.3f);
}

}  // namespace
}  // namespace kavro::indexing
