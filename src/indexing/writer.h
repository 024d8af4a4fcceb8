// The per-photo face writer: turns one photo's face analysis into catalog rows
// and files. It writes the face crops, replaces the photo's automatic faces
// while keeping the ones the user vouched for, identifies each new face or
// starts a new person, stores the photo's subjects, marks the photo analysed
// or failed, advances the job's progress row and returns the state the job
// emits.
//
// Thread-safety: runs on the face index job's thread only, one photo at a
// time; the person groups and the progress belong to that run. Crops are
// encoded before the catalog lock is taken; files are deleted after it is
// released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/state.h"
#include "catalog/sql.h"
#include "indexing/identify.h"
#include "indexing/kept.h"
#include "indexing/state.h"
#include "recognition/scene.h"
#include "recognition/thresholds.h"
#include "util/result.h"

namespace kavro::indexing {

struct PendingPhoto {
  int64_t id = 0;
  std::string path;  // as stored in photos.path
  std::optional<std::filesystem::path> rewrite_preview;
  // The photo's faces stay as they are; only the crops of those the analysis
  // finds again are cut anew (commit_analysis).
  bool refresh_crops = false;
};

// The outcomes of one photo's analysis.
struct AnalysedPhoto {
  std::vector<recognition::IndexedFace> faces;
  std::vector<recognition::Subject> subjects;
  bool preview_refreshed = false;
};
struct FailedPhoto {
  std::string error;
};
struct SkippedPhoto {};
using PhotoAnalysis = std::variant<AnalysedPhoto, FailedPhoto, SkippedPhoto>;

struct CachedCounts {
  int64_t faces = 0;
  int64_t people = 0;
  std::chrono::steady_clock::time_point taken;
};

// The run's progress as the writer advances it.
struct IndexProgress {
  int64_t completed = 0;
  int64_t failed = 0;
  uint64_t groups_generation = 0;  // edit_generation when the groups were loaded
  std::optional<CachedCounts> cached_counts;
  FollowedChanges followed;  // what the groups may owe the catalog (see indexing/kept.h)
};

struct JobContext {
  std::shared_ptr<core::CatalogConnection> catalog;
  std::filesystem::path faces_dir;
  std::shared_ptr<std::atomic<uint64_t>> edit_generation;
  recognition::GroupingThresholds thresholds{};  // identify and reject are used here
};

// A sample to add to the in-memory groups once the photo has committed.
struct StagedSample {
  enum class Target { GroupPosition, NewPerson, KeptPerson };
  Target target = Target::GroupPosition;
  size_t position = 0;    // for GroupPosition
  int64_t person_id = 0;  // for NewPerson and KeptPerson
  std::vector<float> embedding;
  int64_t face_id = 0, photo_id = 0;  // the face row it was stored as
};

// Records one photo's outcome. A failure of the photo itself is recorded on
// the photo and counted; the call fails only when recording the outcome or
// the progress, or building the state, failed (the job then stops), with the
// catalog's own text. For a photo whose crops are refreshed, each of its
// faces with a crop that the analysis finds again (the same pairing as a
// kept face's, by overlap) gets the new crop file, nothing else changes, and
// the photo is marked with kFaceCropVersion; a failed analysis leaves the
// photo as it was (not counted as failed) for the next run.
Result<FaceIndexState> commit_analysis(const JobContext& job, PersonGroups& groups,
                                       const PendingPhoto& photo, const PhotoAnalysis& analysis,
                                       IndexProgress& progress);

// The transactional core for an analysed photo: `crop_paths` holds the crop
// file of each face (parallel to `analysis.faces`). On success the files that
// the catalog no longer refers to are appended to `delete_list` and the
// samples to add to the groups to `staged`; on failure the transaction is
// rolled back and both are left as they were. Failure: the failed statement's
// text.
Status store_analysis(catalog::Database& db, const PersonGroups& groups, int64_t photo_id,
                      const AnalysedPhoto& analysis, const std::vector<std::filesystem::path>& crop_paths,
                      std::vector<std::filesystem::path>& delete_list, std::vector<StagedSample>& staged,
                      const recognition::GroupingThresholds& thresholds = {});

// Adds committed samples to the groups, in staging order.
void apply_staged_samples(PersonGroups& groups, std::vector<StagedSample> staged);

}  // namespace kavro::indexing
