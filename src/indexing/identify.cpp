/*
 * Matches a face embedding to a person by comparing it with the stored samples of each person's
 * group. The loaders read those samples, and the embeddings of removed faces, from the catalog.
 * Identification first takes the group positions that could reach the threshold, then scores them
 * exactly and picks a match, an ambiguous pair or nothing. The rejection check uses the same
 * similarity and group score, so both kinds of result can be compared directly.
 */
#include "indexing/identify.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "indexing/state.h"
#include "recognition/models.h"
#include "recognition/scene.h"

namespace kavro::indexing {

namespace {

// A group whose best sample is below this has no score at all, whatever threshold the caller
// passes.
constexpr float kSampleFloor = 0.40f;
// Used twice: as the lead the best group needs over the second, and as the lead a match needs over
// the nearest rejection.
constexpr float kMargin = 0.06f;

// Highest first. Decoded embeddings hold no NaN or infinity, so every
// similarity and score is finite and the ordinary order is the total one.
bool higher(float a, float b) {
  return a > b;
}

// A NULL embedding among the rows read is a broken catalog, not a face to skip.
Error null_embedding(int col) {
  return fail("Invalid column type Null at index: " + std::to_string(col) + ", name: embedding");
}

}  // namespace

// Plain dot product, so it equals the cosine only for vectors of unit length. Empty or unequal
// lengths give -1, which is under the sample floor.
float similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return -1.0f;
  float sum = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

namespace {

// The groups of the rows `st` steps through (face id, photo id, person,
// embedding, in face order), as load_groups makes them.
Status read_groups(catalog::Stmt& st, PersonGroups& groups) {
  std::vector<float> values;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    if (st.is_null(3)) return null_embedding(1);
    const int64_t person = st.int64(2);
    const std::optional<size_t> at = groups.find(person);
    // Rows come in face order, so a person keeps the first twelve faces that decode; later ones
    // are skipped before the cost of decoding.
    if (at && groups[*at].samples.size() >= kGroupSamples) continue;
    if (!recognition::decode_embedding_into(st.blob_view(3), values)) continue;
    // The group is made only once a sample has decoded, so a person without a readable embedding
    // gets no empty group.
    groups.add_sample(at ? *at : groups.add_group(person), values, st.int64(0), st.int64(1));
  }
  return {};
}

}  // namespace

Result<PersonGroups> load_groups(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(std::string version, active_model_version(db));
  KAVRO_ASSIGN_OR_RETURN(
      auto st, db.prepare("SELECT f.id,f.photo_id,f.person_id,f.embedding FROM faces f JOIN photos p ON "
                          "p.id=f.photo_id WHERE f.person_id IS NOT NULL AND f.ignored=0 AND f.model_version=?1 "
                          "AND p.folder_id IN (SELECT id FROM folders) ORDER BY f.id"));
  st.bind(1, version);
  PersonGroups groups;
  KAVRO_TRY(read_groups(st, groups));
  return groups;
}

// Groups come out by ascending person id, not by first face as in load_groups;
// PersonGroups::replace puts them in face order. People without a usable face get no group.
Result<PersonGroups> load_groups_of(catalog::Database& db, const std::set<int64_t>& people) {
  KAVRO_ASSIGN_OR_RETURN(std::string version, active_model_version(db));
  KAVRO_ASSIGN_OR_RETURN(
      auto st, db.prepare("SELECT f.id,f.photo_id,f.person_id,f.embedding FROM faces f JOIN photos p ON "
                          "p.id=f.photo_id WHERE f.person_id=?2 AND f.ignored=0 AND f.model_version=?1 "
                          "AND p.folder_id IN (SELECT id FROM folders) ORDER BY f.id"));
  PersonGroups groups;
  for (int64_t person : people) {
    // One prepared statement serves every person, so it is rewound before the next values are
    // bound.
    st.reset();
    st.bind(1, version).bind(2, person);
    KAVRO_TRY(read_groups(st, groups));
  }
  return groups;
}

namespace {

// Mean of the best three similarities, or of all when there are fewer. Similarities 0.70, 0.60,
// 0.50 and 0.10 give 0.60. Only the best must reach the floor: 0.45 and 0.30 still give 0.375,
// while a best of 0.39 gives none.
template <typename SampleList>
std::optional<float> score_of(const SampleList& samples, std::span<const float> embedding) {
  if (samples.empty()) return std::nullopt;
  // At most 12 samples: on the stack, sorted as a stable sort would.
  float sims[kGroupSamples];
  std::vector<float> more;
  float* all = sims;
  // add_sample sets no limit, so a group built by hand or grown during a run can outgrow the stack
  // array.
  if (samples.size() > kGroupSamples) {
    more.resize(samples.size());
    all = more.data();
  }
  size_t n = 0;
  for (const auto& s : samples) all[n++] = similarity(s, embedding);
  std::stable_sort(all, all + n, higher);
  if (all[0] < kSampleFloor) return std::nullopt;
  const size_t best = std::min<size_t>(n, 3);
  float sum = 0.0f;
  for (size_t i = 0; i < best; ++i) sum += all[i];
  return sum / static_cast<float>(best);
}

// Sorts the caller's list in place; equal scores keep their list order. Scores 0.62 and 0.58 are
// ambiguous, 0.70 and 0.60 match the first. The results hold group positions, not person ids.
Identification decide(std::vector<std::pair<size_t, float>>& kept) {
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return higher(a.second, b.second); });
  if (kept.empty()) return NoMatch{};
  if (kept.size() >= 2 && kept[0].second - kept[1].second < kMargin)
    return Ambiguous{kept[0].first, kept[1].first};
  return Match{kept[0].first};
}

