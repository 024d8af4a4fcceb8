/*
 * Tests merge suggestions at two levels. The pure functions get hand-made unit vectors whose
 * similarities can be worked out on paper, so expected pairs follow from arithmetic. The commands
 * run through the app fixture against a real catalog, where helpers insert people, photos and
 * faces and then read back the answer, the tables, the catalog revision and the edit generation.
 * Faces default to the same embedding, so two people look identical unless a test says otherwise.
 */
#include "people/suggestions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/derivatives.h"
#include "indexing/state.h"
#include "people/edits.h"
#include "recognition/models.h"
#include "recognition/scene.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::people {
namespace {

using testing::axis;
using testing::toward;
using Pairs = std::vector<std::pair<int64_t, int64_t>>;

// The unit vector c*e_k + sqrt(1-c^2)*e_j: its similarity with e_k is exactly c.
std::vector<float> mix(size_t k, float c, size_t j) {
  // k and j must differ, or the second assignment overwrites the first. With c = 0.6 the other
  // component is 0.8, and the max keeps rounding from handing sqrt a negative number.
  std::vector<float> v(recognition::kEmbeddingSize, 0.0f);
  v[k] = c;
  v[j] = std::sqrt(std::max(0.0f, 1.0f - c * c));
  return v;
}

// Has no name and one photo; the ranking looks at neither, so the cases vary just ids and samples.
SuggestionPerson someone(int64_t id, std::vector<std::vector<float>> samples) {
  SuggestionPerson p;
  p.id = id;
  p.photo_count = 1;
  p.samples = std::move(samples);
  return p;
}

TEST(GroupRepresentative, MedoidWithTheLastOfEqualScoresWinning) {
  EXPECT_FALSE(group_representative({}).has_value());
  EXPECT_EQ(*group_representative({toward(0.3f)}), toward(0.3f));
  // e0 sits closest to both others; with two samples the scores tie and the last wins.
  EXPECT_EQ(*group_representative({toward(0.8f, 1), axis(0), toward(0.8f, 2)}), axis(0));
  EXPECT_EQ(*group_representative({axis(0), toward(0.9f, 1)}), toward(0.9f, 1));
}

// Keeps the order of the answer, so comparing with it checks the ranking as well as the choice of
// pairs.
Pairs ids(const std::vector<MergeSuggestion>& s) {
  Pairs out;
  for (const auto& m : s) out.emplace_back(m.left.id, m.right.id);
  return out;
}

// The products follow from the shared axes. People 2 and 3 share only e0, giving 0.95 * 0.9 =
// 0.855. People 3 and 4 also share e2, giving 0.9 * 0.6 + 0.436 * 0.8 = 0.889.
TEST(RankMergeSuggestions, Table) {
  // 1~2 0.95, 1~3 0.90, 3~4 0.889, 2~3 0.855, 1~4 0.60, 2~4 0.57.
  const auto a = axis(0), b = mix(0, 0.95f, 1), c = mix(0, 0.9f, 2), d = mix(0, 0.6f, 2);
  // The nearest float below the threshold, so the floor case would notice a comparison that is off
  // by the smallest possible step.
  const float just_below = std::nextafter(recognition::kSuggestThreshold, 0.0f);
  // 42 people in 21 couples: k = 0 gives ids 1 and 2, k = 20 gives 41 and 42. Partners are
  // identical and couples are orthogonal, so no other pair reaches the floor.
  std::vector<SuggestionPerson> twenty_one_pairs;
  for (int64_t k = 0; k < 21; ++k) {
    twenty_one_pairs.push_back(someone(2 * k + 1, {axis(k)}));
    twenty_one_pairs.push_back(someone(2 * k + 2, {axis(k)}));
  }
  // All couples score the same, so lower ids go first and the couple 41 and 42 is the one cut off.
  Pairs first_twenty;
  for (int64_t k = 0; k < 20; ++k) first_twenty.emplace_back(2 * k + 1, 2 * k + 2);
  // `expected` lists the pairs in ranking order, lower id first within each.
  struct Case {
    const char* name;
    std::vector<SuggestionPerson> people;
    DismissedPairs dismissed;
    Pairs expected;
  };
  // In the dismissal case 1-3 at 0.90 comes first once 1-2 is gone. That uses up 3, so 3-4 and 2-3
  // fall away, then 1-4 because 1 is used, and 2-4 remains at 0.57. In the shared person case 2-4,
  // 2-6 and 4-6 tie; 2-4 goes first and leaves 6 without a partner.
  const Case cases[] = {
      {"nobody", {}, {}, {}},
      {"one person", {someone(1, {a})}, {}, {}},
      {"a look-alike without samples", {someone(1, {a}), someone(2, {})}, {}, {}},
      {"closest pairs win, one pair per person",
       {someone(1, {a}), someone(2, {b}), someone(3, {c}), someone(4, {d})},
       {},
       {{1, 2}, {3, 4}}},
      {"a dismissed pair leaves both free for others",
       {someone(1, {a}), someone(2, {b}), someone(3, {c}), someone(4, {d})},
       {{1, 2}},
       {{1, 3}, {2, 4}}},
      {"exactly the floor is kept, just below is not",
       {someone(1, {a}), someone(2, {mix(0, recognition::kSuggestThreshold, 1)}), someone(3, {axis(3)}),
        someone(4, {mix(3, just_below, 4)})},
       {},
       {{1, 2}}},
      {"equal scores: lower lower id first",
       {someone(3, {axis(1)}), someone(7, {axis(0)}), someone(9, {axis(0)}), someone(10, {axis(1)})},
       {},
       {{3, 10}, {7, 9}}},
      {"equal scores with a shared person: lower higher id wins",
       {someone(2, {a}), someone(4, {a}), someone(6, {a})},
       {},
       {{2, 4}}},
      {"unlike people", {someone(1, {axis(0)}), someone(2, {axis(1)})}, {}, {}},
      {"at most twenty", twenty_one_pairs, {}, first_twenty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the floor argument out, so the default threshold applies, the same value the floor
    // case is built from.
    EXPECT_EQ(ids(rank_merge_suggestions(c.people, c.dismissed)), c.expected);
  }
}

TEST(RankMergeSuggestions, ComparesRepresentativesAndCarriesThePeople) {
  // Person 2's medoid is its middle sample, not the outlier e5, so 2 pairs
  // with 1 and not with 3.
  SuggestionPerson one = someone(1, {axis(0)});
  one.name = "Ana";
  one.photo_count = 7;
  one.thumbnail_path = "/data/faces/12-1700000000-0.jpg";
  one.cover_source = "user";
  // The first two samples each sum to about 1.9 and e5 only to 1, so the outlier cannot be the
  // medoid. A comparison of any sample with any other would instead find person 2 identical to
  // person 3 as well.
  SuggestionPerson two = someone(2, {axis(0), mix(0, 0.9f, 1), axis(5)});
  // Same file name as person 1's crop but in another directory, which must give a null thumbnail
  // and not a URL.
  two.thumbnail_path = "/elsewhere/12-1700000000-0.jpg";
  auto s = rank_merge_suggestions({one, two, someone(3, {axis(5)})}, {});
  ASSERT_EQ(ids(s), (Pairs{{1, 2}}));
  nlohmann::ordered_json j = s[0];
  // Comparing the dumped text also fixes the order of the keys, which a comparison by key would
  // not.
  EXPECT_EQ(
      j.dump(),
      R"({"left":{"id":1,"name":"Ana","photoCount":7,"representativeThumbnail":")" +
          std::string(imaging::kCacheUrlBase) +
          "/face/12-1700000000-0.jpg?v=" + std::string(imaging::kPreviewVersion) +
          R"(","coverSource":"user"},"right":{"id":2,"name":null,"photoCount":1,)"
          R"("representativeThumbnail":null,"coverSource":"automatic"},"leftFaces":[],"rightFaces":[]})");
}

