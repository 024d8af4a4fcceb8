#include "indexing/identify.h"

#include <algorithm>
#include <string>

#include "indexing/state.h"
#include "recognition/models.h"
#include "recognition/scene.h"

namespace kavro::indexing {

namespace {

constexpr float kSampleFloor = 0.40f;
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

float similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return -1.0f;
  float sum = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

Result<std::vector<Group>> load_groups(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(std::string version, active_model_version(db));
  KAVRO_ASSIGN_OR_RETURN(
      auto st, db.prepare("SELECT f.person_id,f.embedding FROM faces f JOIN photos p ON p.id=f.photo_id "
                          "WHERE f.person_id IS NOT NULL AND f.ignored=0 AND f.model_version=?1 "
                          "AND p.folder_id IN (SELECT id FROM folders) ORDER BY f.id"));
  st.bind(1, version);
  std::vector<Group> groups;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    if (st.is_null(1)) return null_embedding(1);
    int64_t person = st.int64(0);
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.person_id == person; });
    if (it != groups.end() && it->samples.size() >= kGroupSamples) continue;
    auto values = recognition::decode_embedding(st.blob(1));
    if (!values) continue;
    if (it == groups.end()) {
      groups.push_back(Group{{}, person});
      it = std::prev(groups.end());
    }
    it->samples.push_back(std::move(*values));
  }
  return groups;
}

std::optional<float> group_score(const std::vector<std::vector<float>>& samples,
                                 std::span<const float> embedding) {
  if (samples.empty()) return std::nullopt;
  std::vector<float> sims;
  sims.reserve(samples.size());
  for (const auto& s : samples) sims.push_back(similarity(s, embedding));
  std::stable_sort(sims.begin(), sims.end(), higher);
  if (sims.front() < kSampleFloor) return std::nullopt;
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
    auto score = group_score(groups[i].samples, embedding);
    if (score && *score >= threshold) kept.emplace_back(i, *score);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return higher(a.second, b.second); });
  if (kept.empty()) return NoMatch{};
  if (kept.size() >= 2 && kept[0].second - kept[1].second < kMargin)
    return Ambiguous{kept[0].first, kept[1].first};
  return Match{kept[0].first};
}

bool looks_rejected(const std::vector<std::vector<float>>& rejections, std::span<const float> embedding,
                    const Group* matched, float threshold) {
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
  auto score = group_score(matched->samples, embedding);
  if (!score) return true;
  return best > *score - kMargin;
}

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
