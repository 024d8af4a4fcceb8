/*
 * Checks the scoring, identification and rejection rules on hand-built embeddings, holds the
 * search through candidate positions to a plain reference, and last reads groups and rejections
 * back from a fixture catalog. The hand-built vectors have a chosen similarity to axis(0), so the
 * expected outcomes follow by arithmetic. For the comparison, library() draws people and faces
 * from a seed, PersonGroups picks the candidates, identify scores them, and every_group works out
 * the outcome again without candidates. The catalog tests take the catalog lock first, as the
 * database is reached through it, and insert their rows before they load.
 */
#include "indexing/identify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "recognition/models.h"
#include "recognition/thresholds.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::indexing {
namespace {

using testing::axis;
using testing::toward;

// The second argument of toward changes from sample to sample, while each sample's similarity to
// axis(0) stays the number given.
std::vector<std::vector<float>> samples_at(std::initializer_list<float> sims) {
  std::vector<std::vector<float>> out;
  size_t k = 1;
  for (float c : sims) out.push_back(toward(c, k++));
  return out;
}

// The floor is tested on the best sample alone: in the first case 0.25 lies below 0.40 and still
// enters the mean, (0.75 + 0.5 + 0.25) / 3 = 0.5, while 0.1 is dropped as the fourth best. The -1
// of a sample of another length enters too, so a group can score below zero: (0.8 - 1) / 2 = -0.1.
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
  // Two empty spans agree in length, so a check of the lengths alone would let them through with a
  // sum of 0.
  EXPECT_EQ(similarity(std::vector<float>{}, std::vector<float>{}), -1.0f);
  EXPECT_EQ(similarity(std::vector<float>{1, 0}, std::vector<float>{1}), -1.0f);
  EXPECT_FLOAT_EQ(similarity(toward(0.3f), axis(0)), 0.3f);
}

// With one sample in each group, the group's score is that sample's similarity. Ids count up from
// 100 in list order, which the cases that leave out person 100 rely on to drop position 0.
std::vector<Group> groups_scoring(std::initializer_list<float> scores) {
  std::vector<Group> out;
  int64_t person = 100;
  size_t k = 1;
  for (float s : scores) out.push_back(Group{{toward(s, k++)}, person++});
  return out;
}

// Scores are offsets from the threshold, so the cases keep their meaning when it is recalibrated.
// A lead of 0.10 wins and one of 0.02 is ambiguous, the margin being 0.06. Groups below the
// threshold drop out before the margin is looked at, so they can neither win nor make a winner
// ambiguous.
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
    // The alternative is asserted first because std::get on the expected value throws when it
    // holds another one.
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

// Identification as it was first written: every group scored, its samples
// one by one in 32-bit floats. The identification through the sketches must
// give exactly its outcome, ties and ambiguities included.
namespace every_group {
bool higher(float a, float b) { return a > b; }
// Adds the similarities from the largest down in float. The order matters: the comparison includes
// thresholds one rounding away from a score, where a sum rounded differently could change the
// outcome.
std::optional<float> score(const std::vector<std::vector<float>>& samples, std::span<const float> embedding) {
  if (samples.empty()) return std::nullopt;
  std::vector<float> sims;
  for (const auto& s : samples) sims.push_back(similarity(s, embedding));
  std::stable_sort(sims.begin(), sims.end(), higher);
  if (sims.front() < 0.40f) return std::nullopt;
  size_t n = std::min<size_t>(sims.size(), 3);
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += sims[i];
  return sum / static_cast<float>(n);
}
Identification identify(const std::vector<Group>& groups, std::span<const float> embedding,
                        const std::set<int64_t>& leave_out, float threshold) {
  std::vector<std::pair<size_t, float>> kept;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (leave_out.count(groups[i].person_id)) continue;
    auto s = score(groups[i].samples, embedding);
    if (s && *s >= threshold) kept.emplace_back(i, *s);
  }
  // A stable sort keeps equal scores in list order, which decides which group of a tie is named
  // best and which second.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return higher(a.second, b.second); });
  if (kept.empty()) return NoMatch{};
  if (kept.size() >= 2 && kept[0].second - kept[1].second < 0.06f) return Ambiguous{kept[0].first, kept[1].first};
  return Match{kept[0].first};
}
}  // namespace every_group

