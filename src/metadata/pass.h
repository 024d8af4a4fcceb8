// The photo-details pass: which photos need their details read (the pending
// rule), reading them on two threads while the calling thread stores the
// results in batches, storing one photo's result, and the summary counts.
//
// Thread-safety: run_metadata_pass takes the catalog lock itself, only for
// catalog work, and never holds it while the progress callback runs. The
// other functions expect the caller to hold the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/analysis_progress.h"
#include "core/state.h"
#include "catalog/sql.h"
#include "metadata/reader.h"
#include "util/result.h"

namespace kavro::metadata {

// A stored row with another version counts as unread.
inline constexpr int64_t kDetailsVersion = 1;

// One photo listed for reading, as its photos row stood at listing time.
struct PendingDetails {
  int64_t id = 0;
  std::string path;
  std::optional<std::string> sidecar_path;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> modified_at;
  std::optional<std::string> sidecar_signature;
};

struct MetadataSummary {
  int64_t read = 0;
  int64_t pending = 0;
  int64_t failed = 0;
  int64_t with_date = 0;
  int64_t with_location = 0;
};

inline void to_json(nlohmann::ordered_json& j, const MetadataSummary& s) {
  j = nlohmann::ordered_json{{"read", s.read},
                             {"pending", s.pending},
                             {"failed", s.failed},
                             {"withDate", s.with_date},
                             {"withLocation", s.with_location}};
}

// True when at least one photo needs reading.
// Failure: "Could not check photo details: {}".
Result<bool> has_pending_metadata(catalog::Database& db);

// Reads and stores the details of every pending photo; blocks until done.
// Failure: the listing's, a flush's, or "Stopped by user. Resume to continue."
// once the cancel flag is set (what was read before is stored).
Status run_metadata_pass(core::CatalogConnection& catalog, std::atomic<bool>& cancel,
                         const core::ProgressCallback& progress);

// Writes one photo's row, capture key and keywords, inside the caller's
// transaction. `outcome` is details or unsupported.
// Failure: "Could not save photo details: {}".
Status store_details(catalog::Database& db, const PendingDetails& photo, const ReadOutcome& outcome);

// Failure: "Could not summarize photo details: {}".
Result<MetadataSummary> summary(catalog::Database& db);

}  // namespace kavro::metadata
