/*
 * Builds, ranks and settles the offers to merge two people who look alike. An answer goes through
 * three stages: people, dismissed pairs and samples are copied out of the catalog under its lock,
 * one representative embedding per person is compared pair by pair without the lock, and the lock
 * is taken again to read face crops for the winning pairs. Confirming a pair merges one person
 * into the other, while dismissing it stores a row that the next load reads and the ranking
 * filters on. Both sides of that exchange put the lower id first, which is what makes the lookup
 * match.
 */
#include "people/suggestions.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <tuple>

#include "core/operations.h"
#include "core/state.h"
#include "covers/sweep.h"
#include "imaging/derivatives.h"
#include "indexing/identify.h"
#include "indexing/state.h"
#include "people/commands.h"
#include "people/edits.h"
#include "recognition/scene.h"
#include "shell/env.h"
#include "util/time.h"

namespace kavro::people {

namespace {

// A pair above the floor. It holds ids with low before high, not list positions, so the dismissal
// lookup and the tie-break do not depend on the order of the input.
struct Candidate {
  float score;
  int64_t low;
  int64_t high;
};

// Photo count first; the thumbnail falls back to the person's best crop, so
// a person whose representative face lost its crop still shows a face.
constexpr char kPeopleSql[] =
    "SELECT p.id,p.name,COUNT(DISTINCT ph.id),"
    "COALESCE(CASE WHEN p.representative_source='user' THEN p.user_cover_path END,r.thumbnail_path,"
    "(SELECT b.thumbnail_path FROM faces b WHERE b.person_id=p.id AND b.ignored=0 "
    "AND b.thumbnail_path IS NOT NULL ORDER BY b.confidence DESC,b.id LIMIT 1)),"
    "p.representative_source FROM people p "
    "JOIN faces f ON f.person_id=p.id AND f.ignored=0 "
    "JOIN photos ph ON ph.id=f.photo_id "
    "LEFT JOIN faces r ON r.id=p.representative_face_id "
    "WHERE ph.folder_id IN (SELECT id FROM folders) "
    "GROUP BY p.id ORDER BY COUNT(DISTINCT ph.id) DESC,p.id LIMIT ?1";

// The order runs over all people at once, not per person. Each person's own rows still arrive best
// first, so the loader can stop filling a person once it is full.
constexpr char kSamplesSql[] =
    "SELECT f.person_id,f.embedding FROM faces f JOIN photos ph ON ph.id=f.photo_id "
    "WHERE f.person_id IS NOT NULL AND f.ignored=0 AND f.embedding IS NOT NULL AND f.model_version=?1 "
    "AND ph.folder_id IN (SELECT id FROM folders) ORDER BY f.confidence DESC,f.id";

// When the person has no representative, or names a face that is gone, no row gets 0 and
// confidence alone decides the order.
constexpr char kFacesSql[] =
    "SELECT f.thumbnail_path FROM faces f JOIN photos ph ON ph.id=f.photo_id "
    "WHERE f.person_id=?1 AND f.ignored=0 AND f.thumbnail_path IS NOT NULL "
    "AND ph.folder_id IN (SELECT id FROM folders) "
    "ORDER BY CASE WHEN f.id IS (SELECT representative_face_id FROM people WHERE id=?1) THEN 0 ELSE 1 END,"
    "f.confidence DESC,f.id LIMIT ?2";

Result<DismissedPairs> load_dismissed(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT left_id,right_id FROM dismissed_merge_suggestions"));
  DismissedPairs out;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.emplace(st.int64(0), st.int64(1));
  }
  return out;
}

}  // namespace

// Compares every sample with every other, so the cost grows with the square of the count: 12
// samples take 144 comparisons. For three samples with similarities 0.8, 0.8 and 0.64, the one
// that is 0.8 from both others sums to 2.6 and beats 2.44.
std::optional<std::vector<float>> group_representative(const std::vector<std::vector<float>>& samples) {
  if (samples.empty()) return std::nullopt;
  if (samples.size() == 1) return samples.front();
  size_t best = 0;
  float best_score = 0.0f;
  for (size_t i = 0; i < samples.size(); ++i) {
    float score = 0.0f;
    for (const auto& other : samples) score += indexing::similarity(samples[i], other);
    // The first sample sets the score to beat, so sums below zero still compare with each other
    // and not with the initial 0.
    if (i == 0 || score >= best_score) {
      best = i;
      best_score = score;
    }
  }
  return samples[best];
}