// Ambiguous outcomes must agree in order as well: best and second swapped count as different.
bool same(const Identification& a, const Identification& b) {
  if (a.index() != b.index()) return false;
  if (auto* m = std::get_if<Match>(&a)) return m->group == std::get<Match>(b).group;
  if (auto* x = std::get_if<Ambiguous>(&a))
    return x->best == std::get<Ambiguous>(b).best && x->second == std::get<Ambiguous>(b).second;
  return true;
}

// People whose samples lie around a few faces at every distance from them,
// some of them copies of one another (equal scores), some within a rounding
// of the threshold or the sample floor, now and then a sample of another
// length or one that is not finite.
struct Library {
  std::vector<Group> groups;
  std::vector<std::vector<float>> faces;  // to identify
};
// Draws everything from one generator, so a failing seed can be run again. The order of the draws
// is part of the data: one more call to random() changes all that follows it for that seed.
Library library(uint32_t seed, size_t length) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  // Scales to length 1, so that the dot product of two such vectors is their cosine.
  auto unit = [](std::vector<float> v) {
    float n = 0;
    for (float x : v) n += x * x;
    for (auto& x : v) x /= std::sqrt(n);
    return v;
  };
  std::vector<std::vector<float>> centres(1 + random() % 4, std::vector<float>(length));
  for (auto& c : centres) {
    for (auto& x : c) x = u(random);
    c = unit(c);
  }
  // The noise is per component, so its effect grows with the length. At 512 components a spread of
  // 0.1 adds a vector about 0.1 * sqrt(512 / 3) = 1.3 long to one of length 1, which leaves a
  // similarity of about 0.6 to the centre.
  auto around = [&](const std::vector<float>& c, float spread) {
    auto v = c;
    for (auto& x : v) x += u(random) * spread;
    return unit(v);
  };
  Library lib;
  // Now and then only a few people, so that one of them wins clearly.
  const size_t people = seed % 3 == 1 ? 1 + random() % 6 : 1 + random() % 300;
  for (size_t p = 0; p < people; ++p) {
    // The copy gets an id of its own, so two people tie on every face. Each turn of the loop adds
    // one group, copied or new, so position p holds person 5000 + p.
    if (!lib.groups.empty() && random() % 9 == 0) {
      Group copy = lib.groups[random() % lib.groups.size()];
      copy.person_id = int64_t(5000 + p);
      lib.groups.push_back(std::move(copy));
      continue;
    }
    Group g{{}, int64_t(5000 + p)};
    const auto& c = centres[random() % centres.size()];
    // From 0, where the samples practically equal the centre, up to 0.297, where at 512 components
    // they fall to a similarity of about 0.25, under the sample floor.
    const float spread = float(random() % 100) * 0.003f;
    for (size_t s = 1 + random() % 14; s > 0; --s) {
      // Scores -1 against faces of the usual length and so pulls down the mean when it is among
      // the best three.
      if (random() % 60 == 0) {
        g.samples.push_back(std::vector<float>(length + 1, 0.04f));
      } else if (random() % 80 == 0) {
        auto v = around(c, spread);
        v[random() % length] = std::numeric_limits<float>::quiet_NaN();
        g.samples.push_back(v);
      } else {
        g.samples.push_back(around(c, spread));
      }
    }
    // Up to 14 samples are drawn and the surplus cut, so full groups come up often.
    if (g.samples.size() > kGroupSamples) g.samples.resize(kGroupSamples);
    lib.groups.push_back(std::move(g));
  }
  for (int f = 0; f < 12; ++f) {
    // Taken as it stands, so now and then this face is itself of another length or holds a NaN.
    if (f == 11 && !lib.groups.empty() && !lib.groups[0].samples.empty()) {
      lib.faces.push_back(lib.groups[0].samples[0]);  // a sample itself
      continue;
    }
    lib.faces.push_back(around(centres[random() % centres.size()], float(random() % 60) * 0.005f));
  }
  return lib;
}

