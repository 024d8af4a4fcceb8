/*
 * Checks how look-alike people are found and joined. The first tests work on plain vectors and id
 * sets: picking the sample that stands for a group, planning which groups merge, and pooling the
 * photos of a cluster. The fixture tests then run the merge on a catalog database and read the
 * tables back, which also covers who may take part, how album rules follow the merge, the catalog
 * revision and what a failed step leaves behind.
 */
#include "people/merge.h"

#include <gtest/gtest.h>

#include "people/suggestions.h"
#include "recognition/scene.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::people {
namespace {

using indexing::Group;
using testing::axis;
using testing::rows;
using testing::scalar;
using testing::toward;

// No samples give no result, and a lone sample represents itself. With three samples, e0 has
// similarity 0.8 to both others, 1.6 in sum, while each of those has 0.8 to e0 and 0.64 to the
// other, 1.44 in sum.
TEST(GroupRepresentative, MedoidWithTheLastOfEqualScoresWinning) {
  EXPECT_FALSE(group_representative({}).has_value());
  EXPECT_EQ(*group_representative({toward(0.3f)}), toward(0.3f));
  // e0 sits closest to both others; with two samples the scores tie and the last wins.
  EXPECT_EQ(*group_representative({toward(0.8f, 1), axis(0), toward(0.8f, 2)}), axis(0));
  EXPECT_EQ(*group_representative({axis(0), toward(0.9f, 1)}), toward(0.9f, 1));
}

TEST(PlanDuplicateMerges, Table) {
  const auto a = axis(0);
  const auto near_a = toward(0.75f, 1);  // 0.75 with a, 0.66 with e1
  const auto e1 = axis(1);
  struct Case {
    const char* name;
    std::vector<Group> groups;
    std::set<int64_t> candidates;
    // A person without an entry has no known photos, so nothing here blocks its merge.
    PhotoSets photos;
    // The kept person, then its cluster in joining order with the keeper first. A candidate with
    // samples that joins nobody still gets an entry, such as {2, {2}}.
    std::vector<PlannedMerge> plan;
  };
  // The two chain cases differ by one sample. With a and near_a the scores tie, near_a becomes the
  // representative, and its 0.66 with e1 is enough to join. With a, a and near_a, each a sums to
  // 1.75 against 1.5 for near_a, so a stays and its 0 with e1 keeps person 3 apart.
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
      {"the cluster with more samples keeps its seed",
       {{{a}, 1}, {{near_a, near_a}, 2}},
       {1, 2},
       {},
       {{2, {2, 1}}}},
      // After a+near_a (rep near_a: equal scores, last wins) e1 passes through the new representative.
      {"a chain forms through the new representative",
       {{{a}, 1}, {{near_a}, 2}, {{e1}, 3}},
       {1, 2, 3},
       {},
       {{1, {1, 2, 3}}}},
      // Here the keeper's representative stays a, which e1 does not resemble.
      {"a chain stops when the new representative differs",
       {{{a, a}, 1}, {{near_a}, 2}, {{e1}, 3}},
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

// Photo 11 lies in two sets but appears once. Person 3 has no set, which adds nothing to a union
// and alone yields an empty one.
TEST(ClusterPhotos, UnionOfMembersWithSets) {
  const PhotoSets sets{{1, {10, 11}}, {2, {11, 12}}};
  EXPECT_EQ(cluster_photos({1, 2, 3}, sets), (std::set<int64_t>{10, 11, 12}));
  EXPECT_TRUE(cluster_photos({3}, sets).empty());
}

class MergeDuplicates : public testing::AppFixture {
 protected:
  // The defaults describe a face that does not keep its unnamed person from merging; a test passes
  // another assignment to get one that does.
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

// All five people share one face vector, so similarity cannot explain who stays. A name, a moved
// face or a user-chosen cover each keeps a person out. Their common photo p3 is not a photo of
// keep or dup, so a shared photo is not what separates them from that pair.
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
  // The higher confidence, 0.95 against 0.7, sits on the person that disappears, so the test can
  // tell a newly chosen representative from one simply left in place.
  const int64_t best = face(p2, dup, axis(0), 0.95);
  face(p3, named, axis(0));
  face(p3, moved, axis(0), 0.9, "moved");
  face(p3, covered, axis(0));
  testing::exec_ok(d, "UPDATE people SET representative_source='user' WHERE id=" + std::to_string(covered));
  // The rule names both people, the vanishing one first, so remapping turns the list into keep
  // twice and has to collapse it to one entry.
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

  // Five people minus the one merged leaves four, and the face of dup now counts for keep, still
  // as an automatic assignment.
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM people WHERE id=" + std::to_string(dup)), "0");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM people"), "4");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM faces WHERE person_id=" + std::to_string(keep) +
                          " AND assignment_source='automatic'"),
            "2");
  EXPECT_EQ(scalar(d, "SELECT representative_face_id FROM people WHERE id=" + std::to_string(keep)),
            std::to_string(best));
  // The rule is written back in full: fields absent from the inserted text appear with their
  // default values, and the rule is not marked broken.
  EXPECT_EQ(rows(d, "SELECT rule, rule_broken FROM albums")[0],
            (std::vector<std::string>{
                "{\"version\":2,\"people\":[" + std::to_string(keep) +
                    "],\"peopleMode\":\"any\",\"collections\":[],\"folders\":[],\"dateFrom\":null,"
                    "\"dateTo\":null,\"keywords\":[],\"composition\":\"any\",\"text\":\"\","
                    "\"description\":\"\",\"descriptionReach\":\"usual\"}",
                "NULL"}));
  EXPECT_EQ(rows(d, "SELECT ref_id FROM album_rule_refs WHERE kind='person'"),
            (std::vector<std::vector<std::string>>{{std::to_string(keep)}}));
  // The whole merge raises the revision by exactly one, however many tables it touched.
  EXPECT_EQ(scalar(d, "SELECT value FROM settings WHERE key='catalog_revision'"),
            std::to_string(std::stoll(before) + 1));
}

TEST_F(MergeDuplicates, NothingToMergeStillBumpsTheRevision) {
  const std::string before = scalar(db(), "SELECT value FROM settings WHERE key='catalog_revision'");
  ASSERT_TRUE(merge_duplicate_groups(db(), {}).ok());
  EXPECT_EQ(scalar(db(), "SELECT value FROM settings WHERE key='catalog_revision'"),
            std::to_string(std::stoll(before) + 1));
}

// Dropping the table that holds rule references makes the rule step fail. Two people and two
// distinct face owners afterwards show that no part of the merge was kept.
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
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the database's own detail open.
  EXPECT_EQ(st.error().rfind("Could not update rules: ", 0), 0u) << st.error();
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM people"), "2");
  EXPECT_EQ(scalar(d, "SELECT COUNT(DISTINCT person_id) FROM faces"), "2");
}

}  // namespace
}  // namespace kavro::people
