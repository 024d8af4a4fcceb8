#include "indexing/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "recognition/scene.h"
#include "recognition/thresholds.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::indexing {
namespace {

using testing::axis;
using testing::rows;
using testing::scalar;
using testing::toward;
using recognition::kDuplicateMergeThreshold;

// A unit vector with the given similarities to axis(0) and to b = toward(b0, 1).
std::vector<float> alike_to(float to_axis, float to_b, float b0) {
  const float b1 = std::sqrt(1 - b0 * b0);
  std::vector<float> v(recognition::kEmbeddingSize, 0.0f);
  v[0] = to_axis;
  v[1] = (to_b - b0 * to_axis) / b1;
  v[2] = std::sqrt(1 - v[0] * v[0] - v[1] * v[1]);
  return v;
}

TEST(PlanDuplicateMerges, Table) {
  // The vectors below are chosen around the threshold calibrated for the
  // shipped recognizer; the table holds for any threshold in this range.
  constexpr float t = recognition::kDuplicateMergeThreshold;
  static_assert(t > 0.34f && t <= 0.5f);
  const auto a = axis(0);
  const auto near_a = toward(0.75f, 1);  // 0.75 with a, 0.66 with e1
  const auto e1 = axis(1);
  const auto b = toward(0.9f, 1);
  const auto like_b = alike_to(t - 0.1f, t + 0.2f, 0.9f);  // unlike a, like b
  const std::vector<float> short_sample(3, 0.5f);
  struct Case {
    const char* name;
    std::vector<Group> groups;
    std::set<int64_t> candidates;
    PhotoSets photos;
    std::vector<PlannedMerge> plan;
  };
  const Case cases[] = {
      {"look-alikes merge into the first",
       {{{a}, 1}, {{near_a}, 2}},
       {1, 2},
       {{1, {10}}, {2, {11}}},
       {{1, {1, 2}}}},
      {"a shared photo keeps them apart",
       {{{a}, 1}, {{near_a}, 2}},
       {1, 2},
       {{1, {10}}, {2, {10}}},
       {{1, {1}}, {2, {2}}}},
      {"people who are not candidates stay out", {{{a}, 1}, {{a}, 2}}, {2}, {}, {{2, {2}}}},
      {"groups without samples drop out", {{{}, 1}, {{a}, 2}}, {1, 2}, {}, {{2, {2}}}},
      {"different faces stay apart", {{{a}, 1}, {{e1}, 2}}, {1, 2}, {}, {{1, {1}}, {2, {2}}}},
      {"exactly the threshold merges",
       {{{a}, 1}, {{toward(t, 1), toward(t, 2)}, 2}},
       {1, 2},
       {},
       {{2, {2, 1}}}},
      {"just below it does not",
       {{{a}, 1}, {{toward(std::nextafter(t, 0.0f), 1), toward(std::nextafter(t, 0.0f), 2)}, 2}},
       {1, 2},
       {},
       {{1, {1}}, {2, {2}}}},
      // The mean over every pair of samples is 0.5; the group's medoid alone
      // (e5, the last of two equal scores) would be unlike a.
      {"every sample counts, not one representative",
       {{{a, axis(5)}, 1}, {{a}, 2}},
       {1, 2},
       {},
       {{1, {1, 2}}}},
      {"a sample of another length counts as -1",
       {{{a, short_sample}, 1}, {{a}, 2}},
       {1, 2},
       {},
       {{1, {1}}, {2, {2}}}},
      {"the cluster with more samples keeps its seed",
       {{{a}, 1}, {{near_a, near_a}, 2}},
       {1, 2},
       {},
       {{2, {2, 1}}}},
      // like_b is unlike a but like b; once a and b are one cluster, it is like that cluster on the whole.
      {"a chain forms when the merged cluster is alike on the whole",
       {{{a}, 1}, {{b}, 2}, {{like_b}, 3}},
       {1, 2, 3},
       {},
       {{1, {1, 2, 3}}}},
      // e1 is like near_a but not like a: the merged a and near_a are unlike it on the whole.
      {"a chain stops when the merged cluster is unlike on the whole",
       {{{a}, 1}, {{near_a}, 2}, {{e1}, 3}},
       {1, 2, 3},
       {},
       {{1, {1, 2}}, {3, {3}}}},
      // 1 and 3 alike, 2 and 3 alike, 1 and 2 alike; 2 shares a photo with 3: once 1 took 2, 3 cannot join.
      {"a shared photo keeps a third out after a merge",
       {{{a}, 1}, {{a}, 2}, {{a}, 3}},
       {1, 2, 3},
       {{1, {10}}, {2, {11}}, {3, {11}}},
       {{1, {1, 2}}, {3, {3}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_duplicate_merges(c.groups, c.candidates, c.photos), c.plan) << c.name;
}

// The planner as first written: every joining pair kept in a set, the lowest
// merged first, the merged cluster's pairs measured again. The planner must
// give exactly its plan, with memory linear in the clusters.
std::vector<PlannedMerge> plan_with_every_pair(const std::vector<Group>& groups,
                                               const std::set<int64_t>& candidates, const PhotoSets& photos,
                                               float threshold) {
  // Each cluster's samples summed per length, a merged cluster's sums the
  // keeper's plus the absorbed one's: the mean similarity over every pair of
  // samples is then one dot product per length, a pair of lengths that differ
  // counting as -1.
  struct Part {
    std::vector<float> sum;
    size_t count = 0;
  };
  struct Cluster {
    std::vector<Part> parts;
    size_t samples = 0;
    std::vector<int64_t> members;
    std::set<int64_t> photos;
    int64_t seed = 0;
    bool alive = true;
  };
  auto add = [](Cluster& c, const std::vector<float>& values, size_t count) {
    auto it = std::find_if(c.parts.begin(), c.parts.end(), [&](const Part& p) { return p.sum.size() == values.size(); });
    if (it == c.parts.end()) it = c.parts.insert(c.parts.end(), Part{std::vector<float>(values.size(), 0.0f), 0});
    for (size_t i = 0; i < values.size(); ++i) it->sum[i] += values[i];
    it->count += count;
    c.samples += count;
  };
  auto mean = [](const Cluster& a, const Cluster& b) {
    float total = 0.0f;
    size_t matched = 0;
    for (const auto& p : a.parts) {
      if (p.sum.empty()) continue;
      for (const auto& q : b.parts) {
        if (q.sum.size() != p.sum.size()) continue;
        for (size_t i = 0; i < p.sum.size(); ++i) total += p.sum[i] * q.sum[i];
        matched += p.count * q.count;
      }
    }
    const size_t pairs = a.samples * b.samples;
    total -= static_cast<float>(pairs - matched);
    return total / static_cast<float>(pairs);
  };
  auto joins = [&](const Cluster& a, const Cluster& b) {
    if (a.samples == 0 || b.samples == 0 || mean(a, b) < threshold) return false;
    for (int64_t p : a.photos)
      if (b.photos.contains(p)) return false;
    return true;
  };
  std::vector<Cluster> clusters;
  for (const auto& g : groups) {
    if (!candidates.contains(g.person_id) || g.samples.empty()) continue;
    Cluster c{{}, 0, {g.person_id}, cluster_photos({g.person_id}, photos), g.person_id, true};
    for (const auto& sample : g.samples) add(c, sample, 1);
    clusters.push_back(std::move(c));
  }
  std::set<std::pair<size_t, size_t>> edges;
  for (size_t a = 0; a < clusters.size(); ++a)
    for (size_t b = a + 1; b < clusters.size(); ++b)
      if (joins(clusters[a], clusters[b])) edges.insert({a, b});
  while (!edges.empty()) {
    auto [a, b] = *edges.begin();
    const size_t keeper = clusters[b].samples > clusters[a].samples ? b : a;
    const size_t absorbed = keeper == a ? b : a;
    Cluster& k = clusters[keeper];
    Cluster& gone = clusters[absorbed];
    for (const auto& p : gone.parts) add(k, p.sum, p.count);
    k.members.insert(k.members.end(), gone.members.begin(), gone.members.end());
    k.photos.insert(gone.photos.begin(), gone.photos.end());
    gone = Cluster{};
    gone.alive = false;
    std::erase_if(edges, [&](const auto& e) {
      return e.first == keeper || e.second == keeper || e.first == absorbed || e.second == absorbed;
    });
    for (size_t other = 0; other < clusters.size(); ++other)
      if (other != keeper && clusters[other].alive && joins(k, clusters[other]))
        edges.insert({std::min(keeper, other), std::max(keeper, other)});
  }
  std::vector<PlannedMerge> plan;
  for (const auto& c : clusters)
    if (c.alive) plan.push_back(PlannedMerge{c.seed, c.members});
  return plan;
}

TEST(PlanDuplicateMerges, SameAsMeasuringEveryPair) {
  // Libraries of look-alikes: a few faces, each person's samples near one of
  // them, photos drawn from a small pool so that some people share one, now
  // and then a sample of another length; many merges and chains.
  size_t merges = 0, chains = 0;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 random(seed);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    const size_t dims = 4 + below(5);
    const size_t faces = 1 + below(5);
    const float spread = uniform(0.2f, 1.2f);
    std::vector<std::vector<float>> centres(faces, std::vector<float>(dims));
    for (auto& c : centres)
      for (auto& v : c) v = uniform(-1, 1);
    auto unit = [](std::vector<float> v) {
      float norm = 0;
      for (float x : v) norm += x * x;
      norm = std::sqrt(norm);
      for (float& x : v) x /= norm;
      return v;
    };
    const size_t people = 2 + below(70);
    const size_t pool = 1 + below(4 * people);
    std::vector<Group> groups;
    std::set<int64_t> candidates;
    PhotoSets photos;
    for (size_t p = 0; p < people; ++p) {
      Group g;
      g.person_id = int64_t(1000 - 7 * p + below(5));  // ids in no particular order
      const auto& centre = centres[below(faces)];
      for (size_t s = below(5); s > 0; --s) {
        if (below(25) == 0) {
          g.samples.push_back(unit(std::vector<float>(dims + 1, uniform(0.1f, 1))));
          continue;
        }
        std::vector<float> v = centre;
        for (auto& x : v) x += uniform(-spread, spread);
        g.samples.push_back(unit(v));
      }
      if (below(8) != 0) candidates.insert(g.person_id);
      for (size_t n = below(3); n > 0; --n) photos[g.person_id].insert(int64_t(below(pool)));
      groups.push_back(std::move(g));
    }
    const float threshold = uniform(0.2f, 0.9f);
    const auto expected = plan_with_every_pair(groups, candidates, photos, threshold);
    ASSERT_EQ(plan_duplicate_merges(groups, candidates, photos, threshold), expected) << "seed " << seed;
    for (const auto& entry : expected) {
      merges += entry.members.size() - 1;
      chains += entry.members.size() > 2;
    }
  }
  // The inputs exercise what they are meant to.
  EXPECT_GT(merges, 2000u);
  EXPECT_GT(chains, 200u);
}

// A library of look-alikes whose samples all have one length (the usual
// case, planned through the sketches): people around a few faces at every
// distance, copies of one another, photos from a small pool.
struct MergeLibrary {
  std::vector<Group> groups;
  std::set<int64_t> candidates;
  PhotoSets photos;
};
MergeLibrary one_length_library(std::mt19937& random, size_t dims, size_t people) {
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  auto unit = [](std::vector<float> v) {
    float norm = 0;
    for (float x : v) norm += x * x;
    norm = std::sqrt(norm);
    for (float& x : v) x /= norm;
    return v;
  };
  std::vector<std::vector<float>> centres(1 + below(6), std::vector<float>(dims));
  for (auto& c : centres)
    for (auto& v : c) v = uniform(-1, 1);
  const size_t pool = 1 + below(6 * people);
  MergeLibrary lib;
  for (size_t p = 0; p < people; ++p) {
    Group g;
    g.person_id = int64_t(100000 - 7 * p + below(5));
    if (!lib.groups.empty() && below(10) == 0) {
      g.samples = lib.groups[below(lib.groups.size())].samples;  // the same faces as another
    } else {
      const auto& centre = centres[below(centres.size())];
      const float spread = uniform(0.1f, 1.6f);
      for (size_t s = 1 + below(4); s > 0; --s) {
        std::vector<float> v = centre;
        for (auto& x : v) x += uniform(-spread, spread);
        g.samples.push_back(unit(v));
      }
    }
    if (below(8) != 0) lib.candidates.insert(g.person_id);
    for (size_t n = below(3); n > 0; --n) lib.photos[g.person_id].insert(int64_t(below(pool)));
    lib.groups.push_back(std::move(g));
  }
  return lib;
}

TEST(PlanDuplicateMerges, SameAsMeasuringEveryPairInOneLength) {
  size_t merges = 0, chains = 0, at_threshold = 0;
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    std::mt19937 random(seed);
    const size_t dims = seed % 4 == 0 ? 512 : 4 + seed % 40;
    const MergeLibrary lib = one_length_library(random, dims, 2 + random() % 150);
    float threshold = std::uniform_real_distribution<float>(0.2f, 0.9f)(random);
    if (seed % 5 == 0) {
      // The threshold exactly a mean that occurs, or the next float above it.
      const auto& a = lib.groups[0].samples;
      const auto& b = lib.groups[lib.groups.size() / 2].samples;
      float total = 0;
      std::vector<float> sa(dims, 0.0f), sb(dims, 0.0f);
      for (const auto& v : a)
        for (size_t i = 0; i < dims; ++i) sa[i] += v[i];
      for (const auto& v : b)
        for (size_t i = 0; i < dims; ++i) sb[i] += v[i];
      for (size_t i = 0; i < dims; ++i) total += sa[i] * sb[i];
      threshold = total / float(a.size() * b.size());
      if (seed % 10 == 0) threshold = std::nextafter(threshold, 2.0f);
      ++at_threshold;
    }
    const auto expected = plan_with_every_pair(lib.groups, lib.candidates, lib.photos, threshold);
    ASSERT_EQ(plan_duplicate_merges(lib.groups, lib.candidates, lib.photos, threshold), expected)
        << "seed " << seed;
    for (const auto& entry : expected) {
      merges += entry.members.size() - 1;
      chains += entry.members.size() > 2;
    }
  }
  EXPECT_GT(merges, 1000u);
  EXPECT_GT(chains, 100u);
  EXPECT_GT(at_threshold, 10u);
}

TEST(PlanDuplicateMerges, WhatAnEarlierPlanLeftApartIsMeasuredOnlyWhereItChanged) {
  // A plan, then the library as a later run leaves it: new people, new
  // samples and photos for some, others as they were. The plan from what the
  // first left apart is the one measuring every pair, and so is one from what
  // another library left apart.
  size_t merges = 0, settled = 0;
  for (uint32_t seed = 1; seed <= 80; ++seed) {
    std::mt19937 random(seed);
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    const size_t dims = seed % 3 == 0 ? 512 : 6 + seed % 30;
    MergeLibrary lib = one_length_library(random, dims, 2 + below(120));
    const float threshold = std::uniform_real_distribution<float>(0.3f, 0.8f)(random);
    SeparatePeople apart;
    const auto first = plan_duplicate_merges(lib.groups, lib.candidates, lib.photos, threshold, nullptr, &apart);
    ASSERT_EQ(first, plan_with_every_pair(lib.groups, lib.candidates, lib.photos, threshold)) << "seed " << seed;
    // The first plan's merges applied as the catalog applies them.
    MergeLibrary next;
    std::map<int64_t, size_t> at;
    for (size_t g = 0; g < lib.groups.size(); ++g) at[lib.groups[g].person_id] = g;
    std::set<int64_t> gone;
    for (const auto& entry : first)
      for (int64_t m : entry.members)
        if (m != entry.target) {
          auto& target = lib.groups[at[entry.target]].samples;
          for (const auto& s : lib.groups[at[m]].samples)
            if (target.size() < kGroupSamples) target.push_back(s);
          for (int64_t p : lib.photos[m]) lib.photos[entry.target].insert(p);
          gone.insert(m);
        }
    for (const auto& g : lib.groups)
      if (!gone.contains(g.person_id)) next.groups.push_back(g);
    for (int64_t c : lib.candidates)
      if (!gone.contains(c)) next.candidates.insert(c);
    for (const auto& [person, photos] : lib.photos)
      if (!gone.contains(person)) next.photos[person] = photos;
    // A later run: some people gain a sample or a photo, new people come.
    MergeLibrary extra = one_length_library(random, dims, 1 + below(20));
    for (auto& g : next.groups) {
      if (below(6) == 0 && g.samples.size() < kGroupSamples) g.samples.push_back(extra.groups[0].samples[0]);
      if (below(6) == 0) next.photos[g.person_id].insert(int64_t(below(40)));
    }
    for (auto& g : extra.groups) {
      g.person_id += 1000000;
      if (extra.candidates.contains(g.person_id - 1000000)) next.candidates.insert(g.person_id);
      if (below(2) == 0) next.photos[g.person_id].insert(int64_t(below(40)));
      next.groups.push_back(g);
    }
    const auto expected = plan_with_every_pair(next.groups, next.candidates, next.photos, threshold);
    SeparatePeople after;
    ASSERT_EQ(plan_duplicate_merges(next.groups, next.candidates, next.photos, threshold, &apart, &after), expected)
        << "seed " << seed;
    ASSERT_EQ(plan_duplicate_merges(next.groups, next.candidates, next.photos, threshold), expected);
    // What another threshold left apart holds for none of them.
    SeparatePeople other;
    plan_duplicate_merges(next.groups, next.candidates, next.photos, threshold * 0.5f, nullptr, &other);
    ASSERT_EQ(plan_duplicate_merges(next.groups, next.candidates, next.photos, threshold, &other), expected);
    // And a plan from what this one left apart, unchanged, merges nothing more.
    ASSERT_EQ(plan_duplicate_merges(next.groups, next.candidates, next.photos, threshold, &after), expected);
    for (const auto& [person, digest] : after) settled += apart.contains(person) && apart.at(person) == digest;
    for (const auto& entry : expected) merges += entry.members.size() - 1;
  }
  EXPECT_GT(merges, 300u);
  EXPECT_GT(settled, 500u);  // many people were left as they were
}

TEST(ClusterPhotos, UnionOfMembersWithSets) {
  const PhotoSets sets{{1, {10, 11}}, {2, {11, 12}}};
  EXPECT_EQ(cluster_photos({1, 2, 3}, sets), (std::set<int64_t>{10, 11, 12}));
  EXPECT_TRUE(cluster_photos({3}, sets).empty());
}

class MergeDuplicates : public testing::AppFixture {
 protected:
  int64_t face(int64_t photo, int64_t person, const std::vector<float>& e, double confidence = 0.9,
               const std::string& assignment = "automatic") {
    testing::FaceRow row;
    row.photo = photo;
    row.person = person;
    row.blob = recognition::encode_embedding(e);
    row.model_version = "v";
    row.confidence = confidence;
    row.assignment = assignment;
    return testing::add_face(db(), row);
  }
  catalog::Database& db() { return state().catalog_connection->db; }
};

TEST_F(MergeDuplicates, MergesUntouchedLookAlikesAndRemapsTheirRules) {
  auto& d = db();
  const int64_t folder = testing::add_folder(d, "/lib");
  const int64_t p1 = testing::add_photo(d, folder, "/lib/1.jpg");
  const int64_t p2 = testing::add_photo(d, folder, "/lib/2.jpg");
  const int64_t p3 = testing::add_photo(d, folder, "/lib/3.jpg");
  const int64_t keep = testing::add_person(d);
  const int64_t dup = testing::add_person(d);
  const int64_t named = testing::add_person(d, "Ana");
  const int64_t moved = testing::add_person(d);
  const int64_t covered = testing::add_person(d);
  face(p1, keep, axis(0), 0.7);
  const int64_t best = face(p2, dup, axis(0), 0.95);
  face(p3, named, axis(0));
  face(p3, moved, axis(0), 0.9, "moved");
  face(p3, covered, axis(0));
  testing::exec_ok(d, "UPDATE people SET representative_source='user' WHERE id=" + std::to_string(covered));
  testing::exec_ok(d,
                   "INSERT INTO albums(id,name,created_at,updated_at,rule) VALUES(1,'A','t','t',"
                   "'{\"version\":2,\"people\":[" +
                       std::to_string(dup) + "," + std::to_string(keep) + "],\"peopleMode\":\"any\"}')");
  testing::exec_ok(d, "INSERT INTO album_rule_refs VALUES(1,'person'," + std::to_string(dup) +
                          "),(1,'person'," + std::to_string(keep) + ")");
  const std::string before = scalar(d, "SELECT value FROM settings WHERE key='catalog_revision'");

  std::vector<Group> groups{
      {{axis(0)}, keep}, {{axis(0)}, dup}, {{axis(0)}, named}, {{axis(0)}, moved}, {{axis(0)}, covered}};
  auto st = merge_duplicate_groups(d, groups);
  ASSERT_TRUE(st.ok()) << st.error();

  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM people WHERE id=" + std::to_string(dup)), "0");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM people"), "4");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM faces WHERE person_id=" + std::to_string(keep) +
                          " AND assignment_source='automatic'"),
            "2");
  EXPECT_EQ(scalar(d, "SELECT representative_face_id FROM people WHERE id=" + std::to_string(keep)),
            std::to_string(best));
  EXPECT_EQ(rows(d, "SELECT rule, rule_broken FROM albums")[0],
            (std::vector<std::string>{
                "{\"version\":2,\"people\":[" + std::to_string(keep) +
                    "],\"peopleMode\":\"any\",\"collections\":[],\"folders\":[],\"dateFrom\":null,"
                    "\"dateTo\":null,\"keywords\":[],\"composition\":\"any\",\"text\":\"\","
                    "\"description\":\"\",\"descriptionReach\":\"usual\"}",
                "NULL"}));
  EXPECT_EQ(rows(d, "SELECT ref_id FROM album_rule_refs WHERE kind='person'"),
            (std::vector<std::vector<std::string>>{{std::to_string(keep)}}));
  EXPECT_EQ(scalar(d, "SELECT value FROM settings WHERE key='catalog_revision'"),
            std::to_string(std::stoll(before) + 1));
}