// Both overloads of identify must agree with the reference over 150 seeds, 4 thresholds and 12
// faces, 7200 comparisons in all.
TEST(Identify, SameAsScoringEveryGroup) {
  size_t matches = 0, ambiguous = 0, none = 0, near_threshold = 0;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    const size_t length = seed % 3 == 0 ? 512 : 16 + seed % 50;
    const Library lib = library(seed, length);
    const PersonGroups groups(lib.groups);
    // The spans only view lib.faces, so lib has to outlive them unchanged.
    std::vector<std::span<const float>> faces(lib.faces.begin(), lib.faces.end());
    for (const float threshold : {recognition::kIdentifyThreshold, 0.3f, 0.6f, 0.85f}) {
      // The threshold a rounding away from a score that occurs, too.
      float t = threshold;
      // For one seed in four the threshold is taken from a group's score for the first face. When
      // the seed is a multiple of 8 it equals the score, which must still count; otherwise it is
      // the next float above, and the group just misses.
      if (seed % 4 == 0 && !lib.groups.empty()) {
        if (auto s = every_group::score(lib.groups[seed % lib.groups.size()].samples, lib.faces[0])) {
          t = seed % 8 == 0 ? *s : std::nextafter(*s, 1.0f);
          ++near_threshold;
        }
      }
      // Worked out once for all faces, before anyone is left out; identify itself must still pass
      // over the left-out person among the candidates.
      const auto reaching = groups.reaching(faces, identify_floor(t));
      for (size_t f = 0; f < faces.size(); ++f) {
        std::set<int64_t> leave_out;
        if (f % 3 == 1 && !lib.groups.empty()) leave_out.insert(lib.groups[f % lib.groups.size()].person_id);
        const Identification expected = every_group::identify(lib.groups, faces[f], leave_out, t);
        ASSERT_TRUE(same(identify(groups, faces[f], leave_out, t, reaching[f]), expected))
            << "seed " << seed << " face " << f << " threshold " << t;
        ASSERT_TRUE(same(identify(groups, faces[f], leave_out, t), expected)) << "seed " << seed << " face " << f;
        // Tallies the reference's outcomes, so that the checks after the loop fail if the
        // generated data drifts towards one kind of outcome.
        matches += std::holds_alternative<Match>(expected);
        ambiguous += std::holds_alternative<Ambiguous>(expected);
        none += std::holds_alternative<NoMatch>(expected);
      }
    }
  }
  // The inputs exercise what they are meant to.
  EXPECT_GT(matches, 500u);
  EXPECT_GT(ambiguous, 500u);
  EXPECT_GT(none, 500u);
  EXPECT_GT(near_threshold, 30u);
}

// The promise runs one way. A group with a sample at the floor must be listed, or identify would
// miss it; one listed without need only costs a scoring, so it is let through uncounted.
TEST(PersonGroups, ReachingHoldsEveryGroupWithASampleAtTheFloor) {
  size_t reached = 0, passed_over = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    const size_t length = seed % 2 ? 512 : 8 + seed;
    Library lib = library(seed, length);
    // This face matches the library's odd-length samples: at 513 components of 0.04 the similarity
    // is 513 * 0.0016 = 0.82, so those groups must be listed for the floors up to 0.46.
    lib.faces.push_back(std::vector<float>(length + 1, 0.04f));  // another length than most
    auto odd = lib.faces[0];
    odd[0] = std::numeric_limits<float>::infinity();
    lib.faces.push_back(odd);  // not finite
    const PersonGroups groups(lib.groups);
    std::vector<std::span<const float>> faces(lib.faces.begin(), lib.faces.end());
    for (double floor : {0.0, 0.40, 0.46, 0.9, 0.999}) {
      const auto reaching = groups.reaching(faces, floor);
      ASSERT_EQ(reaching.size(), faces.size());
      for (size_t f = 0; f < faces.size(); ++f) {
        // Ascending positions without repeats are what identify expects, and the binary search
        // below depends on the order.
        ASSERT_TRUE(std::is_sorted(reaching[f].begin(), reaching[f].end()));
        ASSERT_EQ(std::adjacent_find(reaching[f].begin(), reaching[f].end()), reaching[f].end());
        for (size_t g = 0; g < lib.groups.size(); ++g) {
          bool reaches = false;
          for (const auto& s : lib.groups[g].samples) reaches = reaches || similarity(s, faces[f]) >= floor;
          const bool in = std::binary_search(reaching[f].begin(), reaching[f].end(), g);
          if (reaches) {
            ++reached;
            ASSERT_TRUE(in) << "seed " << seed << " face " << f << " group " << g << " floor " << floor;
          } else if (!in) {
            ++passed_over;
          }
        }
      }
    }
  }
  EXPECT_GT(reached, 10000u);
  // Without this bound, a search that listed every group for every face would pass.
  EXPECT_GT(passed_over, 10000u);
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
    // The weak rejection stands first, so the outcome has to come from the closest one and not
    // from the first in the list.
    std::vector<std::vector<float>> rejections{toward(0.1f, 7), toward(c.rejection, 8)};
    EXPECT_EQ(looks_rejected(rejections, axis(0), c.group), c.expected) << c.rejection;
  }
  // The cast chooses between the overloads for Group and PersonGroups::Samples; a bare nullptr
  // would fit both.
  EXPECT_FALSE(looks_rejected({}, axis(0), static_cast<const Group*>(nullptr)));
}

