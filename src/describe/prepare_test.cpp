/*
 * Checks the query side of description search in three layers. Pure functions come first: text
 * folding, match keys, the cut by reach and exact scoring. A catalog written by hand then follows
 * the photo vectors held between searches: each search plants its query vector, prepares matches
 * on the locked connection and reads them back from the temp table in rank order. The last group
 * runs scans and searches with real model files and the helper, covering the vector cache, the
 * idle release, the limit on match keys and calls made under the catalog lock. Changes to the
 * catalog are followed by a raised revision where a search should notice them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "describe/download.h"
#include "describe/model.h"
#include "describe/pass.h"
#include "describe/scoring.h"
#include "describe/prepare.h"
#include "search/filter.h"
#include "support/catalog_fixture.h"
#include "support/described_library.h"
#include "support/paths.h"

namespace kavro::describe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using describe::ScoringLibrary;
using search::DescriptionReach;
using search::FilterSpec;

// Folding decides which descriptions share a vector and a key. Vowel marks and the stretching
// character disappear, hamza forms of alef become bare alef, and final letter variants merge. A
// text made only of stretching characters therefore folds to nothing, like a blank one. A no-break
// space counts as a space, while letter case is kept.
TEST(DescriptionFolding, ArabicFormsAndSpacing) {
  EXPECT_EQ(fold("أَحْمَد"), "احمد");
  EXPECT_EQ(fold("إسلام"), "اسلام");
  EXPECT_EQ(fold("مدرسة"), "مدرسه");
  EXPECT_EQ(fold("مستشفى"), "مستشفي");
  EXPECT_EQ(fold("ـــ"), "");
  EXPECT_EQ(fold("Red  Car"), "Red Car");
  EXPECT_EQ(fold(" \t Red\u00a0Car \n"), "Red Car");
}

// A key reads reach, 16 characters of hash, then the folded text, separated by bars. The prefixes
// "usual|" and "more|" are 6 and 5 characters long, which is why the two cuts below differ. The
// double space in one description must not alter the hash, so it has to be taken after folding.
TEST(DescriptionMatchKey, ReachAndDescriptionShareTheHashPart) {
  FilterSpec a;
  a.description = "red  car";
  FilterSpec b = a;
  b.description_reach = DescriptionReach::More;
  b.description = "red car";
  std::string ka = match_key(a), kb = match_key(b);
  EXPECT_TRUE(ka.starts_with("usual|"));
  EXPECT_TRUE(kb.starts_with("more|"));
  EXPECT_EQ(ka.substr(6), kb.substr(5));
  EXPECT_TRUE(ka.ends_with("|red car"));
  // 6 for "usual|", 16 for the hash part, 1 for the second bar and 7 for "red car": 30 in all.
  ASSERT_EQ(ka.size(), 6 + 16 + 1 + 7);
  FilterSpec c = a;
  c.folders.push_back(search::FolderScope{3, std::nullopt});
  // A further folder changes which photos may match, so it must change the hash; otherwise matches
  // prepared for one scope would be served for another.
  EXPECT_NE(match_key(c).substr(6, 16), ka.substr(6, 16));
}

std::vector<Scored> scored(std::vector<std::pair<int64_t, float>> v) {
  std::vector<Scored> out;
  for (auto [id, s] : v) out.push_back({id, s});
  return out;
}
std::vector<int64_t> ids(const std::vector<Scored>& v) {
  std::vector<int64_t> out;
  for (const auto& s : v) out.push_back(s.photo_id);
  return out;
}

// Each reach is probed just above and just below its two thresholds. In the first case the best
// score, 0.066, opens the result; then 0.05 is kept and 0.049 is dropped, so the second threshold
// includes its own value.
TEST(DescriptionSelect, ThresholdsOfEachReach) {
  EXPECT_EQ(ids(select(scored({{1, 0.066f}, {2, 0.05f}, {3, 0.049f}}), DescriptionReach::Usual)),
            (std::vector<int64_t>{1, 2}));
  // All three scores lie above the 0.05 that keeps a photo, yet the best is only 0.064, so nothing
  // is returned: the first threshold judges the whole result, the second each photo.
  EXPECT_TRUE(select(scored({{1, 0.064f}, {2, 0.06f}, {3, 0.055f}}), DescriptionReach::Usual).empty());
  EXPECT_EQ(ids(select(scored({{1, 0.08f}, {2, 0.07f}, {3, 0.069f}}), DescriptionReach::Fewer)),
            (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(select(scored({{1, 0.079f}}), DescriptionReach::Fewer).empty());
  EXPECT_EQ(ids(select(scored({{5, 0.04f}, {2, 0.035f}, {3, 0.034f}}), DescriptionReach::More)),
            (std::vector<int64_t>{5, 2}));
  // Highest first, equal scores by lower id; a NaN reaches nothing.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Photo 4 leads with 0.2, and the tie at 0.1 puts 2 before 9 although 9 came first in the input.
  // A NaN compares false with everything, so it would upset an ordinary sort by score if it were
  // left in.
  EXPECT_EQ(ids(select(scored({{9, 0.1f}, {4, 0.2f}, {2, 0.1f}, {7, nan}}), DescriptionReach::Usual)),
            (std::vector<int64_t>{4, 2, 9}));
  EXPECT_TRUE(select(scored({{7, nan}}), DescriptionReach::More).empty());
}

// Scores are compared for exact equality, so a faster way of summing must still round as the plain
// loop does. The sizes include an empty library and counts that are not multiples of eight, such
// as 17 and 37, so leftovers after full groups are covered too.
TEST(DescriptionScoring, ScoresAreThePlainIndexOrderSums) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0, 0.05f);
  std::vector<float> query(describe::kVectorSize);
  for (auto& x : query) x = d(rng);
  for (size_t n : {0u, 1u, 7u, 8u, 17u, 37u}) {
    ScoringLibrary::Builder b;
    std::vector<std::vector<float>> photos;
    for (size_t k = 0; k < n; ++k) {
      std::vector<float> v(describe::kVectorSize);
      for (auto& x : v) x = d(rng);
      b.add(static_cast<int64_t>(10 + k), v);
      photos.push_back(v);
    }
    // Building consumes the builder, so each size starts with a new one.
    ScoringLibrary lib = std::move(b).build();
    ASSERT_EQ(lib.size(), n);
    auto scores = lib.score(query);
    ASSERT_EQ(scores.size(), n);
    for (size_t k = 0; k < n; ++k) {
      volatile float sum = 0;  // one rounded product added at a time, in index order
      for (size_t i = 0; i < describe::kVectorSize; ++i) {
        // Storing the product in a volatile float rounds it before the addition. A fused
        // multiply-add would round only once and could differ in the last bit, failing the exact
        // comparison below.
        volatile float product = photos[k][i] * query[i];
        sum = sum + product;
      }
      EXPECT_EQ(scores[k].photo_id, static_cast<int64_t>(10 + k));
      EXPECT_EQ(scores[k].score, sum) << n << " " << k;
      EXPECT_EQ(lib.values(k), photos[k]);
    }
  }
}

// Stored vectors go in as the values decode_vector gives, enough of them for
// the library's memory to grow several times, and score as those values do.
TEST(DescriptionScoring, StoredVectorsGoInAsTheirDecodedValues) {
  std::mt19937 rng(11);
  std::normal_distribution<float> d(0, 0.05f);
  std::vector<float> query(describe::kVectorSize);
  for (auto& x : query) x = d(rng);
  ScoringLibrary::Builder stored, decoded;
  std::vector<std::vector<uint8_t>> blobs;
  // 3001 is one more than a multiple of eight, so the last photo stands alone after full groups of
  // eight.
  for (size_t k = 0; k < 3001; ++k) {
    std::vector<float> v(describe::kVectorSize);
    for (auto& x : v) x = d(rng);
    // The special value moves one place per photo and wraps after 768: photo 0 has 1e-6 at place
    // 0, photo 769 has -65504 at place 1. Half precision cannot hold 1e-6 exactly, since its steps
    // there are 2^-24, so the expected values below come from decoding the blob and not from this
    // vector.
    v[k % v.size()] = k % 3 == 0 ? 1e-6f : -65504.0f;  // a subnormal and the largest half
    blobs.push_back(describe::encode_vector(v));
    // Only a pointer is passed, without a length, so the blob must hold a full vector: 768 values
    // of two bytes, 1536 bytes.
    stored.add_binary16(static_cast<int64_t>(k + 1), blobs.back().data());
    decoded.add(static_cast<int64_t>(k + 1), *describe::decode_vector(blobs.back()));
  }
  ScoringLibrary a = std::move(stored).build(), b = std::move(decoded).build();
  ASSERT_EQ(a.size(), blobs.size());
  EXPECT_EQ(a.ids(), b.ids());
  for (size_t k : {size_t(0), size_t(7), size_t(8), size_t(1365), size_t(3000)})
    EXPECT_EQ(a.values(k), *describe::decode_vector(blobs[k])) << k;
  auto sa = a.score(query), sb = b.score(query);
  ASSERT_EQ(sa.size(), sb.size());
  for (size_t k = 0; k < sa.size(); ++k) {
    EXPECT_EQ(sa[k].photo_id, sb[k].photo_id);
    EXPECT_EQ(sa[k].score, sb[k].score) << k;
  }
}

// The photo vectors kept between searches, on a catalog written directly:
// after each change, the matches of a search on the warm query side are
// those of a query side that reads everything afresh.
class DescriptionLibrary : public kavro::testing::AppFixture {
 protected:
  // The base class goes first, because the query state and the catalog used below belong to the
  // application it sets up. The reset then starts the count of vector loads at zero.
  void SetUp() override {
    kavro::testing::AppFixture::SetUp();
    queries().reset();
    exec("INSERT INTO folders(id,path,created_at) VALUES(1,'/photos','t')");
    for (int id = 1; id <= 12; ++id) {
      // Photo 7 is left without a description so that a later step can describe it for the first
      // time.
      add_photo(id);
      // Scores 0.005 apart, every other photo's close enough for "more".
      if (id != 7) describe(id, 0.005f * static_cast<float>(id));
    }
    bump();
  }
  void TearDown() override {
    // Looks the state up directly, because query_state faults when none is registered, and skips
    // the lookup when there is no shell. The reset comes before the base class takes the
    // application down.
    if (auto q = shell_ ? app().state<QueryState>() : nullptr) q->reset();
    kavro::testing::AppFixture::TearDown();
  }
  QueryState& queries() const { return query_state(app()); }
  void add_photo(int id) {
    // The status must be 'complete' and the folder listed, or prepare would leave the photo out of
    // the scores.
    exec("INSERT INTO photos(id,folder_id,path,file_name,status,created_at,updated_at) VALUES(" + std::to_string(id) +
         ",1,'/photos/" + std::to_string(id) + ".jpg','" + std::to_string(id) + ".jpg','complete','t','t')");
  }
  // A vector that scores `score` against the query below (its first value).
  void describe(int id, float score) {
    // The query used here is 1 in its first place and 0 elsewhere, so the 0.01 in the other 767
    // places adds nothing and the score is the first value, rounded to half precision.
    std::vector<float> v(describe::kVectorSize, 0.01f);
    v[0] = score;
    const auto blob = describe::encode_vector(v);
    with_db([&](catalog::Database& db) {
      // Describing a photo again replaces the vector alone; the model version and the time stay as
      // they were. A renewed vector must therefore be noticed without help from described_at.
      auto st = db.prepare(
          "INSERT INTO photo_descriptions(photo_id,model_version,size_bytes,modified_at,vector,described_at) "
          "VALUES(?1,?2,1,'m',?3,'t') ON CONFLICT(photo_id) DO UPDATE SET vector=excluded.vector");
      st->bind(1, static_cast<int64_t>(id)).bind(2, describe::kModelVersion).bind_blob(3, blob.data(), blob.size());
      EXPECT_TRUE(st->run().ok());
      return 0;
    });
  }
  // Photo vectors already read stand until this number grows, so a direct write to the
  // descriptions goes unseen by a warm query side until this runs.
  void bump() { exec("UPDATE settings SET value=CAST(value AS INTEGER)+1 WHERE key='catalog_revision'"); }
  // The ranked matches of one search, as photo ids.
  std::vector<std::string> search() {
    // Planting the vector avoids the need for model files or a helper. It must precede prepare,
    // which would otherwise find no vector, and it is repeated on each search because a reset
    // forgets it.
    std::vector<float> query(describe::kVectorSize, 0.0f);
    query[0] = 1.0f;
    queries().remember_query("red car", query);
    FilterSpec f;
    f.description = "red car";
    f.description_reach = DescriptionReach::More;
    auto problem = with_db([&](catalog::Database& db) { return queries().prepare(app(), db, f); });
    EXPECT_TRUE(problem.ok()) << problem.error();
    // Two layers are checked: a failed result means a catalog read or write failed, while a
    // sentence inside a good result means the description could not be searched. The inner value
    // is read only when the outer one is good.
    EXPECT_FALSE(problem.ok() && *problem) << **problem;
    std::vector<std::string> out;
    with_db([&](catalog::Database& db) {
      // Temporary tables belong to one SQLite connection, so the rows must be read through the
      // connection that prepare wrote them on.
      for (auto& row : kavro::testing::rows(db, "SELECT photo_id FROM temp.description_matches WHERE query='" +
                                                    match_key(f) + "' ORDER BY rank"))
        out.push_back(row[0]);
      return 0;
    });
    return out;
  }
  // The same search on a query side that has read nothing yet.
  std::vector<std::string> search_afresh() {
    queries().reset();
    return search();
  }
};

TEST_F(DescriptionLibrary, KeptVectorsGiveTheMatchesOfAFreshRead) {
  using Ids = std::vector<std::string>;
  // Photo 12 scores 0.06 and photo 8 scores 0.04. Photo 7 would reach the 0.035 limit of this
  // reach but has no vector, and photo 6 falls short with 0.03.
  ASSERT_EQ(search(), (Ids{"12", "11", "10", "9", "8"}));
  EXPECT_EQ(queries().state().vector_loads, 1u);

  struct Step {
    const char* change;
    std::function<void()> make;
    Ids matches;
    bool reads_vectors;
  };
  // The steps build on one another, so their order matters. Status changes must alter the matches
  // without another read of the vectors, whereas changed descriptions must cause one. The new
  // scores are chosen to land between existing ones: 0.058 puts photo 3 after 12 (0.06) and before
  // 11 (0.055), and 0.0575 puts photo 7 right behind it.
  const std::vector<Step> steps = {
      {"a change that leaves the descriptions alone",
       [&] { exec("INSERT INTO albums(name,created_at,updated_at) VALUES('Trip','t','t')"); },
       {"12", "11", "10", "9", "8"}, false},
      {"a photo whose scan failed", [&] { exec("UPDATE photos SET status='failed' WHERE id=11"); },
       {"12", "10", "9", "8"}, false},
      {"the photo complete again", [&] { exec("UPDATE photos SET status='complete' WHERE id=11"); },
       {"12", "11", "10", "9", "8"}, false},
      {"a photo described anew", [&] { describe(3, 0.058f); }, {"12", "3", "11", "10", "9", "8"}, true},
      {"a photo described for the first time", [&] { describe(7, 0.0575f); },
       {"12", "3", "7", "11", "10", "9", "8"}, true},
      {"the last photo removed and its id taken by a new photo",
       [&] {
         // The new photo 12 has no description. If vectors were matched by id alone, it would
         // inherit the removed photo's 0.06 and lead the list.
         exec("DELETE FROM photos WHERE id=12");
         add_photo(12);
       },
       {"3", "7", "11", "10", "9", "8"}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    // Taken anew for each step, since the search at the end of the previous one resets the counter
    // and then loads once.
    const size_t loads = queries().state().vector_loads;
    step.make();
    bump();
    EXPECT_EQ(search(), step.matches);
    EXPECT_EQ(queries().state().vector_loads, loads + (step.reads_vectors ? 1 : 0));
    // Must come after the warm search and its count, because the reset discards the very vectors
    // being checked.
    EXPECT_EQ(search_afresh(), step.matches);
  }
}

// As before: at one revision the vectors of the last read stand, and a photo
// described since is scored once the revision grows.
TEST_F(DescriptionLibrary, DescriptionsOfTheSameRevisionWaitForTheNext) {
  ASSERT_EQ(search(), (std::vector<std::string>{"12", "11", "10", "9", "8"}));
  describe(7, 0.1f);
  // Photo 7 now has 0.1 in the catalog and would come first if it had been read; its absence shows
  // that the earlier read still stands.
  EXPECT_EQ(search(), (std::vector<std::string>{"12", "11", "10", "9", "8"}));
  bump();
  EXPECT_EQ(search(), (std::vector<std::string>{"7", "12", "11", "10", "9", "8"}));
}

// Description search through the real helper program and the tiny models.
using DescriptionSearch = kavro::testing::DescribedLibrary;

// Without the model files the search says what to do: download them where
// this copy has a download address, else place them by hand.
TEST_F(DescriptionSearch, WithoutTheModelTheSearchSaysHowToGetIt) {
  const std::string digest(64, 'a');
  const describe::ModelTable downloadable{"https://models.invalid/models/embeddinggemma-2/q8-1",
                                          {{"text.gguf", 1, digest}, {"vision.gguf", 1, digest}}};
  const describe::ModelTable without_address{"", {{"text.gguf", 1, ""}, {"vision.gguf", 1, ""}}};
  for (const auto& [table, problem] : {std::pair{downloadable, kDownloadModelProblem},
                                       std::pair{without_address, kPlaceModelProblem}}) {
    // The same query state serves both rounds, so the second sentence appears only if the model is
    // looked up at the time of the search and not remembered from the first.
    app().manage(std::make_shared<describe::DescribeModel>(describe::DescribeModel::create(data_dir_, table)));
    auto r = search("red car");
    // Missing model files are no failure: the call succeeds and the sentence arrives among the
    // problems.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->at("problems"), core::Json::array({std::string(problem)})) << table.base_address;
  }
}

TEST_F(DescriptionSearch, ScanDescribeAndSearchGiveARankedPage) {
  place_models();
  scan_library(4);
  EXPECT_EQ(q("SELECT COUNT(*) FROM photo_descriptions WHERE vector IS NOT NULL"), "4");
  // One distinct length, and that length is 768 values times 2 bytes.
  EXPECT_EQ(q("SELECT COUNT(DISTINCT length(vector)) || ':' || MIN(length(vector)) FROM photo_descriptions"),
            "1:1536");

  auto r = search("a red car at the beach");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("problems"), core::Json::array());
  const auto& page = r->at("photos");
  auto key = [&] {
    FilterSpec f;
    f.description = "a red car at the beach";
    // The reach has to equal the one the search used, since it is part of the key; another would
    // select no rows.
    f.description_reach = DescriptionReach::More;
    return match_key(f);
  }();
  // The page lists the matches in their rank order.
  auto ranked = with_db([&](catalog::Database& db) {
    return kavro::testing::rows(db, "SELECT photo_id FROM temp.description_matches WHERE query='" + key + "' ORDER BY rank");
  });
  // Without this, an empty result would let the comparisons below pass without checking anything.
  ASSERT_GT(ranked.size(), 0u);
  ASSERT_EQ(page.at("items").size(), ranked.size());
  EXPECT_EQ(page.at("total"), static_cast<int64_t>(ranked.size()));
  for (size_t i = 0; i < ranked.size(); ++i) EXPECT_EQ(std::to_string(page.at("items")[i].at("id").get<int64_t>()), ranked[i][0]);
  EXPECT_EQ(queries().state().queries, 1u);
  EXPECT_TRUE(queries().state().helper);

  // Other spacing: the cached vector, no second entry.
  ASSERT_TRUE(search("a  red car   at the beach").ok());
  EXPECT_EQ(queries().state().queries, 1u);

  // Photos of a removed folder are not searchable.
  exec("DELETE FROM folders");
  exec("UPDATE settings SET value=CAST(value AS INTEGER)+1 WHERE key='catalog_revision'");
  r = search("a red car at the beach");
  ASSERT_TRUE(r.ok()) << r.error();
  // With no searchable photo left, the answer is an explanation and not merely an empty page.
  EXPECT_EQ(r->at("problems"),
            core::Json::array({"No photos are ready to search by description yet. Kavro prepares them in the "
                               "background after each scan."}));
}

TEST_F(DescriptionSearch, QueryVectorsAreCachedUpToSixtyFour) {
  place_models();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(queries().query_vector(app(), "text " + std::to_string(i)).ok());
  EXPECT_EQ(queries().state().queries, 64u);
  ASSERT_TRUE(queries().query_vector(app(), "text 3").ok());
  EXPECT_EQ(queries().state().queries, 64u);
  ASSERT_TRUE(queries().query_vector(app(), "one more").ok());
  // The 65th text empties the full cache instead of pushing out one entry, so only the newest
  // vector remains.
  EXPECT_EQ(queries().state().queries, 1u);
  auto v = queries().query_vector(app(), "one more");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->size(), 768u);
}

TEST_F(DescriptionSearch, TheHelperIsReleasedAfterThreeMinutesIdle) {
  place_models();
  auto t = std::chrono::steady_clock::now();
  // The clock reads t by reference, so adding to t moves time without waiting. It is set before
  // the first query so that this use is stamped with the same clock.
  queries().set_clock([&] { return t; });
  ASSERT_TRUE(queries().query_vector(app(), "sea").ok());
  EXPECT_TRUE(queries().state().helper);
  t += 179s;
  queries().release_if_idle();
  EXPECT_TRUE(queries().state().helper);
  ASSERT_TRUE(queries().query_vector(app(), "sea").ok());  // a cached answer counts as a use
  t += 179s;
  queries().release_if_idle();
  EXPECT_TRUE(queries().state().helper);
  // Time is now 359 s after the start but exactly 180 s after the cached answer, so the limit
  // itself counts as idle. Had that answer not counted as a use, the check at 358 s would already
  // have stopped the helper.
  t += 1s;
  queries().release_if_idle();
  EXPECT_FALSE(queries().state().helper);
  EXPECT_FALSE(queries().state().library);
  EXPECT_EQ(queries().state().queries, 1u);  // the cached vectors stay
}

TEST_F(DescriptionSearch, SixteenKeysStayInTheMatchTable) {
  place_models();
  scan_library(2);
  std::vector<std::string> keys;
  // Seventeen searches are one more than the list holds, so the first key drops out, and its rows
  // must leave the match table with it.
  for (int i = 0; i < 17; ++i) {
    std::string d = "search " + std::to_string(i);
    ASSERT_TRUE(search(d).ok());
    FilterSpec f;
    f.description = d;
    f.description_reach = DescriptionReach::More;
    keys.push_back(match_key(f));
  }
  auto st = queries().state();
  ASSERT_EQ(st.recent_keys.size(), 16u);
  EXPECT_EQ(st.recent_keys.front(), keys[1]);
  EXPECT_EQ(st.recent_keys.back(), keys[16]);
  EXPECT_EQ(q("SELECT COUNT(*) FROM temp.description_matches WHERE query='" + keys[0] + "'"), "0");
  // Preparing a key again moves it to the end.
  ASSERT_TRUE(search("search 1").ok());
  EXPECT_EQ(queries().state().recent_keys.back(), keys[1]);
}

// A caller under the catalog lock never waits for the helper: a vector not
// yet computed is computed in the background and reported as starting.
TEST_F(DescriptionSearch, PrepareUnderTheLockDoesNotStartTheHelper) {
  place_models();
  scan_library(1);
  FilterSpec f;
  f.description = "the sun";
  f.description_reach = DescriptionReach::More;
  // Nothing has computed this vector beforehand, so the call under the lock returns at once with
  // the starting sentence and leaves the work to the background.
  auto problem = with_db([&](catalog::Database& db) { return queries().prepare(app(), db, f); });
  ASSERT_TRUE(problem.ok()) << problem.error();
  EXPECT_EQ(*problem, std::string(kModelStartingProblem));
  // Waits up to 30 s (3000 times 10 ms) with the catalog lock free, and stops as soon as the
  // vector is cached.
  for (int i = 0; i < 3000 && queries().state().queries == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queries().state().queries, 1u);
  // The same call now finds the vector in the cache, so it prepares the matches and has no problem
  // to report.
  problem = with_db([&](catalog::Database& db) { return queries().prepare(app(), db, f); });
  ASSERT_TRUE(problem.ok()) << problem.error();
  EXPECT_FALSE(*problem);
}

}  // namespace
}  // namespace kavro::describe