// The nearest rejection must reach the threshold to count. It then wins unless the matched group
// leads by the margin: with a rejection at 0.55, a score of 0.60 is still rejected and 0.65 is
// not.
template <typename SampleList>
bool rejected_against(const std::vector<std::vector<float>>& rejections, std::span<const float> embedding,
                      const SampleList* matched, float threshold) {
  if (rejections.empty()) return false;
  float best = -1.0f;
  bool first = true;
  for (const auto& r : rejections) {
    float s = similarity(r, embedding);
    if (first || s > best) best = s;
    first = false;
  }
  if (best < threshold) return false;
  if (!matched) return true;
  auto score = score_of(*matched, embedding);
  if (!score) return true;
  return best > *score - kMargin;
}

}  // namespace

std::optional<float> group_score(const std::vector<std::vector<float>>& samples,
                                 std::span<const float> embedding) {
  return score_of(samples, embedding);
}

std::optional<float> group_score(const PersonGroups::Samples& samples, std::span<const float> embedding) {
  return score_of(samples, embedding);
}

double identify_floor(float threshold) {
  // A group's score (the mean of its best three) is never above its best
  // sample by more than the rounding of that mean, and no group whose best
  // sample is under 0.40 has a score.
  const double t = threshold;
  // The slack is subtracted as a magnitude so that it lowers the floor whatever the threshold's
  // sign. A threshold of 0.50 gives about 0.4999995; one of 0.30 gives the sample floor.
  return std::max<double>(kSampleFloor, t - std::fabs(t) * 1e-6 - 1e-12);
}

Identification identify(const PersonGroups& groups, std::span<const float> embedding,
                        const std::set<int64_t>& leave_out, float threshold) {
  const std::span<const float> one[] = {embedding};
  const auto reaching = groups.reaching(one, identify_floor(threshold));
  return identify(groups, embedding, leave_out, threshold, reaching[0]);
}

// `reaching` must come from these same groups, unchanged since, with a floor no higher than
// identify_floor(threshold); replace moves positions. Extra groups in it do no harm, as each is
// scored again here.
Identification identify(const PersonGroups& groups, std::span<const float> embedding,
                        const std::set<int64_t>& leave_out, float threshold, std::span<const size_t> reaching) {
  // In list order, as if every group were scored: the others score below
  // the threshold or not at all.
  std::vector<std::pair<size_t, float>> kept;
  for (size_t i : reaching) {
    // Left out before the decision, so an excluded person cannot make another's match ambiguous.
    if (leave_out.count(groups.person_id(i))) continue;
    auto score = score_of(groups[i].samples, embedding);
    // A group under the threshold is no rival either: at threshold 0.50, scores 0.52 and 0.48 give
    // a match despite the small gap.
    if (score && *score >= threshold) kept.emplace_back(i, *score);
  }
  return decide(kept);
}

bool looks_rejected(const std::vector<std::vector<float>>& rejections, std::span<const float> embedding,
                    const PersonGroups::Samples* matched, float threshold) {
  return rejected_against(rejections, embedding, matched, threshold);
}

bool looks_rejected(const std::vector<std::vector<float>>& rejections, std::span<const float> embedding,
                    const Group* matched, float threshold) {
  return rejected_against(rejections, embedding, matched ? &matched->samples : nullptr, threshold);
}

// Unlike load_groups, which wants the exact active version, this takes every version with the
// recognizer's name between plus signs, so rejections outlive a change in the other parts. A null
// embedding fails the whole load; one that does not decode is skipped.
Result<std::vector<std::vector<float>>> load_rejections(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT embedding FROM faces WHERE rejected=1 "
                                             "AND assignment_source='removed' AND model_version LIKE ?1"));
  st.bind(1, "%+" + std::string(recognition::kRecognizerName) + "+%");
  std::vector<std::vector<float>> out;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    if (st.is_null(0)) return null_embedding(0);
    auto values = recognition::decode_embedding(st.blob(0));
    if (values) out.push_back(std::move(*values));
  }
  return out;
}

}  // namespace kavro::indexing