TEST_F(MergeDuplicates, KeepsWhatItLeftApartForTheNextMerge) {
  // Two people unlike each other are left apart and kept so; a third, like
  // the first, arrives, and the first gains a photo: both are measured again
  // (the first's digest moved) and the look-alikes merge. A person removed
  // takes its row along.
  auto& d = db();
  const int64_t folder = testing::add_folder(d, "/lib");
  const int64_t a = testing::add_person(d);
  const int64_t b = testing::add_person(d);
  face(testing::add_photo(d, folder, "/lib/1.jpg"), a, axis(0));
  face(testing::add_photo(d, folder, "/lib/2.jpg"), b, axis(1));
  ASSERT_TRUE(merge_duplicate_groups(d, {{{axis(0)}, a}, {{axis(1)}, b}}).ok());
  EXPECT_EQ(rows(d, "SELECT person_id FROM duplicate_merge_apart ORDER BY person_id"),
            (std::vector<std::vector<std::string>>{{std::to_string(a)}, {std::to_string(b)}}));
  const std::string b_digest = scalar(d, "SELECT digest FROM duplicate_merge_apart WHERE person_id=" + std::to_string(b));

  const int64_t c = testing::add_person(d);
  face(testing::add_photo(d, folder, "/lib/3.jpg"), c, toward(0.9f, 2));
  face(testing::add_photo(d, folder, "/lib/4.jpg"), a, axis(0));
  ASSERT_TRUE(merge_duplicate_groups(d, {{{axis(0), axis(0)}, a}, {{axis(1)}, b}, {{toward(0.9f, 2)}, c}}).ok());
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM people WHERE id=" + std::to_string(c)), "0");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM faces WHERE person_id=" + std::to_string(a)), "3");
  // The merged person is kept apart no longer: it grew. The other is as it was.
  EXPECT_EQ(rows(d, "SELECT person_id FROM duplicate_merge_apart ORDER BY person_id"),
            (std::vector<std::vector<std::string>>{{std::to_string(b)}}));
  EXPECT_EQ(scalar(d, "SELECT digest FROM duplicate_merge_apart WHERE person_id=" + std::to_string(b)), b_digest);
  testing::exec_ok(d, "DELETE FROM faces WHERE person_id=" + std::to_string(b));
  testing::exec_ok(d, "DELETE FROM people WHERE id=" + std::to_string(b));
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM duplicate_merge_apart"), "0");
}

