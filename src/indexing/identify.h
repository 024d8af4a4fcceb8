// Identification of a new face against the people in the catalog. Each
// person is represented by a group of up to 12 sample embeddings (the
// person's lowest face ids); a face is scored against a group by its best few
// similarities and assigned only when one person wins clearly. A second check
// keeps out faces that resemble detections the user rejected as not faces.
//
// Thread-safety: the loaders use the connection they are given (under the
// catalog lock); the scoring functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "catalog/sql.h"
#include "indexing/groups.h"
#include "recognition/thresholds.h"
#include "util/result.h"

namespace kavro::indexing {

// Identification outcomes; positions index the group list.
struct Match {
  size_t group;
};
struct Ambiguous {
  size_t best;
  size_t second;
};
struct NoMatch {};
using Identification = std::variant<Match, Ambiguous, NoMatch>;

// Dot product of two embeddings of equal, non-zero length; -1 otherwise.
float similarity(std::span<const float> a, std::span<const float> b);

// One group per person with visible, person-assigned faces of the active
// model version in library-folder photos, ordered by the person's first such
// face id. Failure: the catalog's own text.
Result<PersonGroups> load_groups(catalog::Database& db);
// The groups of these people alone, as load_groups reads them (in the order
// of the people's ids): each sample with its face row and photo.
Result<PersonGroups> load_groups_of(catalog::Database& db, const std::set<int64_t>& people);

// The mean of the best min(n, 3) similarities, or nothing when the group is
// empty or its best similarity is below 0.40.
std::optional<float> group_score(const std::vector<std::vector<float>>& samples,
                                 std::span<const float> embedding);
std::optional<float> group_score(const PersonGroups::Samples& samples, std::span<const float> embedding);

// The similarity a group's best sample must reach for the group to score
// `threshold` in identify: groups with no sample this alike need no score.
double identify_floor(float threshold = recognition::kIdentifyThreshold);

// The clear winner among the groups scoring at least `threshold` (people in
// `leave_out` are not considered); ambiguous when the runner-up is within 0.06.
Identification identify(const PersonGroups& groups, std::span<const float> embedding,
                        const std::set<int64_t>& leave_out,
                        float threshold = recognition::kIdentifyThreshold);
// The same when `reaching` (ascending positions) holds every group with a
// sample at identify_floor(threshold) or above, as PersonGroups::reaching
// gives them for several faces at once: only those are scored.
Identification identify(const PersonGroups& groups, std::span<const float> embedding,
                        const std::set<int64_t>& leave_out, float threshold, std::span<const size_t> reaching);

// True when the face resembles a rejected detection (similarity `threshold`
// or more) more than it resembles its own group (`matched`, when it matched one).
bool looks_rejected(const std::vector<std::vector<float>>& rejections, std::span<const float> embedding,
                    const PersonGroups::Samples* matched, float threshold = recognition::kRejectThreshold);
bool looks_rejected(const std::vector<std::vector<float>>& rejections, std::span<const float> embedding,
                    const Group* matched, float threshold = recognition::kRejectThreshold);

// The embeddings of faces the user rejected as not faces, analysed by the
// current recognizer at any detector size. Failure: the catalog's own text.
Result<std::vector<std::vector<float>>> load_rejections(catalog::Database& db);

}  // namespace kavro::indexing
