#include "people/suggestions.h"

#include "indexing/identify.h"

namespace kavro::people {

std::optional<std::vector<float>> group_representative(const std::vector<std::vector<float>>& samples) {
  if (samples.empty()) return std::nullopt;
  if (samples.size() == 1) return samples.front();
  size_t best = 0;
  float best_score = 0.0f;
  for (size_t i = 0; i < samples.size(); ++i) {
    float score = 0.0f;
    for (const auto& other : samples) score += indexing::similarity(samples[i], other);
    if (i == 0 || score >= best_score) {
      best = i;
      best_score = score;
    }
  }
  return samples[best];
}

}  // namespace kavro::people