class GroupLoading : public testing::AppFixture {
 protected:
  std::vector<uint8_t> blob(float c, size_t k = 1) { return recognition::encode_embedding(toward(c, k)); }
  // The tests that load with this version leave the detector size as the fixture sets it.
  std::string v640 = recognition::face_model_version(640);
};

TEST_F(GroupLoading, TwelveLowestDecodableSamplesOfVisibleCurrentFaces) {
  auto lock = state().lock_catalog();
  auto& db = lock.db();
  int64_t folder = testing::add_folder(db, "/lib");
  int64_t gone = testing::add_folder(db, "/gone");
  int64_t photo = testing::add_photo(db, folder, "/lib/a.jpg");
  int64_t lost = testing::add_photo(db, gone, "/gone/b.jpg");
  // Created before `many`, so an order by person id would put `late` first and fail the test.
  int64_t late = testing::add_person(db);
  int64_t many = testing::add_person(db);
  // `late`'s first face has another model version, so `many` comes first.
  testing::add_face(db, {.photo = photo, .person = late, .blob = blob(0.5f), .model_version = "other+x+v"});
  std::vector<uint8_t> broken(2047, 0);
  std::vector<int64_t> many_faces;
  // Face i has the first component 0.01 * (i + 1). With face 0 undecodable, the twelve samples are
  // i = 1 to 12, hence 0.02 to 0.13: the limit counts decoded samples, not rows read.
  for (int i = 0; i < 20; ++i) {
    auto b = i == 0 ? broken : blob(0.01f * static_cast<float>(i + 1), 2);
    many_faces.push_back(
        testing::add_face(db, {.photo = photo, .person = many, .blob = b, .model_version = v640}));
  }
  // Of the faces added from here on, one is ignored, one lies in a photo that loses its folder and
  // one has no person. Only the 0.3 face of `late` qualifies, so a wrongly loaded one shows in the
  // count of groups or samples.
  testing::add_face(
      db, {.photo = photo, .person = late, .blob = blob(0.9f), .model_version = v640, .ignored = 1});
  testing::add_face(db, {.photo = lost, .person = late, .blob = blob(0.8f), .model_version = v640});
  testing::add_face(db, {.photo = photo, .person = late, .blob = blob(0.3f), .model_version = v640});
  testing::add_face(db, {.photo = photo, .person = std::nullopt, .blob = blob(0.3f), .model_version = v640});
  // Done after the faces are in, so the face at 0.8 is whole in itself and is left out on account
  // of its photo alone.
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

// The same stored face is first passed over and then loaded, with only the detector size setting
// changed in between. A NULL embedding ends the load with an error, unlike the undecodable blob of
// the test above, which is skipped.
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

// Of the five rows only the first two count, one for each detector size. The others each break one
// condition: a different version beyond the detector size, an empty embedding, and an assignment
// other than "removed".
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
  // The sum leaves the order of the rows open and still tells them apart: of 0.1, 0.2, 0.3 and
  // 0.4, only the first two add up to 0.3.
  EXPECT_FLOAT_EQ((*r)[0][0] + (*r)[1][0], 0.3f);
}

}  // namespace
}  // namespace kavro::indexing