// Keys come out in the order they are assigned here, because ordered_json keeps insertion order.
void to_json(nlohmann::ordered_json& j, const MergeSuggestion& s) {
  j = nlohmann::ordered_json::object();
  j["left"] = s.left;
  j["right"] = s.right;
  j["leftFaces"] = s.left_faces;
  j["rightFaces"] = s.right_faces;
}

Result<SuggestionInputs> load_suggestion_inputs(catalog::Database& db) {
  SuggestionInputs in;
  KAVRO_ASSIGN_OR_RETURN(in.dismissed, load_dismissed(db));

  // Keyed by id so that sample rows, which come in confidence order, find their person directly.
  std::map<int64_t, SuggestionPerson> people;
  {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare(kPeopleSql));
    // The limit cuts after sorting by photo count, and among equal counts the lower ids stay in.
    st.bind(1, static_cast<int64_t>(kSuggestionPeople));
    for (;;) {
      KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      SuggestionPerson p;
      p.id = st.int64(0);
      p.name = st.opt_text(1);
      p.photo_count = st.int64(2);
      p.thumbnail_path = st.opt_text(3);
      p.cover_source = st.text(4);
      people.emplace(p.id, std::move(p));
    }
  }

  KAVRO_ASSIGN_OR_RETURN(std::string version, indexing::active_model_version(db));
  {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare(kSamplesSql));
    st.bind(1, version);
    for (;;) {
      KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      auto it = people.find(st.int64(0));
      // Skips samples of people beyond the limit and of people already full. Testing before
      // decoding spares the work on blobs that would be dropped.
      if (it == people.end() || it->second.samples.size() >= kSuggestionSamples) continue;
      auto values = recognition::decode_embedding(st.blob(1));
      // An undecodable blob takes up no slot, so the next best sample moves up. A person can end
      // with no samples at all and is then passed over by the ranking.
      if (!values) continue;
      it->second.samples.push_back(std::move(*values));
    }
  }

  in.people.reserve(people.size());
  for (auto& [id, p] : people) in.people.push_back(std::move(p));  // the map keeps id order
  return in;
}

std::vector<MergeSuggestion> rank_merge_suggestions(const std::vector<SuggestionPerson>& people,
                                                    const DismissedPairs& dismissed, float floor) {
  // Parallel to reps: index i means the same person in both, so they must be filled together. The
  // pointers refer into `people`, which has to stay unchanged during the call.
  std::vector<const SuggestionPerson*> ranked;
  std::vector<std::vector<float>> reps;
  for (const auto& p : people) {
    auto rep = group_representative(p.samples);
    if (!rep) continue;
    ranked.push_back(&p);
    reps.push_back(std::move(*rep));
  }

  std::vector<Candidate> pairs;
  for (size_t i = 0; i < ranked.size(); ++i) {
    // Starting at i + 1 visits each pair once and no one against themselves; 400 people make
    // 79,800 pairs.
    for (size_t j = i + 1; j < ranked.size(); ++j) {
      const float score = indexing::similarity(reps[i], reps[j]);
      // Written as a negation so that a NaN score is dropped too.
      if (!(score >= floor)) continue;
      const int64_t low = std::min(ranked[i]->id, ranked[j]->id);
      const int64_t high = std::max(ranked[i]->id, ranked[j]->id);
      // Dropped before the selection below, so a dismissed pair does not use up either person.
      if (dismissed.count({low, high})) continue;
      pairs.push_back({score, low, high});
    }
  }
  // Ids settle equal scores because std::sort does not keep the order of equal elements; without
  // them the answer could vary.
  std::sort(pairs.begin(), pairs.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::tie(a.low, a.high) < std::tie(b.low, b.high);
  });

  std::map<int64_t, const SuggestionPerson*> by_id;
  for (const auto* p : ranked) by_id.emplace(p->id, p);
  std::set<int64_t> used;
  std::vector<MergeSuggestion> out;
  // Greedy choice from the closest pair down. With 1-2 at 0.95, 1-3 at 0.90 and 3-4 at 0.889, it
  // takes 1-2, skips 1-3 because 1 is used, and takes 3-4.
  for (const auto& c : pairs) {
    if (out.size() >= kSuggestionsPerAnswer) break;
    if (used.count(c.low) || used.count(c.high)) continue;
    used.insert(c.low);
    used.insert(c.high);
    out.push_back(
        MergeSuggestion{suggestion_person(*by_id.at(c.low)), suggestion_person(*by_id.at(c.high)), {}, {}});
  }
  return out;
}

Person suggestion_person(const SuggestionPerson& p) {
  return Person{p.id, p.name, p.photo_count, imaging::derivative_url_at(p.thumbnail_path, std::nullopt),
                p.cover_source};
}

