#include "indexing/job.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <tuple>

#include "catalog/open.h"
#include "core/jobs.h"
#include "core/operations.h"
#include "imaging/decode.h"
#include "imaging/derivatives.h"
#include "imaging/preview.h"
#include "indexing/commands.h"
#include "indexing/merge.h"
#include "recognition/models.h"
#include "util/channel.h"
#include "util/processors.h"
#include "util/text.h"

namespace kavro::indexing {

namespace fs = std::filesystem;

size_t worker_count(std::optional<unsigned> parallelism) {
  if (!parallelism) return 2;
  if (*parallelism < 2) return 1;
  return std::min<size_t>(*parallelism - 1, 4);
}

size_t worker_count() { return worker_count(util::usable_processors()); }

size_t heif_decodes_at_once(size_t workers) { return std::max<size_t>(1, (workers + 1) / 2); }

size_t full_images_at_once(size_t workers, bool commits_behind) {
  const size_t most = std::clamp<size_t>(workers, 1, 3);
  return commits_behind ? std::max<size_t>(1, most - 1) : most;
}

std::optional<fs::path> stale_preview(const std::optional<std::string>& thumbnail_path,
                                      const std::optional<std::string>& thumbnail_version) {
  if (!thumbnail_path) return std::nullopt;
  std::error_code ec;
  fs::path preview = util::text::path_from_text(*thumbnail_path);
  if (thumbnail_version == imaging::kPreviewVersion && fs::is_regular_file(preview, ec)) return std::nullopt;
  return preview;
}

namespace {

using DecodeSlots = std::counting_semaphore<>;

// The full-size images a run's workers may hold at once (full_images_at_once),
// told of the results that wait to be committed. The pixel buffers of images
// that were let go are kept for the next decodes, as many as the slots left
// free allow: a 12 MP photo's 36 MB would otherwise be mapped and zeroed
// afresh for every photo, and the images held and kept never outnumber the
// slots.
class ImageSlots {
 public:
  explicit ImageSlots(size_t workers) : workers_(workers) {}

  void acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_ < limit(); });
    ++held_;
  }
  void release() { release({}); }
  // Lets the slot go, keeping `pixels` for a later decode where it may.
  void release(std::vector<uint8_t>&& pixels) {
    std::vector<std::vector<uint8_t>> dropped;
    {
      std::lock_guard lock(mutex_);
      --held_;
      if (pixels.capacity() > 0) spare_.push_back(std::move(pixels));
      trim(dropped);
    }
    changed_.notify_all();
  }
  // A kept pixel buffer for a slot just taken, or none.
  std::vector<uint8_t> storage() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<uint8_t> out = std::move(spare_.back());
    spare_.pop_back();
    return out;
  }
  // A photo's result goes to be committed, or was committed (or skipped).
  void result_sent() {
    std::vector<std::vector<uint8_t>> dropped;
    std::lock_guard lock(mutex_);
    ++uncommitted_;
    trim(dropped);
  }
  void result_committed() {
    {
      std::lock_guard lock(mutex_);
      if (uncommitted_ > 0) --uncommitted_;
    }
    changed_.notify_all();
  }

 private:
  size_t limit() const { return full_images_at_once(workers_, uncommitted_ >= workers_); }
  // Buffers beyond what the free slots allow go to `dropped`, to be freed
  // once the lock is let go.
  void trim(std::vector<std::vector<uint8_t>>& dropped) {
    while (!spare_.empty() && held_ + spare_.size() > limit()) {
      dropped.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }

  const size_t workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t held_ = 0;
  size_t uncommitted_ = 0;
  std::vector<std::vector<uint8_t>> spare_;
};

// A slot taken for as long as it is held or until released, whichever comes
// first; none without slots.
template <typename Slots>
class Slot {
 public:
  explicit Slot(Slots* slots) : slots_(slots) {
    if (slots_) slots_->acquire();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }
  void release() {
    if (slots_) slots_->release();
    slots_ = nullptr;
  }
  // For image slots: lets go, handing back the image's pixel buffer.
  void release(std::vector<uint8_t>&& pixels) {
    if (slots_) slots_->release(std::move(pixels));
    slots_ = nullptr;
  }
  Slots* slots() const { return slots_; }

