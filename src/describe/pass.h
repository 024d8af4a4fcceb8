// The description vectors of the photos: which photos still need one, the
// counts shown in the analysis state, and the pass the analysis job runs as
// its last stage.
//
// The pass needs the helper program that turns images into vectors. This
// build does not ship that program, so a pass with photos to describe ends
// with the message for a missing helper, before it writes anything.
//
// Thread-safety: has_pending and summary run on a connection the caller has
// locked; run_pass takes the catalog lock itself, only briefly.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "analysis/progress.h"
#include "app/state.h"
#include "catalog/sql.h"
#include "describe/model.h"
#include "util/result.h"

namespace kavro::describe {

// The version every description row is written with; rows of another version
// count as missing.
inline constexpr const char* kModelVersion = "embeddinggemma-2-q8-1/140";

struct DescribeSummary {
  int64_t described = 0;
  int64_t pending = 0;
  int64_t failed = 0;
};

inline void to_json(nlohmann::ordered_json& j, const DescribeSummary& s) {
  j = nlohmann::ordered_json{{"described", s.described}, {"pending", s.pending}, {"failed", s.failed}};
}

// True when some complete photo of a library folder has no description row of
// the current version, or one whose recorded size or modification time no
// longer match. Failure: "Could not check descriptions: {}".
Result<bool> has_pending(catalog::Database& db);

// Failure: "Could not summarize descriptions: {}".
Result<DescribeSummary> summary(catalog::Database& db);

// The helper program's path: "kavro-describe" beside the running executable.
// Failure: "The search-by-description helper is missing from this copy of
// Kavro. Reinstall Kavro."
Result<std::filesystem::path> helper_program();

// Describes the pending photos. Reports (0, 0, total) first when there is
// work, never while holding the catalog lock. Failure: "Could not list photos
// to describe: {}", "Stopped by user. Resume to continue.", "Download search
// by description first." or the helper's message.
Status run_pass(app::CatalogConnection& catalog, const DescribeModel& model, const std::atomic<bool>& cancel,
                const analysis::ProgressCallback& progress);

}  // namespace kavro::describe