Result<std::vector<std::string>> suggestion_faces(catalog::Database& db, int64_t person_id) {
  // Errors pass through here instead of the usual macros so that both prepare and step failures
  // get the prefix.
  auto failed = [](const std::string& e) { return fail("Could not load faces: " + e); };
  auto st = db.prepare(kFacesSql);
  if (!st.ok()) return failed(st.error());
  st->bind(1, person_id).bind(2, kSuggestionFaces);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return failed(row.error());
    if (!*row) break;
    // A path that yields no URL is left out. The query has already applied its limit by then, so
    // the list can be shorter than the limit.
    if (auto url = imaging::derivative_url_at(st->opt_text(0), std::nullopt)) out.push_back(std::move(*url));
  }
  return out;
}

Status dismiss_merge_pair(catalog::Database& db, int64_t a, int64_t b) {
  if (a == b) return fail(kChooseTwoPeople);
  // Dismissing (7,3) and (3,7) both store (3,7), the order in which the ranking looks pairs up.
  const int64_t low = std::min(a, b), high = std::max(a, b);
  KAVRO_TRY(catalog::execute(
      db, "INSERT OR IGNORE INTO dismissed_merge_suggestions(left_id,right_id,created_at) VALUES(?1,?2,?3)",
      [&](catalog::Stmt& st) { st.bind(1, low).bind(2, high).bind(3, util::timefmt::now_rfc3339()); }));
  // No change means the insert was ignored. The count below tells a pair that was already stored,
  // which is a success, from a row that was not written.
  if (db.changes() > 0) return {};
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT COUNT(*) FROM dismissed_merge_suggestions "
                                             "WHERE left_id=?1 AND right_id=?2"));
  st.bind(1, low).bind(2, high);
  KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
  if (row && st.int64(0) > 0) return {};
  return fail(kPairGone);
}

Result<nlohmann::ordered_json> get_merge_suggestions(const shell::AppHandle& app) {
  auto state = core::app_state(app);
  SuggestionInputs inputs;
  {
    auto lock = state->lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(inputs, load_suggestion_inputs(lock.db()));
  }
  // Up to 400 people: the pair scan runs without holding up other catalog users.
  auto suggestions = rank_merge_suggestions(inputs.people, inputs.dismissed);

  // Edits can happen between the two locks: crops are read from the catalog as it is now, while
  // names and counts stay as first loaded.
  auto lock = state->lock_catalog();
  for (auto& s : suggestions) {
    KAVRO_ASSIGN_OR_RETURN(s.left_faces, suggestion_faces(lock.db(), s.left.id));
    KAVRO_ASSIGN_OR_RETURN(s.right_faces, suggestion_faces(lock.db(), s.right.id));
  }
  return nlohmann::ordered_json(suggestions);
}

Result<nlohmann::ordered_json> confirm_merge_suggestion(const shell::AppHandle& app, int64_t left_id,
                                                        int64_t right_id) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  auto& db = lock.db();
  // In a lambda so that an early return on failure leaves only the merge, and the steps after it
  // still run.
  auto merge = [&]() -> Result<nlohmann::ordered_json> {
    KAVRO_ASSIGN_OR_RETURN(Person left, load_person(db, left_id));
    KAVRO_ASSIGN_OR_RETURN(Person right, load_person(db, right_id));
    bool into_left;
    // A name outweighs any photo count: a named person with 1 photo absorbs an unnamed one with 3.
    // If both or neither are named, more photos win and a tie keeps the left.
    if (left.name.has_value() != right.name.has_value())
      into_left = left.name.has_value();
    else
      into_left = left.photo_count >= right.photo_count;
    const int64_t target = into_left ? left.id : right.id;
    const int64_t source = into_left ? right.id : left.id;
    KAVRO_ASSIGN_OR_RETURN(Person merged, merge_person_records(db, source, target));
    return nlohmann::ordered_json(merged);
  };
  Result<nlohmann::ordered_json> result = merge();
  // Ends a transaction that a failed merge left open, before the cover sweep uses the same
  // connection.
  db.rollback_if_open();
  // A confirmation is a people edit like merge_people, failed or not.
  state->edit_generation->fetch_add(1, std::memory_order_seq_cst);
  (void)covers::sweep_covers(db, state->custom_dir, *shell::env_of(app));
  return result;
}

// Unlike a confirmation, this leaves edit_generation alone, since no person or face changes.
Result<nlohmann::ordered_json> dismiss_merge_suggestion(const shell::AppHandle& app, int64_t left_id,
                                                        int64_t right_id) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  KAVRO_TRY(dismiss_merge_pair(lock.db(), left_id, right_id));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace kavro::people
