// The analysis job: the chain of per-photo passes that brings the catalog up
// to date after the library changed — photo details, faces, composition, then
// description vectors. It runs on the scan thread after a scan that ended
// without error, or on a thread of its own for begin_analysis.
//
// The details, composition and description stages report through the one
// shared AnalysisProgress record and "analysis-progress"; the face stage is
// the face index job, which reports through its own state.
//
// Thread-safety: an AnalysisJob holds shared handles only and runs on one
// thread. It takes the catalog lock for short questions and never while it
// holds the progress mutex (the order where both are held is catalog first).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/analysis_progress.h"
#include "core/state.h"
#include "composition/composition.h"
#include "describe/pass.h"
#include "metadata/pass.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::analysis {

// The analysis chain's record after a fault ended it.
inline constexpr std::string_view kUnexpectedStop = "The photo analysis stopped unexpectedly: {}";

// What the chain last found nothing to do from: the change counts of the
// photos and of their details, every library folder with its availability,
// and the face detector's size, the only things the details, face and
// composition passes decide what is pending by. While they stay the same the
// answers do too, so a chain after a rescan that changed nothing does not
// walk every photo three times to find that out again. Registered with the
// application; read and written under the catalog lock.
struct SettledInputs {
  int64_t photo_changes = 0;
  int64_t detail_changes = 0;
  std::vector<std::pair<int64_t, std::string>> folders;  // id and availability, by id
  uint32_t detector_size = 0;
  bool operator==(const SettledInputs&) const = default;
};

struct SettledAnalysis {
  std::optional<SettledInputs> inputs;  // none: not known to be settled
};

// The inputs as they are now; none when they cannot be read.
std::optional<SettledInputs> settled_inputs(catalog::Database& db);

class AnalysisJob {
 public:
  // Shares the handles of `state`; cannot fail.
  static AnalysisJob from_state(const shell::AppHandle& app, const core::AppState& state);

  // Runs the chain on the calling thread. Every failure ends in the progress
  // record, the face index state or nowhere. The caller holds the busy flag.
  void run();

  // Runs one named stage around `pass` and returns the pass's result.
  Status stage(std::string_view name, const std::function<Status(const core::ProgressCallback&)>& pass);

  // Ends the chain that a fault stopped, as the job's ending: a face stage
  // left indexing fails as indexing::end_after_fault has it; otherwise the
  // progress record fails with kUnexpectedStop and the fault's `detail`, and
  // goes out. Answers the sentence left; nothing, and nothing changes, when
  // the chain had not begun. Takes the catalog lock. Called on the thread
  // that ran the chain.
  std::optional<std::string> end_after_fault(const std::string& detail);

 private:
  AnalysisJob() = default;
  bool began_ = false;  // run() was called
  int64_t revision();
  // Asks one pass's question under the catalog lock; a failed question is
  // nothing pending and clears `answered`.
  bool pending(const std::function<Result<bool>(catalog::Database&)>& ask, bool& answered);
  // The details, face and composition passes, each when it has work: true
  // when none had any, false when some ran, none when the chain ends here.
  std::optional<bool> run_passes(bool& answered);
  void publish(const std::function<void(core::AnalysisProgress&)>& change);

  shell::AppHandle app_;
  std::filesystem::path faces_dir_;
  std::shared_ptr<core::CatalogConnection> catalog_connection_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::shared_ptr<std::atomic<uint64_t>> edit_generation_;
  std::shared_ptr<core::Guarded<core::AnalysisProgress>> analysis_progress_;
};

// Claims the busy flag, clears the cancel flag and runs the job on a thread of
// its own, which releases the flag when the run ends. Failure (nothing
// started): "Wait for the current scan, face index, or export to finish", or
// "Could not start the analysis: {}" when the system gives no thread.
Status start(const shell::AppHandle& app, const std::shared_ptr<core::AppState>& state);

// The record the interface shows: the progress with the current revision, and
// the details, composition and (with the model files present) description
// summaries. The caller holds the catalog lock. Failure: the first error of
// the revision read and the summaries.
struct AnalysisState {
  core::AnalysisProgress progress;
  metadata::MetadataSummary details;
  composition::CompositionSummary composition;
  std::optional<describe::DescribeSummary> describe;
};
void to_json(nlohmann::ordered_json& j, const AnalysisState& s);

Result<AnalysisState> state(catalog::Database& db, core::Guarded<core::AnalysisProgress>& progress,
                            bool models_present);

}  // namespace kavro::analysis
