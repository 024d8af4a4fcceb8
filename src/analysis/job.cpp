/*
 * Runs the chain of analysis passes on a thread of its own, each pass only when the catalog has
 * pending work for it, and publishes progress as a shared record and an event. start claims the
 * busy flag and hands over the job; run then goes through details, faces, composition and
 * descriptions. Failed details or an incomplete face index end the chain, while a failed
 * composition pass does not. To avoid asking the same questions again, run remembers the catalog
 * inputs of a chain that found nothing to do in its first three passes, and skips those passes
 * while the inputs stay equal.
 */
#include "analysis/job.h"

#include <system_error>
#include <thread>
#include <utility>

#include "analysis/commands.h"
#include "catalog/changes.h"
#include "core/jobs.h"
#include "core/operations.h"
#include "catalog/revision.h"
#include "indexing/job.h"
#include "indexing/state.h"
#include "util/text.h"

namespace kavro::analysis {

namespace {

constexpr std::string_view kProgressEvent = "analysis-progress";

// Asked between passes; a pass that is under way gets the flag itself.
bool cancelled(const std::atomic<bool>& cancel) {
  return cancel.load(std::memory_order_acquire);
}

}  // namespace

// Takes over the shared handles, so the job sees the same cancel flag, connection and progress
// record as the commands without keeping a reference to `state`.
AnalysisJob AnalysisJob::from_state(const shell::AppHandle& app, const core::AppState& state) {
  AnalysisJob job;
  job.app_ = app;
  job.faces_dir_ = state.faces_dir;
  job.catalog_connection_ = state.catalog_connection;
  job.cancel_ = state.cancel;
  job.edit_generation_ = state.edit_generation;
  job.analysis_progress_ = state.analysis_progress;
  return job;
}

// Takes the catalog lock for this one read. A failed read gives 0, so that progress still goes
// out.
int64_t AnalysisJob::revision() {
  auto lock = catalog_connection_->lock_catalog();
  auto r = catalog::catalog_revision(lock.db());
  return r.ok() ? *r : 0;
}

// Changes the record under its mutex and emits a copy once the mutex is free.
void AnalysisJob::publish(const std::function<void(core::AnalysisProgress&)>& change) {
  core::AnalysisProgress copy;
  {
    std::lock_guard guard(analysis_progress_->mutex);
    // `change` must not call revision(): current_state takes this mutex while it holds the catalog
    // lock, and taking the two in the opposite order here could deadlock. Callers therefore read
    // the revision beforehand and capture it.
    change(analysis_progress_->value);
    copy = analysis_progress_->value;
  }
  nlohmann::ordered_json payload = copy;
  app_.emit(kProgressEvent, payload);
}

// Frames one pass: resets the record, runs the pass on the calling thread and records how it
// ended. The status is also returned, so the caller decides whether the chain goes on.
Status AnalysisJob::stage(std::string_view name, const std::function<Status(const core::ProgressCallback&)>& pass) {
  int64_t before = revision();
  publish([&](core::AnalysisProgress& p) {
    p.stage = std::string(name);
    p.status = "running";
    // The stages share one record, so the counts and the error of the previous one have to go.
    p.total = p.completed = p.failed = 0;
    p.error.reset();
    p.revision = before;
  });
  core::ProgressCallback callback = [this](int64_t completed, int64_t failed, int64_t total) {
    int64_t now = revision();
    publish([&](core::AnalysisProgress& p) {
      p.total = total;
      p.completed = completed;
      p.failed = failed;
      p.revision = now;
    });
  };
  Status result = pass(callback);
  int64_t after = revision();
  publish([&](core::AnalysisProgress& p) {
    if (result.ok()) {
      p.status = "complete";
    } else {
      // The counts stay at their last reported values, which shows how far the pass got.
      p.status = "failed";
      p.error = result.error();
    }
    p.revision = after;
  });
  return result;
}

// Gives the sentence the job ends with, or none if run never began, in which case start supplies
// one. The face index is asked first because it keeps a state of its own; if it settles the fault,
// the analysis record stays as it is.
std::optional<std::string> AnalysisJob::end_after_fault(const std::string& detail) {
  if (!began_) return std::nullopt;
  if (auto faces = indexing::end_after_fault(app_, *catalog_connection_)) return *faces;
  const std::string sentence = util::text::with_detail(kUnexpectedStop, detail);
  const int64_t now = revision();
  publish([&](core::AnalysisProgress& p) {
    p.status = "failed";
    p.error = sentence;
    p.revision = now;
  });
  return sentence;
}

// The caller holds the catalog lock. Any failed read gives no snapshot at all, which makes run ask
// its questions rather than rely on half of the inputs.
std::optional<SettledInputs> settled_inputs(catalog::Database& db) {
  auto changes = catalog::read_table_changes(db);
  if (!changes.ok() || !*changes) return std::nullopt;
  auto count = [&](std::string_view name) {
    // Turns a mask with one bit set into an index by counting its trailing zeros: mask 8 gives
    // index 3. A mask of 0 is undefined for __builtin_ctz, so `name` must be a table that has a
    // bit.
    return (*changes)->counts[static_cast<size_t>(__builtin_ctz(catalog::table_bit(name)))];
  };
  SettledInputs in;
  in.photo_changes = count("photos");
  in.detail_changes = count("photo_metadata");
  // The fixed order makes unchanged folders compare equal from one chain to the next.
  auto st = db.prepare("SELECT id,availability FROM folders ORDER BY id");
  if (!st.ok()) return std::nullopt;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return std::nullopt;
    if (!*row) break;
    in.folders.emplace_back(st->int64(0), st->text(1));
  }
  auto size = indexing::detector_size(db);
  if (!size.ok()) return std::nullopt;
  in.detector_size = *size;
  return in;
}

