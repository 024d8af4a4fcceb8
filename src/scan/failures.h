// The failure list the interface shows after scans and analysis: one line per
// photo that a stage could not process, and every problem the last scan
// recorded.
//
// Thread-safety: photo_failures runs under the caller's catalog lock;
// get_photo_failures takes it itself.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::scan {

// At most this many lines are listed.
inline constexpr int kFailureListLimit = 200;

struct PhotoFailure {
  std::string stage;  // "Photo scan", "Face indexing", "Search by description", or a scan issue's stage
  std::string path;
  std::string reason;
};

// {"stage","path","reason"}.
nlohmann::ordered_json to_json(const PhotoFailure& f);

// Failed scans, face analyses and descriptions (under the current description
// model) of photos in existing folders, and the last scan's issues, ordered by
// path, the first 200. Failure: the catalog's own text.
Result<std::vector<PhotoFailure>> photo_failures(catalog::Database& db);

}  // namespace kavro::scan
