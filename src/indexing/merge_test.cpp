#include "indexing/merge.h"

#include <gtest/gtest.h>

#include <cmath>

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