// `answered` is only ever cleared here, so one failure among several questions sticks.
bool AnalysisJob::pending(const std::function<Result<bool>(catalog::Database&)>& ask, bool& answered) {
  auto lock = catalog_connection_->lock_catalog();
  auto r = ask(lock.db());
  if (!r.ok()) answered = false;
  return r.ok() && *r;
}

void AnalysisJob::run() {
  began_ = true;
  // Read before the questions, so that a change made while they are asked
  // leaves inputs that differ from the next chain's.
  auto settled = app_.state<SettledAnalysis>();
  std::optional<SettledInputs> inputs;
  bool known = false;
  if (settled) {
    auto lock = catalog_connection_->lock_catalog();
    inputs = settled_inputs(lock.db());
    // Testing `inputs` first keeps two absent snapshots from counting as equal.
    known = inputs && settled->inputs == inputs;
  }
  // A question that fails counts as nothing pending, and leaves the chain
  // not known to be settled.
  bool answered = true;
  if (!known) {
    // Three outcomes: no value ends the chain, true means no pass was needed, and false means at
    // least one ran.
    const auto nothing_ran = run_passes(answered);
    if (!nothing_ran) return;  // the chain ends here
    // Settling therefore takes a quiet chain: if the first runs details, nothing is stored; the
    // second finds nothing pending and stores its inputs; the third skips the questions. `inputs`
    // is set only when `settled` exists, so the assignment below has a target.
    if (*nothing_ran && answered && inputs) {
      auto lock = catalog_connection_->lock_catalog();
      settled->inputs = std::move(inputs);
    }
  }
  if (cancelled(*cancel_)) return;

  auto model = app_.state<describe::DescribeModel>();
  // Descriptions are decided outside the settled inputs, which say nothing about the model.
  // Without its files the chain simply ends here.
  if (!model || !model->paths()) return;
  if (pending([](catalog::Database& db) { return describe::has_pending(db); }, answered)) {
    (void)stage("describe", [this, model](const core::ProgressCallback& progress) {
      return describe::run_pass(*catalog_connection_, *model, *cancel_, progress);
    });
  }
}