TEST_F(MergeDuplicates, WithTheFactsACoverIsRefreshedOnlyWhereItCouldChange) {
  // Two people unlike each other; the merge refreshes both covers. Then one
  // gains a better face: the next merge refreshes that cover and leaves the
  // other unwritten, and every cover is the one the refresh would choose.
  auto& d = db();
  const int64_t folder = testing::add_folder(d, "/lib");
  const int64_t a = testing::add_person(d), b = testing::add_person(d);
  const int64_t p1 = testing::add_photo(d, folder, "/lib/1.jpg"), p2 = testing::add_photo(d, folder, "/lib/2.jpg");
  face(p1, a, axis(0), 0.5);
  face(p2, b, axis(1), 0.5);
  auto facts = PeopleFacts::load(d);
  ASSERT_TRUE(facts.ok());
  const PersonGroups groups({{{axis(0)}, a}, {{axis(1)}, b}});
  ASSERT_TRUE(merge_duplicate_groups(d, groups, kDuplicateMergeThreshold, nullptr, &*facts).ok());
  testing::exec_ok(d, "UPDATE people SET updated_at='before'");
  const int64_t better = face(p1, a, axis(0), 0.9);
  ASSERT_TRUE(facts->bring_up_to_date(d, {p1}, {}).ok());
  ASSERT_TRUE(merge_duplicate_groups(d, groups, kDuplicateMergeThreshold, nullptr, &*facts).ok());
  EXPECT_EQ(scalar(d, "SELECT representative_face_id FROM people WHERE id=" + std::to_string(a)),
            std::to_string(better));
  EXPECT_NE(scalar(d, "SELECT updated_at FROM people WHERE id=" + std::to_string(a)), "before");
  EXPECT_EQ(scalar(d, "SELECT updated_at FROM people WHERE id=" + std::to_string(b)), "before");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM people pe WHERE representative_face_id IS NOT (SELECT f.id FROM faces f "
                      "WHERE f.person_id=pe.id AND f.ignored=0 ORDER BY f.confidence DESC, f.id LIMIT 1)"),
            "0");
  // A cover set by hand in between is refreshed again, as without the facts.
  testing::exec_ok(d, "UPDATE people SET representative_face_id=NULL WHERE id=" + std::to_string(b));
  ASSERT_TRUE(facts->bring_up_to_date(d, {}, {b}).ok());
  ASSERT_TRUE(merge_duplicate_groups(d, groups, kDuplicateMergeThreshold, nullptr, &*facts).ok());
  EXPECT_NE(scalar(d, "SELECT representative_face_id FROM people WHERE id=" + std::to_string(b)), "NULL");
}

