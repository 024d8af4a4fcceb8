// The face index commands: starting the face index, its state, and the detector
// size it uses.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "indexing/job.h"
#include "indexing/state.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::indexing {

// -------- indexing/job.cpp ----------------------------------------------
// The pieces of the face index job that analyse pending photos: how many
// workers a run uses, which previews a worker rewrites, one worker's analysis
// of a photo, and the pipeline that feeds the workers and commits their
// results strictly in list order on the job's thread. Also the detector-size
// command, which the busy flag keeps from changing under a run.

// Command begin_face_index: marks the index 'indexing' and starts the run on
// a thread of its own, which releases the busy flag when it ends. When the
// system gives no thread the index is marked 'failed' with "Could not start
// face indexing: {}", which is also the command's failure.
Result<nlohmann::ordered_json> begin_face_index(const shell::AppHandle& app);

Result<nlohmann::ordered_json> set_detector_size(const shell::AppHandle& app, int64_t detector_size);

// -------- indexing/state.cpp --------------------------------------------
// The catalog side of face indexing that is not one photo's faces: the chosen
// detector size, the active face model version, whether photos still need
// faces, and the FaceIndexState record the face index job emits and the
// interface reads.

Result<nlohmann::ordered_json> get_face_index_state(const shell::AppHandle& app);

}  // namespace kavro::indexing
