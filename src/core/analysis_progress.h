// AnalysisProgress: the one shared progress record of the analysis job's
// details, composition and description stages; also the payload of the
// "analysis-progress" event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavro::core {

struct AnalysisProgress {
  std::string stage = "idle";   // "idle", "details", "composition" or "describe"
  std::string status = "idle";  // "idle", "running", "complete" or "failed"
  int64_t total = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  std::optional<std::string> error;
  int64_t revision = 0;
};

inline void to_json(nlohmann::ordered_json& j, const AnalysisProgress& p) {
  j = nlohmann::ordered_json{{"stage", p.stage},         {"status", p.status}, {"total", p.total},
                             {"completed", p.completed}, {"failed", p.failed}};
  j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
  j["revision"] = p.revision;
}

// How the details, composition and description passes report their counts
// (completed, failed, total). Called first with (0, 0, total), never while the
// caller holds the catalog lock: the callback takes it to read the revision.
using ProgressCallback = std::function<void(int64_t completed, int64_t failed, int64_t total)>;

}  // namespace kavro::core
