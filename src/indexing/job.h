// The pieces of the face index job that analyse pending photos: how many
// workers a run uses, which previews a worker rewrites, one worker's analysis
// of a photo, and the pipeline that feeds the workers and commits their
// results strictly in list order on the job's thread. Also the detector-size
// command, which the busy flag keeps from changing under a run.
//
// Thread-safety: index_pending runs on the job's thread and owns its feeder
// and workers for the duration of the call; only that thread touches the
// catalog and the groups. analyze_photo runs on any thread with its own
// engine (or a shared one, which then serialises). The workers of a run share
// one detector, each with a recognizer of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"
#include "indexing/writer.h"
#include "recognition/engine.h"
#include "recognition/thresholds.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::indexing {

inline constexpr std::string_view kFaceIndexProgressEvent = "face-index-progress";
inline constexpr std::string_view kUnexpectedStop =
    "Local face indexing stopped unexpectedly. Resume to retry unfinished photos.";

// Workers for a machine reporting `parallelism` processors (nothing when
// unknown): 2 when unknown, 1 below 2, else one less, at most 4.
size_t worker_count(std::optional<unsigned> parallelism);
// The same for the processors this thread may run on (its CPU affinity).
size_t worker_count();

// How many of `workers` may decode a HEIC/HEIF photo at the same moment: half
// of them, rounded up, at least one. Such a decode briefly holds about three
// times the image it leaves (the HEVC frame and its state, libheif's RGB image
// and the copy), so the peak of a run stays near one such decode per two
// workers while the others run their networks on images already decoded.
size_t heif_decodes_at_once(size_t workers);

// How many full-size images the workers hold at once, from a photo's decode
// until its faces' crops are taken: all of them up to 3, then 3 (a 12 MP
// photo is 36 MB). A fourth worker meanwhile runs its recognizer on the crops
// it took, or waits to decode. One fewer (at least one) while the commits are
// behind, as many results waiting to be committed as there are workers: the
// workers then wait for the commits anyway, and what they decode meanwhile
// only adds to the memory (a large library's commits are the slower part).
size_t full_images_at_once(size_t workers, bool commits_behind);

// The preview to rewrite while the photo is decoded anyway: the stored path
// unless its version is current and the file is there; nothing without a path.
std::optional<std::filesystem::path> stale_preview(const std::optional<std::string>& thumbnail_path,
                                                   const std::optional<std::string>& thumbnail_version);

// Decodes the photo, rewrites its stale preview (a failed write is only not
// reported as refreshed) and finds its faces. Decoding and engine errors give
// a failed analysis with their text.
PhotoAnalysis analyze_photo(const recognition::FaceEngine& engine, const PendingPhoto& photo,
                            float repeat_threshold = recognition::kRepeatThreshold);

// What a worker does with a photo in place of analysing it with a face engine
// of its own (a benchmark replays stored analyses this way). Called on the
// workers' threads at once.
using PhotoAnalyzer = std::function<PhotoAnalysis(const PendingPhoto&)>;

struct IndexJobContext {
  std::shared_ptr<core::CatalogConnection> catalog;
  std::filesystem::path faces_dir;
  std::shared_ptr<std::atomic<bool>> cancel;
  uint32_t detector_size = 640;
  std::shared_ptr<std::atomic<uint64_t>> edit_generation;
  size_t workers = 0;  // 0: worker_count() of this machine
  recognition::GroupingThresholds thresholds{};
  PhotoAnalyzer analyzer;  // empty: the workers build face engines sharing one detector
};

// Analyses the pending photos on the workers and commits each result in list
// order through commit_analysis, emitting "face-index-progress" after every
// committed photo. Photos taken after a stop are skipped. Failure: the first
// error of commit_analysis, or kUnexpectedStop when a worker or the feeder
// died; every thread has ended when the call returns.
Status index_pending(const IndexJobContext& job, PersonGroups& groups,
                     const std::vector<PendingPhoto>& pending, IndexProgress& progress,
                     const shell::AppHandle& app);

// The whole face index run: lists the photos, indexes the pending ones, then
// merges duplicate unnamed people and removes unnamed people without faces.
// Every outcome is stored in the face index state and emitted: 'complete', or
// 'failed' with the reason. A fault (an exception) is not caught here: it
// ends the job the run is part of, whose ending calls end_after_fault. The
// caller holds the busy flag for the whole call and has cleared the cancel
// flag.
void run_face_index_job(const shell::AppHandle& app, std::shared_ptr<core::CatalogConnection> catalog,
                        std::filesystem::path faces_dir, std::shared_ptr<std::atomic<bool>> cancel,
                        std::shared_ptr<std::atomic<uint64_t>> edit_generation);
// The same run with the job's workers, thresholds and analyzer as given; the
// detector size is always the catalog's.
void run_face_index_job(const shell::AppHandle& app, const IndexJobContext& job);

// Ends a run that a fault stopped: when the face index state still says
// 'indexing', it becomes 'failed' with kUnexpectedStop and goes out as
// "face-index-progress". Answers the sentence, or nothing when no run was
// left indexing. Takes the catalog lock.
std::optional<std::string> end_after_fault(const shell::AppHandle& app, core::CatalogConnection& catalog);

}  // namespace kavro::indexing
