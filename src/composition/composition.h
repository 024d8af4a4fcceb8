// Composition: whether a photo shows one person clearly ("single"), more than
// one ("group") or nobody clearly ("unclassified"), read from its stored
// subjects, and the user's per-photo override. Subjects are stored by the face
// writer for every photo it analyses and by the composition pass for analysed
// photos whose subjects are missing or from another composition version.
//
// Thread-safety: functions taking a Database use it under the catalog lock of
// their caller; the pass and the commands take the lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis_progress.h"
#include "core/state.h"
#include "catalog/sql.h"
#include "recognition/scene.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::composition {

inline constexpr int64_t kCompositionVersion = 2;

// Not a reprint, confidence at least 0.75, face pixels at least 40 and detail
// at least 0.24, all in single precision (the catalog's rederivation compares
// the same widened values).
bool is_clear(const recognition::Subject& s);

struct PendingComposition {
  int64_t id = 0;
  std::string path;
};

struct PhotoComposition {
  std::string automatic;  // "single", "group" or "unclassified"
  std::optional<std::string> override_value;
  int64_t clear_people = 0;
  int64_t detected_people = 0;
  bool analyzed = false;
  std::string reason;
};
void to_json(nlohmann::ordered_json& j, const PhotoComposition& c);

struct CompositionSummary {
  int64_t analyzed = 0;
  int64_t pending = 0;
  int64_t failed = 0;
  int64_t overrides = 0;
};
void to_json(nlohmann::ordered_json& j, const CompositionSummary& s);

// A face record of a photo: its id and stored box.
struct FaceRecord {
  int64_t id = 0;
  recognition::Bounds bounds{};
};

// Replaces the photo's subjects (those linked to rejected faces are left out)
// and marks its composition complete under the current version. Runs in the
// caller's transaction; touches no revision. `face_ids` runs parallel to
// `subjects`; only the shorter length is stored.
// Failure: "Could not save composition: {}".
Status store_subjects(catalog::Database& db, int64_t photo_id,
                      const std::vector<recognition::Subject>& subjects,
                      const std::vector<std::optional<int64_t>>& face_ids);

// The photo's face records in id order. Failure: "Could not read faces: {}".
Result<std::vector<FaceRecord>> existing_faces(catalog::Database& db, int64_t photo_id);

// Intersection over union of two boxes (x, y, width, height), the union at
// least the single-precision epsilon.
float box_iou(const recognition::Bounds& a, const recognition::Bounds& b);

// For each subject in order, the face record it overlaps most (IoU at least
// 0.5) among those not linked yet; equal IoUs go to the later record.
std::vector<std::optional<int64_t>> link_existing_faces(const std::vector<recognition::Subject>& subjects,
                                                        const std::vector<recognition::IndexedFace>& faces,
                                                        const std::vector<FaceRecord>& records);

// Records a failed composition attempt under the current version.
// Failure: "Could not save composition: {}".
Status mark_failed(catalog::Database& db, int64_t photo_id, const std::string& reason);

// Failure: "Could not check composition: {}".
Result<bool> has_pending_composition(catalog::Database& db);

// Failure: "Could not summarize composition: {}".
Result<CompositionSummary> summary(catalog::Database& db);

// The photo's reading, for the given person when one is named. Failures:
// "That photo is no longer in the catalog", "Could not read composition: {}".
Result<PhotoComposition> photo_composition(catalog::Database& db, int64_t photo_id,
                                           std::optional<int64_t> person_id);

// Stores "single" or "group" as the photo's override, or removes it for
// nothing. Failures: "Choose Single or Group" (nothing written), "Could not
// save composition: {}".
Status set_override(catalog::Database& db, int64_t photo_id, const std::optional<std::string>& composition);

// Forgets the subject linked to the face (a face the user says is none), or
// those of the person's visible faces; in the caller's transaction. Failure:
// the catalog's own text.
Status forget_subject_of_face(catalog::Database& db, int64_t face_id);
Status forget_subjects_of_person(catalog::Database& db, int64_t person_id);

// Deletes every subject and override: composition's part of clearing the
// catalog. Failure: the catalog's own text.
Status clear(catalog::Database& db);

// The composition pass over the pending photos: one engine at the detector
// size, the catalog lock only to list and then once per photo.
Status run_composition_backfill(const std::shared_ptr<core::CatalogConnection>& catalog,
                                uint32_t detector_size, const std::atomic<bool>& cancel,
                                const core::ProgressCallback& progress);

}  // namespace kavro::composition
