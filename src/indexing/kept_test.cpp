/*
 * Checks that groups carried over from one run to the next equal what a fresh read of the catalog
 * gives, by turning both into lines of text and comparing them. The fixture fills a catalog with
 * random photos, faces and people, then changes it in two ways: as others would, without telling
 * the run, and as a run does, with its groups and its FollowedChanges updated alongside. The long
 * test repeats the cycle of take, steps, follow and keep, with others' writes in between, and
 * counts the whole reads. Two short tests cover a changed model version and a run that never hands
 * its groups back.
 */
#include "indexing/kept.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "indexing/identify.h"
#include "recognition/models.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"

namespace kavro::indexing {
namespace {

// Everything load_groups gives: the people in order, each sample's face and
// every bit of its values.
std::vector<std::string> described(const PersonGroups& groups) {
  std::vector<std::string> out;
  for (size_t g = 0; g < groups.size(); ++g) {
    std::string line = std::to_string(groups.person_id(g)) + ":";
    const auto samples = groups[g].samples;
    for (size_t k = 0; k < samples.size(); ++k) {
      line += " " + std::to_string(groups.sample_face(g, k)) + "/";
      uint64_t h = 1469598103934665603ull;
      for (float v : samples[k]) {
        // The bit pattern is hashed, not the value, so 0.0 and -0.0 count as different and a NaN
        // equals itself. Groups brought up to date must match a whole load exactly, not nearly.
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        h = (h ^ bits) * 1099511628211ull;
      }
      line += std::to_string(h);
    }
    out.push_back(line);
  }
  return out;
}

// Everything the merge and the state read of the facts.
std::vector<std::string> described(const PeopleFacts& facts) {
  std::vector<std::string> out{"faces " + std::to_string(facts.visible_faces()),
                               "seen twice " + std::to_string(facts.people_in_two_photos())};
  const auto candidates = facts.candidates();
  for (int64_t c : candidates) out.push_back("candidate " + std::to_string(c));
  // photo_sets answers for the people it is asked about, so a wide range of ids is asked for,
  // whether or not they exist. A person with an id of 2000 or more would not be compared; a longer
  // test needs a wider range.
  std::set<int64_t> everyone;
  for (int64_t p = 0; p < 2000; ++p) everyone.insert(p);
  for (const auto& [person, photos] : facts.photo_sets(everyone)) {
    std::string line = "photos of " + std::to_string(person) + ":";
    for (int64_t p : photos) line += " " + std::to_string(p);
    out.push_back(line);
  }
  return out;
}

class KeptGroupsTest : public testing::AppFixture {
 protected:
  catalog::Database& db() { return state().catalog_connection->db; }
  // Random values divided by the root of their summed squares, so the encoded vector has length 1
  // up to rounding.
  std::vector<uint8_t> blob() {
    std::vector<float> v(recognition::kEmbeddingSize);
    float n = 0;
    for (auto& x : v) {
      x = std::uniform_real_distribution<float>(-1, 1)(random_);
      n += x * x;
    }
    for (auto& x : v) x /= std::sqrt(n);
    return recognition::encode_embedding(v);
  }
  // `n` must be at least 1: for 0, n - 1 wraps round to the largest size_t. pick() therefore needs
  // a non-empty vector, which is why change() tests `people` and `faces` before drawing from them.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  template <class T>
  T pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }
  // Reads the first column of every row before returning, so callers can write to the tables while
  // they go through the ids.
  std::vector<int64_t> ids(const std::string& sql) {
    std::vector<int64_t> out;
    auto st = db().prepare(sql);
    EXPECT_TRUE(st.ok());
    while (*st->step()) out.push_back(st->int64(0));
    return out;
  }
  // About one face in 15 is of another model version, one in 40 has 100 equal bytes in place of an
  // encoded embedding, and one in 12 is ignored. Rows like these go through the incremental path
  // and the whole load alike, and both must treat them the same way.
  int64_t add_face(int64_t photo, std::optional<int64_t> person) {
    const std::string version = below(15) == 0 ? "other+x+v" : v640;
    return testing::add_face(db(), {.photo = photo,
                                    .person = person,
                                    .blob = below(40) == 0 ? std::vector<uint8_t>(100, 1) : blob(),
                                    .model_version = version,
                                    .ignored = below(12) == 0 ? 1 : 0});
  }
  // One change as another part of the program (or the user) makes it.
  void change() {
    const auto photos = ids("SELECT id FROM photos");
    const auto people = ids("SELECT id FROM people");
    const auto faces = ids("SELECT id FROM faces");
    const auto folders = ids("SELECT id FROM folders");
    // With no faces left the id is "0", and the statements that look for a face by it are meant to
    // match no row.
    const std::string face = faces.empty() ? "0" : std::to_string(pick(faces));
    // Draws 0 to 15. Adding a face has two of the sixteen values, so it comes up twice as often as
    // any other change; the default branch is 15 alone.
    switch (below(16)) {
      case 0:
      case 1:
        add_face(pick(photos), people.empty() ? std::nullopt : std::optional<int64_t>(pick(people)));
        break;
      case 2:
        if (!people.empty())
          testing::exec_ok(db(), "UPDATE faces SET person_id=" + std::to_string(pick(people)) + " WHERE id=" + face);
        break;
      case 3: testing::exec_ok(db(), "UPDATE faces SET ignored=1-ignored WHERE id=" + face); break;
      case 4: testing::exec_ok(db(), "DELETE FROM faces WHERE id=" + face); break;
      case 5: {
        auto st = db().prepare("UPDATE faces SET embedding=?1 WHERE id=?2");
        const auto b = blob();
        st->bind_blob(1, b.data(), b.size()).bind(2, int64_t(std::stoll(face)));
        ASSERT_TRUE(st->run().ok());
        break;
      }
      case 6:
        if (!people.empty()) testing::exec_ok(db(), "DELETE FROM people WHERE id=" + std::to_string(pick(people)));
        break;
      case 7: testing::orphan_photo(db(), pick(photos)); break;
      case 8:
        // The folder drawn may be the one the photo is already in, so this can also be a write
        // that moves nothing.
        testing::exec_ok(db(), "UPDATE photos SET folder_id=" + std::to_string(pick(folders)) +
                                   " WHERE id=" + std::to_string(pick(photos)));
        break;
      case 9: {
        const int64_t photo = testing::add_photo(db(), pick(folders), "/lib/n" + std::to_string(next_++) + ".jpg");
        for (size_t n = below(3); n > 0; --n) add_face(photo, std::nullopt);
        break;
      }
      case 10: testing::add_person(db()); break;
      case 11:
        // A named person is no candidate of the merge, so flipping the name moves a person in or
        // out of the candidates without touching a face. The next two cases do the same through
        // the cover's source and a face's assignment source.
        if (!people.empty())
          testing::exec_ok(db(), "UPDATE people SET name=CASE WHEN name IS NULL THEN 'Ana' ELSE NULL END WHERE id=" +
                                     std::to_string(pick(people)));
        break;
      case 12:
        if (!people.empty())
          testing::exec_ok(db(), "UPDATE people SET representative_source=CASE WHEN representative_source='user' "
                                 "THEN 'automatic' ELSE 'user' END WHERE id=" + std::to_string(pick(people)));
        break;
      case 13:
        testing::exec_ok(db(), "UPDATE faces SET assignment_source=CASE WHEN assignment_source='automatic' THEN "
                               "'moved' ELSE 'automatic' END WHERE id=" + face);
        break;
      case 14:
        testing::exec_ok(db(), "UPDATE faces SET confidence=" + std::to_string(below(100) * 0.01) + " WHERE id=" + face);
        break;
      default:
        if (!people.empty())
          testing::exec_ok(db(), "UPDATE people SET representative_face_id=" + face + " WHERE id=" +
                                     std::to_string(pick(people)));
        break;
    }
  }
  // A run's own step: new faces of one photo, some for new people, the
  // groups changed as the writer changes them.
  void own_step(PersonGroups& groups, FollowedChanges& followed) {
    // Must come before the writes below, so that what it finds is others' doing; follow_own at the
    // end then accounts for the run's own.
    follow_others(db(), followed);
    const auto photos = ids("SELECT id FROM photos");
    const int64_t photo = pick(photos);
    for (size_t n = 1 + below(3); n > 0; --n) {
      // A single 1 among zeros already has length 1 and needs no scaling.
      std::vector<float> v(recognition::kEmbeddingSize, 0.0f);
      v[below(v.size())] = 1.0f;
      // A person the groups hold may be gone by now (others' changes): a
      // new one takes the face then, as the run's identification would not
      // find one either.
      const auto people = ids("SELECT id FROM people");
      std::optional<size_t> g;
      if (!groups.empty() && below(3) != 0) g = below(groups.size());
      if (g && !std::binary_search(people.begin(), people.end(), groups.person_id(*g))) g.reset();
      const int64_t person = g ? groups.person_id(*g) : testing::add_person(db());
      const int64_t face = testing::add_face(db(), {.photo = photo,
                                                    .person = person,
                                                    .blob = recognition::encode_embedding(v),
                                                    .model_version = v640});
      // The group in hand grows only up to kGroupSamples, while the face row is written in either
      // case. A full group may thus differ from what a load would now choose, until keep() reads
      // it again because follow_own named the photo.
      if (!g)
        groups.add_sample(groups.add_group(person), v, face, photo);
      else if (groups[*g].samples.size() < kGroupSamples)
        groups.add_sample(*g, v, face, photo);
    }
    follow_own(db(), followed, photo);
  }