// Returns no value when the chain must stop, else whether nothing ran. Clears `answered` if a
// question about pending work fails.
std::optional<bool> AnalysisJob::run_passes(bool& answered) {
  // Whether a pass ran: the inputs read before it are not those it leaves.
  bool ran = false;
  if (pending([](catalog::Database& db) { return metadata::has_pending_metadata(db); }, answered)) {
    ran = true;
    Status details = stage("details", [this](const core::ProgressCallback& progress) {
      return metadata::run_metadata_pass(*catalog_connection_, *cancel_, progress);
    });
    if (!details.ok()) return std::nullopt;
  }
  if (cancelled(*cancel_)) return std::nullopt;

  if (pending([](catalog::Database& db) { return indexing::has_pending_photos(db); }, answered)) {
    ran = true;
    indexing::run_face_index_job(app_, catalog_connection_, faces_dir_, cancel_, edit_generation_);
    bool complete = false;
    {
      // The outcome of the face index is read back from its state in the catalog; anything but
      // complete, a failed read included, ends the chain.
      auto lock = catalog_connection_->lock_catalog();
      auto s = indexing::state_with_counts(lock.db());
      complete = s.ok() && s->status == "complete";
    }
    if (!complete || cancelled(*cancel_)) return std::nullopt;
  }

  bool compose = false;
  // Used when the catalog's own size cannot be read, so that composition can still run.
  uint32_t detector_size = 640;
  {
    // One lock covers both reads and is released before the pass starts.
    auto lock = catalog_connection_->lock_catalog();
    auto p = composition::has_pending_composition(lock.db());
    if (!p.ok()) answered = false;
    compose = p.ok() && *p;
    if (auto size = indexing::detector_size(lock.db()); size.ok()) detector_size = *size;
  }
  if (compose) {
    ran = true;
    // A failed composition pass stays in the record; the chain goes on.
    (void)stage("composition", [this, detector_size](const core::ProgressCallback& progress) {
      return composition::run_composition_backfill(catalog_connection_, detector_size, *cancel_, progress);
    });
  }
  return !ran;
}

Status start(const shell::AppHandle& app, const std::shared_ptr<core::AppState>& state) {
  // Claimed before the job is built, so a busy state is refused with nothing to undo. The claim
  // then moves into the started job.
  KAVRO_ASSIGN_OR_RETURN(core::BusyClaim claim, core::claim_job(*state));
  // The chain has a thread of its own, off the runtime's pools, which serve
  // the commands and the images. The passes record their own failures.
  auto job = std::make_shared<AnalysisJob>(AnalysisJob::from_state(app, *state));
  // Both callbacks share ownership of the job, so it is still alive when the fault handler asks it
  // to settle its record.
  Status started = core::jobs(app)->start(
      std::move(claim), "analysis", [job] { job->run(); },
      [job](const std::string& detail) {
        return job->end_after_fault(detail).value_or(util::text::with_detail(kUnexpectedStop, detail));
      });
  if (!started.ok()) return fail(util::text::with_detail("Could not start the analysis: {}", started.error()));
  return {};
}

void start_after_download(const shell::AppHandle& app) {
  if (auto state = app.state<core::AppState>()) (void)start(app, state);
}

void to_json(nlohmann::ordered_json& j, const AnalysisState& s) {
  j = nlohmann::ordered_json::object();
  j["progress"] = s.progress;
  j["details"] = s.details;
  j["composition"] = s.composition;
  // The key stays present with null when the models are absent.
  j["describe"] = s.describe ? nlohmann::ordered_json(*s.describe) : nlohmann::ordered_json(nullptr);
}

// The caller holds the catalog lock, and the progress mutex is taken inside it and released before
// the queries.
Result<AnalysisState> state(catalog::Database& db, core::Guarded<core::AnalysisProgress>& progress,
                            bool models_present) {
  AnalysisState s;
  {
    std::lock_guard guard(progress.mutex);
    s.progress = progress.value;
  }
  // The copied record carries the revision of its last publish; the reply gets the current one,
  // and the shared record is left alone.
  KAVRO_ASSIGN_OR_RETURN(s.progress.revision, catalog::catalog_revision(db));
  KAVRO_ASSIGN_OR_RETURN(s.details, metadata::summary(db));
  KAVRO_ASSIGN_OR_RETURN(s.composition, composition::summary(db));
  if (models_present) {
    KAVRO_ASSIGN_OR_RETURN(s.describe, describe::summary(db));
  }
  return s;
}

namespace {

Result<nlohmann::ordered_json> current_state(const shell::AppHandle& app, const core::AppState& app_state) {
  auto model = app.state<describe::DescribeModel>();
  auto lock = app_state.lock_catalog();
  KAVRO_ASSIGN_OR_RETURN(auto s, state(lock.db(), *app_state.analysis_progress, model && model->paths()));
  return nlohmann::ordered_json(s);
}

}  // namespace

Result<nlohmann::ordered_json> begin_analysis(const shell::AppHandle& app) {
  auto app_state = core::app_state(app);
  KAVRO_TRY(start(app, app_state));
  // The new thread may already be publishing at this point, so the reply can show either the
  // previous stage or the first new one.
  return current_state(app, *app_state);
}

Result<nlohmann::ordered_json> get_analysis_state(const shell::AppHandle& app) {
  return current_state(app, *core::app_state(app));
}

}  // namespace kavro::analysis
