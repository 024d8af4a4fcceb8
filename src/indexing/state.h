// The catalog side of face indexing that is not one photo's faces: the chosen
// detector size, the active face model version, whether photos still need
// faces, and the FaceIndexState record the face index job emits and the
// interface reads.
//
// Thread-safety: every function uses the connection it is given; callers hold
// the catalog lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/sql.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::indexing {

// The progress of the face index job and the catalog's face totals.
struct FaceIndexState {
  std::string status = "idle";  // "idle", "indexing", "complete" or "failed"
  int64_t total = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  int64_t faces = 0;   // visible faces of photos in library folders
  int64_t people = 0;  // people with visible faces in at least two such photos
  std::optional<std::string> current_file;
  std::optional<std::string> error;
  std::string model_version;
  uint32_t detector_size = 640;
  int64_t revision = 0;
};

void to_json(nlohmann::ordered_json& j, const FaceIndexState& s);

// Faces and people counts taken earlier, passed to skip the recount.
using FaceCounts = std::pair<int64_t, int64_t>;

// 1280 when row 1 stores 1280; 640 for any other value or a missing row.
// Failure: the catalog's own text.
Result<uint32_t> detector_size(catalog::Database& db);

// The face model version for the stored detector size. Failure: as above.
Result<std::string> active_model_version(catalog::Database& db);

// The form of the face crop files that a photo's faces were written in,
// stored with the photo (face_crop_version): "inside-1", the crop shows only
// the photo (recognition::shown_crop). The crops of a photo analysed before
// are cut again by the next run.
inline constexpr std::string_view kFaceCropVersion = "inside-1";

// True when some scanned photo of a library folder has no complete analysis
// under the active model version, or has faces whose crops are of an earlier
// form. Failure: the catalog's own text.
Result<bool> has_pending_photos(catalog::Database& db);

// The stored state with the counts (recounted unless given), the active
// model version, the detector size and the catalog revision. A stored
// 'complete' reads 'idle' while scanned photos carry another model version.
// Failure: the failed step's own text.
Result<FaceIndexState> state_with_counts(catalog::Database& db,
                                         std::optional<FaceCounts> counts = std::nullopt);

}  // namespace kavro::indexing
