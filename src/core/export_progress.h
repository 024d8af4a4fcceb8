// ExportProgress: the state of the zip export, shared between the export
// thread and the progress command; also the payload of "export-progress".
//
// Thread-safety: plain values; AppState keeps the one shared record behind its
// own mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavro::core {

// One photo that is not in the zip.
struct SkippedPhoto {
  std::string file_name;
  std::string path;
  std::string reason;                        // "offline" or "unreadable"
  std::optional<std::string> volume_label;  // offline: the source's label
  std::optional<std::string> detail;        // unreadable: the system's text

  bool operator==(const SkippedPhoto&) const = default;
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

// {"fileName","path","reason","volumeLabel","detail"}.
inline nlohmann::ordered_json to_json(const SkippedPhoto& s) {
  nlohmann::ordered_json j;
  j["fileName"] = s.file_name;
  j["path"] = s.path;
  j["reason"] = s.reason;
  j["volumeLabel"] = s.volume_label ? nlohmann::ordered_json(*s.volume_label) : nullptr;
  j["detail"] = s.detail ? nlohmann::ordered_json(*s.detail) : nullptr;
  return j;
}

// {"status","name","destination","total","completed","bytes","totalBytes",
// "size","skipped","error"}.
inline nlohmann::ordered_json to_json(const ExportProgress& p) {
  nlohmann::ordered_json j;
  j["status"] = p.status;
  j["name"] = p.name;
  j["destination"] = p.destination ? nlohmann::ordered_json(*p.destination) : nullptr;
  j["total"] = p.total;
  j["completed"] = p.completed;
  j["bytes"] = p.bytes;
  j["totalBytes"] = p.total_bytes;
  j["size"] = p.size ? nlohmann::ordered_json(*p.size) : nullptr;
  auto skipped = nlohmann::ordered_json::array();
  for (const auto& s : p.skipped) skipped.push_back(to_json(s));
  j["skipped"] = std::move(skipped);
  j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nullptr;
  return j;
}

}  // namespace kavro::core