// One face row for MergeSuggestionsTest::face.
struct Face {
  // Two people with default faces have similarity 1 and are suggested unless something else
  // prevents it.
  std::vector<float> embedding = axis(0);
  // Given directly to store bytes that are not a valid embedding.
  std::optional<std::vector<uint8_t>> blob;  // the encoded embedding when absent
  double confidence = 0.9;
  std::optional<std::string> crop;
  std::optional<std::string> version;  // the active one when absent
  int64_t photo = 0;                   // a new photo when 0
  int ignored = 0;
};

// Commands against a real catalog; people and faces written in SQL with
// hand-made unit embeddings.
class MergeSuggestionsTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Held until SetUp returns, so the helpers that lock for themselves are not called here.
    auto lock = state().lock_catalog();
    folder_ = testing::add_folder(lock.db(), "/lib");
    auto v = indexing::active_model_version(lock.db());
    ASSERT_TRUE(v.ok());
    version_ = *v;
  }
  // Holds the catalog lock just while f runs, leaving it free for commands started through call(),
  // which lock for themselves.
  template <class F>
  auto with_db(F f) {
    auto lock = state().lock_catalog();
    return f(lock.db());
  }
  void sql(const std::string& s) {
    with_db([&](auto& db) { testing::exec_ok(db, s); });
  }
  std::string q(const std::string& s) {
    return with_db([&](auto& db) { return testing::scalar(db, s); });
  }
  int64_t person(std::optional<std::string> name = std::nullopt) {
    return with_db([&](auto& db) { return testing::add_person(db, name); });
  }
  // The counter gives each photo a path of its own, so each call adds a separate photo to the
  // person's count.
  int64_t photo() {
    return with_db(
        [&](auto& db) { return testing::add_photo(db, folder_, "/lib/" + std::to_string(++n_) + ".jpg"); });
  }
  // Fills in what a test left open: a fresh photo, the encoded embedding, the active model
  // version. The photo is made before with_db is entered, so the two locks follow each other and
  // do not nest.
  int64_t face(int64_t p, Face f = {}) {
    const int64_t ph = f.photo ? f.photo : photo();
    return with_db([&](auto& db) {
      testing::FaceRow row;
      row.photo = ph;
      row.person = p;
      row.blob = f.blob.value_or(recognition::encode_embedding(f.embedding));
      row.model_version = f.version.value_or(version_);
      row.confidence = f.confidence;
      row.thumbnail = f.crop;
      row.ignored = f.ignored;
      return testing::add_face(db, row);
    });
  }
  // `count` faces of the person, each on a photo of its own.
  void faces(int64_t p, int count, const std::vector<float>& e) {
    // Separate photos make the person's photo count equal to `count`, which the confirmation cases
    // rely on.
    for (int i = 0; i < count; ++i) face(p, {.embedding = e});
  }
  // The stored path that url(n) is the answer's counterpart of; both build the same file name and
  // must change together.
  std::string crop(int64_t n) {
    return (data_dir_ / "faces" / (std::to_string(n) + "-1700000000-0.jpg")).string();
  }
  static std::string url(int64_t n) {
    return std::string(imaging::kCacheUrlBase) + "/face/" + std::to_string(n) +
           "-1700000000-0.jpg?v=" + std::string(imaging::kPreviewVersion);
  }
  // A failed command is recorded as a test failure before the empty list is returned, so it cannot
  // pass for an answer without suggestions.
  Pairs suggested() {
    auto r = call("get_merge_suggestions");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    Pairs out;
    if (!r.ok()) return out;
    for (const auto& s : *r)
      out.emplace_back(s["left"]["id"].get<int64_t>(), s["right"]["id"].get<int64_t>());
    return out;
  }
  // Compared before and after a command to see whether it counted as a change to the catalog: a
  // merge moves it, a dismissal or a refused merge does not.
  std::string revision() { return q("SELECT value FROM settings WHERE key='catalog_revision'"); }
  uint64_t generation() { return state().edit_generation->load(); }

  int64_t folder_ = 0;
  int n_ = 0;
  std::string version_;
};