  // Each photo gets 0 to 3 faces. For four faces in five a new person is made, then half of the
  // time the face goes to a random existing person instead. Some people so start with several
  // faces and others with none.
  void SetUp() override {
    testing::AppFixture::SetUp();
    folders_ = {testing::add_folder(db(), "/lib"), testing::add_folder(db(), "/lib2")};
    for (int p = 0; p < 40; ++p) {
      const int64_t photo = testing::add_photo(db(), pick(folders_), "/lib/" + std::to_string(p) + ".jpg");
      for (size_t n = below(4); n > 0; --n) {
        std::optional<int64_t> person;
        if (below(5) != 0) person = testing::add_person(db());
        const auto people = ids("SELECT id FROM people");
        if (!people.empty() && below(2) == 0) person = pick(people);
        add_face(photo, person);
      }
    }
  }

  // The fixed seed makes a failure repeatable. Every draw comes from this one generator, so adding
  // or removing a draw anywhere changes all the history after it.
  std::mt19937 random_{3};
  std::vector<int64_t> folders_;
  int next_ = 0;
  std::string v640 = recognition::face_model_version(640);
};

TEST_F(KeptGroupsTest, EveryRunStartsFromWhatLoadingWholeGives) {
  KeptGroups kept;
  size_t whole = 0;
  for (int run = 0; run < 40; ++run) {
    FollowedChanges followed;
    auto groups = kept.take(db(), followed);
    ASSERT_TRUE(groups.ok()) << groups.error();
    ASSERT_EQ(described(*groups), described(*load_groups(db()))) << "run " << run;
    ASSERT_TRUE(followed.facts);
    ASSERT_EQ(described(*followed.facts), described(*PeopleFacts::load(db()))) << "run " << run;
    // The run's own steps, with others' changes between them.
    for (size_t step = below(4); step > 0; --step) {
      for (size_t n = below(3); n > 0; --n) change();
      own_step(*groups, followed);
    }
    // Others' changes before the end: the merge takes people apart and together.
    follow_others(db(), followed);
    const auto people = ids("SELECT id FROM people");
    std::vector<int64_t> merged;
    if (people.size() > 2 && below(2) == 0) {
      // Both may be the same person; the update then changes nothing, and naming that person twice
      // does no harm in a set.
      const int64_t a = pick(people), b = pick(people);
      testing::exec_ok(db(), "UPDATE faces SET person_id=" + std::to_string(a) + " WHERE person_id=" + std::to_string(b));
      merged = {a, b};
    }
    // Both people are named because no photo is: once its faces have gone to `a`, nothing else in
    // this call would lead to `b`, whose group has to be read again too.
    follow_own(db(), followed, std::nullopt, merged);
    ASSERT_TRUE(followed.facts);
    ASSERT_EQ(described(*followed.facts), described(*PeopleFacts::load(db()))) << "run " << run;
    kept.keep(db(), std::move(*groups), followed);
    ASSERT_TRUE(kept.holds());
    // Others' changes between the runs: a few, or now and then too many to name.
    const size_t between = run % 13 == 12 ? 700 : below(6);
    // Runs 12, 25 and 38 are followed by 700 changes, the others by at most 5.
    for (size_t n = 0; n < between; ++n) change();
    // A folder that goes without its photos, and comes back under its id:
    // they leave the library and come back without a change of their own.
    if (run % 7 == 3)
      testing::exec_ok(db(), "PRAGMA foreign_keys=OFF; DELETE FROM folders WHERE id=" + std::to_string(folders_[1]) +
                                 "; PRAGMA foreign_keys=ON;");
    // The folder dropped after run 3 returns after run 5, so runs 4 and 5 start without its photos
    // and run 6 with them again. OR IGNORE leaves the row alone if the id is in use by then.
    if (run % 7 == 5)
      testing::exec_ok(db(), "INSERT OR IGNORE INTO folders(id,path,availability,created_at) VALUES(" +
                                 std::to_string(folders_[1]) + ",'/lib2','available','t')");
    if (run % 11 == 10) testing::add_folder(db(), "/elsewhere" + std::to_string(run));
    // The last run is left out because no take follows it. The runs with 700 changes after them
    // make this 3, so 4 whole reads are expected: those and the first take, which had nothing
    // kept.
    whole += between > 6 && run + 1 < 40;
  }
  // Read whole only the first time and after too many changes.
  EXPECT_EQ(kept.whole_reads(), whole + 1);
}

TEST_F(KeptGroupsTest, AKeptGroupOfAnotherModelVersionIsReadWhole) {
  KeptGroups kept;
  FollowedChanges followed;
  auto groups = kept.take(db(), followed);
  ASSERT_TRUE(groups.ok());
  kept.keep(db(), std::move(*groups), followed);
  // Changes the active version and no face row. The fixture's faces are of the 640 version or of
  // "other+x+v", so no group may remain, although the kept ones were up to date a moment before.
  testing::exec_ok(db(), "UPDATE face_index_state SET detector_size=1280");
  groups = kept.take(db(), followed);
  ASSERT_TRUE(groups.ok());
  EXPECT_TRUE(groups->empty());
  EXPECT_EQ(described(*groups), described(*load_groups(db())));
}

TEST_F(KeptGroupsTest, ARunThatDoesNotEndKeepsNothing) {
  KeptGroups kept;
  FollowedChanges followed;
  auto groups = kept.take(db(), followed);
  ASSERT_TRUE(groups.ok());
  // The step writes faces and follows them, but keep() is never called. `followed` still carries
  // this run's record when the second take gets it, and take must start it afresh.
  own_step(*groups, followed);
  EXPECT_FALSE(kept.holds());
  // The next run reads everything again, with the first run's faces.
  auto next = kept.take(db(), followed);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(described(*next), described(*load_groups(db())));
}

}  // namespace
}  // namespace kavro::indexing