TEST_F(MergeDuplicates, NothingToMergeStillBumpsTheRevision) {
  const std::string before = scalar(db(), "SELECT value FROM settings WHERE key='catalog_revision'");
  ASSERT_TRUE(merge_duplicate_groups(db(), {}).ok());
  EXPECT_EQ(scalar(db(), "SELECT value FROM settings WHERE key='catalog_revision'"),
            std::to_string(std::stoll(before) + 1));
}

TEST_F(MergeDuplicates, AFailedStepAppliesNothing) {
  auto& d = db();
  const int64_t folder = testing::add_folder(d, "/lib");
  const int64_t a = testing::add_person(d);
  const int64_t b = testing::add_person(d);
  face(testing::add_photo(d, folder, "/lib/1.jpg"), a, axis(0));
  face(testing::add_photo(d, folder, "/lib/2.jpg"), b, axis(0));
  testing::exec_ok(d, "DROP TABLE album_rule_refs");
  auto st = merge_duplicate_groups(d, {{{axis(0)}, a}, {{axis(0)}, b}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Could not update rules: ", 0), 0u) << st.error();
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM people"), "2");
  EXPECT_EQ(scalar(d, "SELECT COUNT(DISTINCT person_id) FROM faces"), "2");
}

}  // namespace
}  // namespace kavro::indexing