 private:
  Slots* slots_;
};

PhotoAnalysis analyze_with(const recognition::FaceEngine& engine, const PendingPhoto& photo, float repeat_threshold,
                           ImageSlots* image_slots, DecodeSlots* heif_slots) {
  const fs::path path = util::text::path_from_text(photo.path);
  // A worker holds one full-size image at a time: the decode itself, or the
  // RGB image made from it in its place, from the decode until the faces'
  // crops are taken; the workers together hold at most as many as there are
  // image slots.
  Slot<ImageSlots> image(image_slots);
  bool refreshed = false;
  auto rgb = [&]() -> Result<imaging::RgbImage> {
    Slot<DecodeSlots> heif(heif_slots && imaging::decodes_through_heif(path) ? heif_slots : nullptr);
    if (!photo.rewrite_preview)
      return imaging::decode_photo_rgb(path, image_slots ? image_slots->storage() : std::vector<uint8_t>{});
    KAVRO_ASSIGN_OR_RETURN(auto decoded, imaging::decode_photo(path));
    refreshed = imaging::write_photo_preview(decoded, *photo.rewrite_preview).ok();
    return imaging::to_rgb_image(std::move(decoded));
  }();
  if (!rgb.ok()) return FailedPhoto{rgb.error()};
  auto scene = engine.analyze_scene(std::move(*rgb), repeat_threshold,
                                    [&](std::vector<uint8_t>&& pixels) { image.release(std::move(pixels)); });
  if (!scene.ok()) return FailedPhoto{scene.error()};
  return AnalysedPhoto{std::move(scene->faces), std::move(scene->subjects), refreshed};
}

// The workers' engines: the first one asked for is built with the detector,
// the others share it with a recognizer each. Built on the workers' threads,
// as each worker first asks (building one starts OpenCV's threads).
class WorkerEngines {
 public:
  explicit WorkerEngines(uint32_t detector_size) : detector_size_(detector_size) {}

  // The first engine for the first caller, a new one on its detector for
  // every other; the first one's error for all when it could not be built.
  Result<const recognition::FaceEngine*> take() {
    std::unique_lock lock(mutex_);
    if (!first_) {
      first_ = recognition::FaceEngine::create(detector_size_);
      if (!first_->ok()) return fail(first_->error());
      return first_->value().get();
    }
    if (!first_->ok()) return fail(first_->error());
    const recognition::FaceEngine& shared = *first_->value();
    lock.unlock();
    KAVRO_ASSIGN_OR_RETURN(auto engine, shared.sharing_detector());
    lock.lock();
    others_.push_back(std::move(engine));
    return others_.back().get();
  }

 private:
  uint32_t detector_size_;
  std::mutex mutex_;
  std::optional<Result<std::unique_ptr<recognition::FaceEngine>>> first_;
  std::vector<std::unique_ptr<recognition::FaceEngine>> others_;
};

}  // namespace

PhotoAnalysis analyze_photo(const recognition::FaceEngine& engine, const PendingPhoto& photo,
                            float repeat_threshold) {
  return analyze_with(engine, photo, repeat_threshold, nullptr, nullptr);
}

