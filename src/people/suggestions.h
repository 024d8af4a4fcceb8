// Merge suggestions: pairs of people whose faces look alike, offered to the
// user one pair per person at most, closest first. A confirmed pair is merged;
// a pair kept apart is remembered in dismissed_merge_suggestions and never
// offered again. Also the representative embedding of a set of samples, which
// the automatic merge of duplicates uses too.
//
// Thread-safety: group_representative, rank_merge_suggestions and
// suggestion_person are pure; the catalog functions use the connection they
// are given under the catalog lock; the commands take the lock themselves
// (get_merge_suggestions lets it go while it ranks).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/sql.h"
#include "people/records.h"
#include "recognition/thresholds.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::people {

inline constexpr char kChooseTwoPeople[] = "Choose two different people";
inline constexpr char kPairGone[] = "Those people are no longer in the catalog";

inline constexpr size_t kSuggestionPeople = 400;
inline constexpr size_t kSuggestionSamples = 12;
inline constexpr size_t kSuggestionsPerAnswer = 20;
inline constexpr int64_t kSuggestionFaces = 5;

// The medoid of the samples: the sample with the greatest sum of similarities
// to all samples (itself included); among equal sums the last one wins.
// Nothing for an empty list.
std::optional<std::vector<float>> group_representative(const std::vector<std::vector<float>>& samples);

// One person taking part in a ranking.
struct SuggestionPerson {
  int64_t id = 0;
  std::optional<std::string> name;
  int64_t photo_count = 0;
  std::optional<std::string> thumbnail_path;
  std::string cover_source = "automatic";
  std::vector<std::vector<float>> samples;  // at most kSuggestionSamples
};

struct MergeSuggestion {
  Person left;   // the lower id
  Person right;  // the higher id
  std::vector<std::string> left_faces;
  std::vector<std::string> right_faces;
};

void to_json(nlohmann::ordered_json& j, const MergeSuggestion& s);

// (lower id, higher id) of every pair the user kept apart.
using DismissedPairs = std::set<std::pair<int64_t, int64_t>>;

struct SuggestionInputs {
  DismissedPairs dismissed;
  std::vector<SuggestionPerson> people;  // by id ascending
};

// The dismissed pairs and the (at most 400) present people with the most
// photos, each with its best samples of the active model version.
// Failure: the catalog's own text.
Result<SuggestionInputs> load_suggestion_inputs(catalog::Database& db);

// The pairs whose representatives are at least `floor` alike and not
// dismissed, closest first, each person in one pair at most, at most 20; face
// lists empty.
std::vector<MergeSuggestion> rank_merge_suggestions(const std::vector<SuggestionPerson>& people,
                                                    const DismissedPairs& dismissed,
                                                    float floor = recognition::kSuggestThreshold);

Person suggestion_person(const SuggestionPerson& p);

// Up to 5 face-crop URLs of the person, its representative face first.
// Failure: "Could not load faces: {}".
Result<std::vector<std::string>> suggestion_faces(catalog::Database& db, int64_t person_id);

// Remembers the pair (in either order) as kept apart; dismissing it again
// succeeds. Failure: "Choose two different people", the catalog's own text
// (an id that names no person fails the insert's references), or
// "Those people are no longer in the catalog".
Status dismiss_merge_pair(catalog::Database& db, int64_t a, int64_t b);

}  // namespace kavro::people
