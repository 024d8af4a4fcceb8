#include "indexing/job.h"

#include <map>
#include <thread>
#include <tuple>

#include "app/operations.h"
#include "imaging/decode.h"
#include "imaging/derivatives.h"
#include "imaging/preview.h"
#include "recognition/models.h"
#include "util/channel.h"

namespace kavro::indexing {

namespace fs = std::filesystem;

size_t worker_count(std::optional<unsigned> parallelism) {
  if (!parallelism) return 2;
  if (*parallelism < 2) return 1;
  return std::min<size_t>(*parallelism - 1, 4);
}

size_t worker_count() {
  unsigned n = std::thread::hardware_concurrency();  // 0 when it cannot tell
  return worker_count(n == 0 ? std::nullopt : std::optional<unsigned>(n));
}

std::optional<fs::path> stale_preview(const std::optional<std::string>& thumbnail_path,
                                      const std::optional<std::string>& thumbnail_version) {
  if (!thumbnail_path) return std::nullopt;
  std::error_code ec;
  if (thumbnail_version == imaging::kPreviewVersion && fs::is_regular_file(*thumbnail_path, ec))
    return std::nullopt;
  return fs::path(*thumbnail_path);
}

PhotoAnalysis analyze_photo(const recognition::FaceEngine& engine, const PendingPhoto& photo) {
  auto decoded = imaging::decode_photo(photo.path);
  if (!decoded.ok()) return FailedPhoto{decoded.error()};
  bool refreshed = false;
  if (photo.rewrite_preview) refreshed = imaging::write_photo_preview(*decoded, *photo.rewrite_preview).ok();
  auto scene = engine.analyze_scene(imaging::to_rgb_image(*decoded));
  if (!scene.ok()) return FailedPhoto{scene.error()};
  return AnalysedPhoto{std::move(scene->faces), std::move(scene->subjects), refreshed};
}

Status index_pending(const IndexJobContext& job, std::vector<Group>& groups,
                     const std::vector<PendingPhoto>& pending, IndexProgress& progress,
                     const shell::AppHandle& app) {
  const size_t workers = job.workers ? job.workers : worker_count();
  using Work = std::pair<size_t, PendingPhoto>;
  using Done = std::tuple<size_t, PendingPhoto, PhotoAnalysis>;
  util::Channel<Work> photos(workers, 1, workers);
  util::Channel<Done> results(workers, workers, 1);
  std::atomic<bool> died{false};
  const std::atomic<bool>& cancel = *job.cancel;

  Status outcome;
  {
    std::vector<std::jthread> threads;
    for (size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        try {
          auto engine = recognition::FaceEngine::create(job.detector_size);
          while (auto work = photos.receive()) {
            PhotoAnalysis analysis;
            if (cancel.load(std::memory_order_acquire))
              analysis = SkippedPhoto{};
            else if (!engine.ok())
              analysis = FailedPhoto{engine.error()};
            else
              analysis = analyze_photo(**engine, work->second);
            if (!results.send(Done{work->first, std::move(work->second), std::move(analysis)})) break;
          }
        } catch (...) {
          died = true;
        }
        photos.receiver_done();
        results.sender_done();
      });
    }
    threads.emplace_back([&] {
      try {
        for (size_t i = 0; i < pending.size(); ++i) {
          if (cancel.load(std::memory_order_acquire)) break;
          if (!photos.send(Work{i, pending[i]})) break;
        }
      } catch (...) {
        died = true;
      }
      photos.sender_done();
    });

    // Results arrive in any order; they are committed in list order.
    std::map<size_t, std::pair<PendingPhoto, PhotoAnalysis>> waiting;
    size_t next = 0;
    bool stopped = false;
    while (!stopped) {
      auto done = results.receive();
      if (!done) break;
      auto& [position, photo, analysis] = *done;
      waiting.emplace(position, std::make_pair(std::move(photo), std::move(analysis)));
      for (auto it = waiting.find(next); it != waiting.end(); it = waiting.find(next)) {
        auto [turn_photo, turn_analysis] = std::move(it->second);
        waiting.erase(it);
        ++next;
        if (std::holds_alternative<SkippedPhoto>(turn_analysis)) continue;
        auto state = commit_analysis(JobContext{job.catalog, job.faces_dir, job.edit_generation}, groups,
                                     turn_photo, turn_analysis, progress);
        if (!state.ok()) {
          outcome = state.take_error();
          stopped = true;
          break;
        }
        app.emit(kFaceIndexProgressEvent, nlohmann::ordered_json(*state));
      }
    }
    // Whoever still sends or waits is told that nobody listens any more.
    results.receiver_done();
    photos.close();
  }  // every worker and the feeder have ended here
  if (outcome.ok() && died) return fail(std::string(kUnexpectedStop));
  return outcome;
}

Result<nlohmann::ordered_json> set_detector_size(const shell::AppHandle& app, int64_t detector_size) {
  auto state = app::app_state(app);
  app::BusyClaim claim(state->busy);
  if (!claim.owns()) return fail(std::string(app::kBusyMessage));
  if (detector_size != recognition::kStandardDetectorSize &&
      detector_size != recognition::kHighDetailDetectorSize)
    return fail("Choose Standard (640) or High detail (1280)");
  auto lock = state->lock_catalog();
  auto& db = lock.db();
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("UPDATE face_index_state SET detector_size=?1 WHERE id=1"));
  st.bind(1, detector_size);
  KAVRO_TRY(st.run());
  KAVRO_ASSIGN_OR_RETURN(auto s, state_with_counts(db));
  return nlohmann::ordered_json(s);
}

}  // namespace kavro::indexing
