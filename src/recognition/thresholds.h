// How alike two faces must look, as the cosine similarity of their
// embeddings, for each decision that groups faces into people. The values
// belong to the recognizer the program ships (kRecognizerName): another
// network puts its similarities on another scale, and its thresholds must be
// measured again on labelled photos (bench/grouping_bench.cpp).
//
// They were measured with that benchmark through the whole face pass on
// 2,709 labelled news photos of 751 public figures, precision first (two
// people in one group is the worst outcome), chosen on every other photo and
// checked on the others.
//
// Thread-safety: constants.
#pragma once

namespace kavro::recognition {

// A new face joins the person whose group score reaches this.
// Calibrated: of 0.44 to 0.50, the best precision and recall with the merge below.
inline constexpr float kIdentifyThreshold = 0.46f;
// A less prominent face near the frame's edge this alike to a survivor is a reprint of it.
// Calibrated: as alike as identification asks; the set's photos hold no reprint to move it.
inline constexpr float kRepeatThreshold = 0.46f;
// A new face this alike to a detection the user rejected is taken for that detection again.
// Calibrated: above every pair of two people's faces (0.546 at most); no other person's face is lost.
inline constexpr float kRejectThreshold = 0.56f;
// Two people whose representatives are this alike are offered as a merge suggestion.
// Calibrated: after the merge below, two of three pairs offered are one person; the user decides.
inline constexpr float kSuggestThreshold = 0.46f;
// Two untouched unnamed people whose samples are this alike on average merge by themselves.
// Calibrated: the lowest value that kept pairwise precision at 0.995 on the held-out photos.
inline constexpr float kDuplicateMergeThreshold = 0.43f;

// The thresholds together, for the calls through which a benchmark tries
// other values; everything else uses the constants above.
struct GroupingThresholds {
  float identify = kIdentifyThreshold;
  float repeat = kRepeatThreshold;
  float reject = kRejectThreshold;
  float suggest = kSuggestThreshold;
  float duplicate_merge = kDuplicateMergeThreshold;
};

}  // namespace kavro::recognition