TEST_F(MergeSuggestionsTest, AnswersWithBothPeopleAndTheirCrops) {
  const int64_t low = person();
  const int64_t high = person("Ana");
  // The lower id is left even with fewer photos.
  const int64_t rep = face(low, {.confidence = 0.5, .crop = crop(1)});
  face(low, {.confidence = 0.99, .crop = crop(2)});
  face(low, {.confidence = 0.7, .crop = "/not/a/derivative.jpg"});
  face(low, {.confidence = 0.98});  // no crop
  // Done after the insert because the face's id is not known until then.
  sql("UPDATE people SET representative_face_id=" + std::to_string(rep) + " WHERE id=" + std::to_string(low));
  // At 0.8 the two people are alike enough to be offered. None of these six faces has a crop,
  // which is why the right list is expected to be empty.
  for (int i = 0; i < 6; ++i) face(high, {.embedding = mix(0, 0.8f, 1), .confidence = 0.5 + i * 0.01});

  auto r = call("get_merge_suggestions");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const auto& s = (*r)[0];
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison covers their order too.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"left", "right", "leftFaces", "rightFaces"}));
  EXPECT_EQ(s["left"]["id"], low);
  // Counts all four photos, including those whose face has no crop or an unusable path.
  EXPECT_EQ(s["left"]["photoCount"], 4);
  EXPECT_EQ(s["left"]["representativeThumbnail"], url(1));
  EXPECT_EQ(s["right"]["id"], high);
  EXPECT_EQ(s["right"]["name"], "Ana");
  EXPECT_EQ(s["right"]["photoCount"], 6);
  // The representative crop first despite its confidence; a path that is no
  // crop is left out; a person without crops has none.
  EXPECT_EQ(s["leftFaces"], nlohmann::ordered_json({url(1), url(2)}));
  EXPECT_EQ(s["rightFaces"], nlohmann::ordered_json::array());
}

