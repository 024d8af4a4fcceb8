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
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/analysis_progress.h"
#include "core/state.h"
#include "composition/composition.h"
#include "describe/pass.h"
#include "metadata/pass.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::analysis {

class AnalysisJob {
 public:
  // Shares the handles of `state`; cannot fail.
  static AnalysisJob from_state(const shell::AppHandle& app, const core::AppState& state);

  // Runs the chain on the calling thread. Every failure ends in the progress
  // record, the face index state or nowhere. The caller holds the busy flag.
  void run();

  // Runs one named stage around `pass` and returns the pass's result.
  Status stage(std::string_view name, const std::function<Status(const core::ProgressCallback&)>& pass);

 private:
  AnalysisJob() = default;
  int64_t revision();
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

Result<AnalysisState> state(catalog::Database& db, core::Guarded<core::AnalysisProgress>& progress, bool models_present);

}  // namespace kavro::analysis
