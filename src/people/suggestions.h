// Merge suggestions: the representative embedding of a person's samples.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <vector>

namespace kavro::people {

// The medoid of the samples: the sample with the greatest sum of similarities
// to all samples (itself included); among equal sums the last one wins.
// Nothing for an empty list.
std::optional<std::vector<float>> group_representative(const std::vector<std::vector<float>>& samples);

}  // namespace kavro::people