Status index_pending(const IndexJobContext& job, PersonGroups& groups,
                     const std::vector<PendingPhoto>& pending, IndexProgress& progress,
                     const shell::AppHandle& app) {
  const size_t workers = job.workers ? job.workers : worker_count();
  // What earlier work (the scan's previews) freed but the allocator kept goes
  // back to the system before the workers take their full-size images.
  malloc_trim(0);
  using Work = std::pair<size_t, PendingPhoto>;
  using Done = std::tuple<size_t, PendingPhoto, PhotoAnalysis>;
  util::Channel<Work> photos(workers, 1, workers);
  util::Channel<Done> results(workers, workers, 1);
  ImageSlots image_slots(workers);
  DecodeSlots heif_slots(std::ptrdiff_t(heif_decodes_at_once(workers)));
  WorkerEngines engines(job.detector_size);
  std::atomic<bool> died{false};
  const std::atomic<bool>& cancel = *job.cancel;

  Status outcome;
  {
    std::vector<std::jthread> threads;
    // However this block is left (a thread that cannot start, a commit that
    // throws), both channels close before the threads are joined, so that no
    // worker and no feeder waits for ever on a channel nobody serves.
    struct CloseOnExit {
      util::Channel<Work>& photos;
      util::Channel<Done>& results;
      ~CloseOnExit() {
        results.close();
        photos.close();
      }
    } close_on_exit{photos, results};
    try {
      threads.reserve(workers + 1);
      for (size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
          try {
            std::optional<Result<const recognition::FaceEngine*>> engine;
            if (!job.analyzer) engine = engines.take();
            while (auto work = photos.receive()) {
              PhotoAnalysis analysis;
              if (cancel.load(std::memory_order_acquire))
                analysis = SkippedPhoto{};
              else if (job.analyzer)
                analysis = job.analyzer(work->second);
              else if (!engine->ok())
                analysis = FailedPhoto{engine->error()};
              else
                analysis = analyze_with(***engine, work->second, job.thresholds.repeat, &image_slots, &heif_slots);
              image_slots.result_sent();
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
    } catch (const std::system_error&) {
      // A thread the system would not start: the ones that did end as the
      // channels close.
      return fail(std::string(kUnexpectedStop));
    }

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
        if (std::holds_alternative<SkippedPhoto>(turn_analysis)) {
          image_slots.result_committed();
          continue;
        }
        const JobContext context{job.catalog, job.faces_dir, job.edit_generation, job.thresholds};
        auto state = commit_analysis(context, groups, turn_photo, turn_analysis, progress);
        image_slots.result_committed();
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
  }  // every worker and the feeder have ended here, the channels closed
  if (outcome.ok() && died) return fail(std::string(kUnexpectedStop));
  return outcome;
}

namespace {

constexpr std::string_view kNothingScanned = "Scan a folder with readable photos before finding people";
constexpr std::string_view kCouldNotStart = "Could not start face indexing: {}";

struct ListedPhoto {
  int64_t id = 0;
  std::string path;
  std::optional<std::string> face_status, face_model_version, thumbnail_path, thumbnail_version;
  bool old_crops = false;  // a face's crop file is of an earlier form
};

Result<std::vector<ListedPhoto>> list_photos(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(
      auto st, db.prepare("SELECT id,path,face_status,face_model_version,thumbnail_path,thumbnail_version,"
                          "(face_crop_version IS NOT ?1 AND EXISTS(SELECT 1 FROM faces WHERE "
                          "faces.photo_id=photos.id AND thumbnail_path IS NOT NULL)) FROM photos "
                          "WHERE status='complete' AND folder_id IN (SELECT id FROM folders) ORDER BY path"));
  st.bind(1, kFaceCropVersion);
  std::vector<ListedPhoto> list;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    list.push_back({st.int64(0), st.text(1), st.opt_text(2), st.opt_text(3), st.opt_text(4), st.opt_text(5),
                    st.int64(6) != 0});
  }
  return list;
}

// Emits the current state; the caller holds the catalog lock so that the
// event cannot overtake a later photo's.
// The counts from the facts the run follows, when it follows them.
Status emit_state(catalog::Database& db, const shell::AppHandle& app, const PeopleFacts* facts = nullptr) {
  std::optional<FaceCounts> counts;
  if (facts) counts = FaceCounts{facts->visible_faces(), facts->people_in_two_photos()};
  KAVRO_ASSIGN_OR_RETURN(auto state, state_with_counts(db, counts));
  app.emit(kFaceIndexProgressEvent, nlohmann::ordered_json(state));
  return {};
}

// The catalog connection's page cache at kRunCacheKiB while it lives, its
// usual size again after.
class SmallCacheDuring {
 public:
  static constexpr int kRunCacheKiB = 8192;
  explicit SmallCacheDuring(core::CatalogConnection& catalog) : catalog_(catalog) {
    auto lock = catalog_.lock_catalog();
    (void)lock.db().exec("PRAGMA cache_size=-" + std::to_string(kRunCacheKiB));
  }
  SmallCacheDuring(const SmallCacheDuring&) = delete;
  SmallCacheDuring& operator=(const SmallCacheDuring&) = delete;
  ~SmallCacheDuring() {
    auto lock = catalog_.lock_catalog();
    (void)lock.db().exec("PRAGMA cache_size=" + std::to_string(catalog::kCatalogCacheSize));
  }

 private:
  core::CatalogConnection& catalog_;
};

Status run_index(const shell::AppHandle& app, const IndexJobContext& job) {
  std::error_code ec;
  fs::create_directories(job.faces_dir, ec);
  if (ec) return fail(ec.message());

  std::vector<ListedPhoto> listed;
  // The groups the last run kept, when the program keeps them.
  const std::shared_ptr<KeptGroups> kept = app.state<KeptGroups>();
  PersonGroups groups;
  IndexProgress progress;
  std::string version;
  IndexJobContext run = job;
  {
    auto lock = job.catalog->lock_catalog();
    auto& db = lock.db();
    KAVRO_ASSIGN_OR_RETURN(listed, list_photos(db));
    if (kept) {
      KAVRO_ASSIGN_OR_RETURN(groups, kept->take(db, progress.followed));
    } else {
      KAVRO_ASSIGN_OR_RETURN(groups, load_groups(db));
    }
    progress.groups_generation = job.edit_generation->load();
    KAVRO_ASSIGN_OR_RETURN(version, active_model_version(db));
    KAVRO_ASSIGN_OR_RETURN(run.detector_size, detector_size(db));
  }
  if (listed.empty()) return fail(std::string(kNothingScanned));

  std::vector<PendingPhoto> pending;
  for (const auto& p : listed) {
    const bool analysed = p.face_status == "complete" && p.face_model_version == version;
    if (analysed && !p.old_crops)
      ++progress.completed;
    else
      pending.push_back({p.id, p.path, stale_preview(p.thumbnail_path, p.thumbnail_version), analysed});
  }
  {
    auto lock = job.catalog->lock_catalog();
    auto& db = lock.db();
    KAVRO_ASSIGN_OR_RETURN(
        auto st, db.prepare("UPDATE face_index_state SET status='indexing', total=?1, completed=?2, "
                            "failed=0, current_file=NULL, error=NULL WHERE id=1"));
    st.bind(1, static_cast<int64_t>(listed.size())).bind(2, progress.completed);
    KAVRO_TRY(st.run());
    KAVRO_TRY(emit_state(db, app, progress.followed.facts ? &*progress.followed.facts : nullptr));
  }

  const auto stopped = [&] { return job.cancel->load(std::memory_order_acquire); };
  // The run writes page after page of faces that it never reads again: the
  // catalog's cache would keep them all, up to its 64 MB, beside the
  // workers' photos. It keeps a smaller one for the run, and for the merge of
  // duplicates after it, whose one transaction rewrites faces all over the
  // table while the people are still in memory.
  SmallCacheDuring small(*job.catalog);
  if (!pending.empty()) {
    if (stopped()) return fail(std::string(core::kStoppedMessage));
    KAVRO_TRY(index_pending(run, groups, pending, progress, app));
  }
  if (stopped()) return fail(std::string(core::kStoppedMessage));

  auto lock = job.catalog->lock_catalog();
  auto& db = lock.db();
  follow_others(db, progress.followed);
  // A people edit during the run changed who is who; merge what the catalog holds now.
  if (job.edit_generation->load() != progress.groups_generation) {
    KAVRO_ASSIGN_OR_RETURN(groups, load_groups(db));
    follow_from_now(db, progress.followed);
  }
  std::vector<int64_t> merged;
  KAVRO_TRY(merge_duplicate_groups(db, groups, job.thresholds.duplicate_merge, &merged,
                                   progress.followed.facts ? &*progress.followed.facts : nullptr));
  follow_own(db, progress.followed, std::nullopt, merged);
  KAVRO_TRY(
      db.exec("DELETE FROM people WHERE name IS NULL AND NOT EXISTS "
              "(SELECT 1 FROM faces WHERE faces.person_id=people.id)"));
  follow_own(db, progress.followed, std::nullopt);
  std::optional<FaceCounts> counts;
  if (progress.followed.facts)
    counts = FaceCounts{progress.followed.facts->visible_faces(), progress.followed.facts->people_in_two_photos()};
  if (kept) kept->keep(db, std::move(groups), progress.followed);
  KAVRO_TRY(db.exec("UPDATE face_index_state SET status='complete', current_file=NULL WHERE id=1"));
  KAVRO_ASSIGN_OR_RETURN(auto state, state_with_counts(db, counts));
  app.emit(kFaceIndexProgressEvent, nlohmann::ordered_json(state));
  return {};
}

}  // namespace

void run_face_index_job(const shell::AppHandle& app, std::shared_ptr<core::CatalogConnection> catalog,
                        fs::path faces_dir, std::shared_ptr<std::atomic<bool>> cancel,
                        std::shared_ptr<std::atomic<uint64_t>> edit_generation) {
  run_face_index_job(app, IndexJobContext{std::move(catalog), std::move(faces_dir), std::move(cancel), 640,
                                          std::move(edit_generation)});
}

void run_face_index_job(const shell::AppHandle& app, const IndexJobContext& job) {
  Status outcome = run_index(app, job);
  if (outcome.ok()) return;
  auto lock = job.catalog->lock_catalog();
  auto& db = lock.db();
  if (auto st =
          db.prepare("UPDATE face_index_state SET status='failed', error=?1, current_file=NULL WHERE id=1");
      st.ok()) {
    st->bind(1, outcome.error());
    (void)st->run();
  }
  (void)emit_state(db, app);
}

std::optional<std::string> end_after_fault(const shell::AppHandle& app, core::CatalogConnection& catalog) {
  auto lock = catalog.lock_catalog();
  auto& db = lock.db();
  auto st = db.prepare(
      "UPDATE face_index_state SET status='failed', error=?1, current_file=NULL WHERE id=1 AND status='indexing'");
  if (!st.ok()) return std::nullopt;
  st->bind(1, std::string(kUnexpectedStop));
  if (!st->run().ok() || db.changes() == 0) return std::nullopt;
  (void)emit_state(db, app);
  return std::string(kUnexpectedStop);
}

Result<nlohmann::ordered_json> begin_face_index(const shell::AppHandle& app) {
  auto state = core::app_state(app);
  KAVRO_ASSIGN_OR_RETURN(core::BusyClaim claim, core::claim_job(*state));
  FaceIndexState started;
  {
    auto lock = state->lock_catalog();
    auto& db = lock.db();
    KAVRO_ASSIGN_OR_RETURN(auto count, catalog::query_int(db,
                                                          "SELECT COUNT(*) FROM photos WHERE "
                                                          "status='complete' AND folder_id IN "
                                                          "(SELECT id FROM folders)"));
    const int64_t total = count.value_or(0);
    if (total == 0) return fail(std::string(kNothingScanned));
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("UPDATE face_index_state SET status='indexing', total=?1, "
                                               "current_file=NULL, error=NULL WHERE id=1"));
    st.bind(1, total);
    KAVRO_TRY(st.run());
    KAVRO_ASSIGN_OR_RETURN(started, state_with_counts(db));
  }
  // The run has a thread of its own: on the runtime's pools it would hold up
  // the commands or the images for as long as it takes.
  Status launched = core::jobs(app)->start(
      std::move(claim), "face index",
      [app, state] {
        run_face_index_job(app, state->catalog_connection, state->faces_dir, state->cancel, state->edit_generation);
      },
      [app, state](const std::string&) {
        return end_after_fault(app, *state->catalog_connection).value_or(std::string(kUnexpectedStop));
      });
  if (!launched.ok()) {
    std::string message = util::text::with_detail(kCouldNotStart, launched.error());
    auto lock = state->lock_catalog();
    auto& db = lock.db();
    if (auto st =
            db.prepare("UPDATE face_index_state SET status='failed', error=?1, current_file=NULL WHERE id=1");
        st.ok()) {
      st->bind(1, message);
      (void)st->run();
    }
    (void)emit_state(db, app);
    return fail(std::move(message));
  }
  return nlohmann::ordered_json(started);
}

Result<nlohmann::ordered_json> set_detector_size(const shell::AppHandle& app, int64_t detector_size) {
  auto state = core::app_state(app);
  core::BusyClaim claim(state->busy);
  if (!claim.owns()) return fail(std::string(core::kBusyMessage));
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