TEST_F(MergeSuggestionsTest, ThumbnailFallsBackToTheBestCropAndCropsStopAtFive) {
  const int64_t a = person();
  const int64_t b = person();
  // Confidence rises with the number, from 0.1 to 0.7, so crop 7 is the best and crops 1 and 2 are
  // the ones beyond the limit.
  for (int i = 1; i <= 7; ++i) face(a, {.confidence = 0.1 * i, .crop = crop(i)});
  // One face without a crop: enough for a suggestion, but with nothing to fall back to for a
  // thumbnail.
  face(b);
  // The representative face names a face that is gone.
  sql("UPDATE people SET representative_face_id=999999 WHERE id=" + std::to_string(a));
  auto r = call("get_merge_suggestions");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  // The join finds no representative row, so the query moves on to the most confident crop.
  EXPECT_EQ((*r)[0]["left"]["representativeThumbnail"], url(7));
  EXPECT_EQ((*r)[0]["leftFaces"], nlohmann::ordered_json({url(7), url(6), url(5), url(4), url(3)}));
  EXPECT_TRUE((*r)[0]["right"]["representativeThumbnail"].is_null());
}

TEST_F(MergeSuggestionsTest, OnlyVisibleLibraryFacesOfTheActiveModelAreSamples) {
  const int64_t base = person();
  // The fixed partner: a usable sample on e0 that each case's person is measured against.
  face(base);
  struct Case {
    const char* name;
    Face sample;
    bool suggested;
  };
  const Case cases[] = {
      {"a sample of the active model", {}, true},
      {"another detector size only", {.version = recognition::face_model_version(1280)}, false},
      {"an ignored face only", {.ignored = 1}, false},
      {"a blob that does not decode", {.blob = std::vector<uint8_t>{1, 2, 3}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t other = person();
    // The people query ignores embeddings, so this face gets the person loaded in each case. A
    // missing suggestion then means that the sample was refused, not that the person was absent.
    face(other, {.blob = std::vector<uint8_t>{1, 2, 3}});  // present either way
    face(other, c.sample);
    EXPECT_EQ(suggested(), c.suggested ? (Pairs{{base, other}}) : Pairs{});
    // Clears the case's person. The one from the first case would otherwise go on pairing with
    // `base` and spoil the cases that expect nothing.
    sql("DELETE FROM faces WHERE person_id=" + std::to_string(other) +
        "; DELETE FROM people WHERE id=" + std::to_string(other));
  }
  // Faces on photos outside the library are no samples either.
  const int64_t gone = person();
  const int64_t ph = photo();
  // The default embedding would match `base`, so being outside the library is the only thing that
  // keeps this person out.
  face(gone, {.photo = ph});
  with_db([&](auto& db) { testing::orphan_photo(db, ph); });
  EXPECT_EQ(suggested(), Pairs{});
}

TEST_F(MergeSuggestionsTest, OnlyThePeopleWithTheMostPhotosTakePart) {
  // 401 people of one photo each; only 1 and 401 look alike, and 401 is the
  // one left out on the tie.
  std::vector<int64_t> people;
  with_db([&](catalog::Database& db) {
    // One transaction around all the rows avoids a commit per insert.
    testing::exec_ok(db, "BEGIN");
    // The `<=` makes one person more than the limit.
    for (size_t k = 0; k <= kSuggestionPeople; ++k) {
      const int64_t p = testing::add_person(db);
      const int64_t ph = testing::add_photo(db, folder_, "/lib/many" + std::to_string(k) + ".jpg");
      testing::FaceRow row;
      row.photo = ph;
      row.person = p;
      // Everyone gets an axis of their own except the last, who repeats the first person's e0.
      row.blob = recognition::encode_embedding(axis(k == kSuggestionPeople ? 0 : k));
      row.model_version = version_;
      testing::add_face(db, row);
      people.push_back(p);
    }
    testing::exec_ok(db, "COMMIT");
  });
  EXPECT_EQ(suggested(), Pairs{});
  // A second photo lifts 401 into the ranking and leaves 400 out.
  face(people.back(), {.embedding = axis(0)});
  // With two photos the last person ranks first, and the other 399 places go to the lowest ids, so
  // the first person is still there to pair with.
  EXPECT_EQ(suggested(), (Pairs{{people.front(), people.back()}}));
}

TEST_F(MergeSuggestionsTest, DismissedPairsStayAwayUntilAPersonGoes) {
  const int64_t a = person(), b = person(), c = person();
  faces(a, 1, axis(0));
  faces(b, 1, axis(0));
  // c is 0.7 like both a and b, so it is left over while those two pair at 1. Once they are
  // dismissed, a-c and b-c tie and the lower id a gets c.
  faces(c, 1, mix(0, 0.7f, 1));
  ASSERT_EQ(suggested(), (Pairs{{a, b}}));
  const auto rev = revision();
  // Either order, and twice, dismisses the same pair.
  for (auto [l, r] : {std::pair{b, a}, std::pair{a, b}}) {
    auto d = call("dismiss_merge_suggestion", {{"leftId", l}, {"rightId", r}});
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_TRUE(d->is_null());
  }
  // The query would return two rows' worth of pairs if order mattered; the stored row has the
  // lower id first although the first call passed them reversed.
  EXPECT_EQ(q("SELECT left_id||','||right_id FROM dismissed_merge_suggestions"),
            std::to_string(a) + "," + std::to_string(b));
  // A dismissal edits no person, so neither the revision nor the generation moves.
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(generation(), 0u);
  // Both stay free for someone else.
  EXPECT_EQ(suggested(), (Pairs{{a, c}}));

  EXPECT_EQ(call("dismiss_merge_suggestion", {{"leftId", a}, {"rightId", a}}).error(), kChooseTwoPeople);
  // An id without a person fails the table's references.
  EXPECT_EQ(call("dismiss_merge_suggestion", {{"leftId", a}, {"rightId", 999999}}).error(),
            "FOREIGN KEY constraint failed");
  // Both refused calls left nothing behind.
  EXPECT_EQ(q("SELECT COUNT(*) FROM dismissed_merge_suggestions"), "1");

  // Rejecting a person takes its dismissed pairs with it.
  ASSERT_TRUE(call("reject_person", {{"personId", b}}).ok());
  EXPECT_EQ(q("SELECT COUNT(*) FROM dismissed_merge_suggestions"), "0");
}

TEST_F(MergeSuggestionsTest, ConfirmKeepsTheNamedOrTheLargerPerson) {
  struct Case {
    const char* name;
    std::optional<std::string> left_name, right_name;
    int left_photos, right_photos;
    bool keeps_left;
    std::optional<std::string> kept_name;
  };
  const Case cases[] = {
      {"unnamed with more photos into the named one", "Ana", std::nullopt, 1, 3, true, "Ana"},
      {"named right, unnamed left with more photos", std::nullopt, "Bo", 4, 2, false, "Bo"},
      {"both named: more photos keeps its name", "Ana", "Bo", 1, 2, false, "Bo"},
      {"both unnamed: more photos", std::nullopt, std::nullopt, 3, 2, true, std::nullopt},
      {"equal counts keep the left", "Ana", "Bo", 2, 2, true, "Ana"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t left = person(c.left_name), right = person(c.right_name);
    // Both people get the same embedding, though confirming does not check likeness; only names
    // and photo counts differ between cases.
    faces(left, c.left_photos, axis(0));
    faces(right, c.right_photos, axis(0));
    // Taken after the setup, so the later comparison sees the effect of the confirmation alone.
    const auto rev = revision();
    const auto gen = generation();
    auto r = call("confirm_merge_suggestion", {{"leftId", left}, {"rightId", right}});
    ASSERT_TRUE(r.ok()) << r.error();
    const int64_t kept = c.keeps_left ? left : right, gone = c.keeps_left ? right : left;
    EXPECT_EQ((*r)["id"], kept);
    // A missing name is expected as JSON null.
    EXPECT_EQ((*r)["name"], c.kept_name ? nlohmann::ordered_json(*c.kept_name) : nlohmann::ordered_json());
    // The plain sum holds because no photo shows both people; a shared photo would count once.
    EXPECT_EQ((*r)["photoCount"], c.left_photos + c.right_photos);
    EXPECT_EQ(q("SELECT COUNT(*) FROM people WHERE id=" + std::to_string(gone)), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM faces WHERE person_id=" + std::to_string(kept)),
              std::to_string(c.left_photos + c.right_photos));
    EXPECT_NE(revision(), rev);
    // Exactly one step, so a second increment elsewhere in the merge would show up.
    EXPECT_EQ(generation(), gen + 1);
    sql("DELETE FROM faces; DELETE FROM people;");
  }
}

TEST_F(MergeSuggestionsTest, ConfirmRefusesStalePairsAndStillCountsAsAnEdit) {
  const int64_t a = person(), b = person(), c = person();
  faces(a, 1, axis(0));
  faces(b, 1, axis(0));
  faces(c, 1, axis(0));
  // Equal photo counts and no names, so the left person a stays and b is gone.
  ASSERT_TRUE(call("confirm_merge_suggestion", {{"leftId", a}, {"rightId", b}}).ok());
  // Read after the successful merge, so it must still hold once all the refusals are done.
  const auto rev = revision();
  struct Case {
    int64_t left, right;
    std::string error;
  };
  // b was merged away by the confirmation above.
  const Case cases[] = {
      {a, b, kPersonGone}, {b, c, kPersonGone}, {999999, a, kPersonGone}, {c, c, kSamePerson}};
  uint64_t expected = generation();
  // A pair of the same id gets further than the others: both loads succeed and the merge itself
  // refuses it.
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.left) + "," + std::to_string(k.right));
    EXPECT_EQ(call("confirm_merge_suggestion", {{"leftId", k.left}, {"rightId", k.right}}).error(), k.error);
    // Checked after each refusal, since the generation has to advance even when nothing was
    // merged.
    EXPECT_EQ(generation(), ++expected);
  }
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(q("SELECT COUNT(*) FROM people"), "2");
}

TEST_F(MergeSuggestionsTest, ConfirmSweepsUnusedCovers) {
  const int64_t a = person(), b = person();
  faces(a, 1, axis(0));
  faces(b, 1, axis(0));
  // No person uses this file as a cover, so it is fair game for the sweep.
  const auto stray = data_dir_ / "custom" / "77-1700000000.jpg";
  std::filesystem::create_directories(stray.parent_path());
  { std::ofstream(stray) << "x"; }
  ASSERT_TRUE(call("confirm_merge_suggestion", {{"leftId", a}, {"rightId", b}}).ok());
  // The command discards the sweep's result, so the missing file is the evidence that it ran.
  EXPECT_FALSE(std::filesystem::exists(stray));
}

TEST_F(MergeSuggestionsTest, CropReadFailureNamesTheFaces) {
  with_db([&](catalog::Database& db) {
    // SQLite looks up table names while preparing, so the failure comes from prepare and not from
    // step.
    testing::exec_ok(db, "ALTER TABLE faces RENAME TO faces_gone");
    auto r = suggestion_faces(db, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not load faces: no such table: faces");
    testing::exec_ok(db, "ALTER TABLE faces_gone RENAME TO faces");
  });
}

}  // namespace
}  // namespace kavro::people
