// ExportProgress: the state of the zip export, shared between the export
// thread and the progress command; also the payload of "export-progress".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavro::exporting {

struct SkippedPhoto {
  std::string path;
  std::string reason;
};

struct ExportProgress {
  std::string status = "idle";  // "idle", "running", "complete", "failed" or "stopped"
  std::string name;
  std::optional<std::string> destination;
  int64_t total = 0;
  int64_t completed = 0;
  uint64_t bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<int64_t> size;
  std::vector<SkippedPhoto> skipped;
  std::optional<std::string> error;
};

}  // namespace kavro::exporting
