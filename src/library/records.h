// The writes of the library's records that other folders ask of it: the
// library owns the tables folders, photos and scan_issues (src/TABLES). The
// scan saves what it read of each photo, forgets the photos that went, and
// records its issues and each source's availability; the face writer records
// a photo's renewed preview. Each is one statement, run inside the caller's
// transaction when there is one.
//
// Thread-safety: every function uses the connection it is given; the caller
// holds the catalog lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sql.h"
#include "library/availability.h"
#include "util/result.h"

namespace kavro::library {

// A photo as the scan writes its row: the file's facts and its preview.
struct PhotoRow {
  int64_t folder_id = 0;
  std::string_view path;  // as catalog text
  std::optional<std::string> source_relative_path;
  std::string_view file_name;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> modified_at;
  std::optional<std::string> preview_path;  // as catalog text
};

// Inserts the photo read whole, or rewrites its row (found by its path):
// status 'complete', its preview made at `preview_version`, updated_at `now`
// (created_at too for a new row). Failure: the catalog's own text (so for
// every function here).
Status save_read_photo(catalog::Database& db, const PhotoRow& photo, std::string_view preview_version,
                       std::string_view now);

// The same for a photo that could not be read: status 'failed' with `reason`;
// a fact or a preview the row had stays where the scan has none.
Status save_failed_photo(catalog::Database& db, const PhotoRow& photo, std::string_view reason,
                         std::string_view now);

// Deletes the photo's row (its faces, subjects, details and album places go
// with it).
Status delete_photo(catalog::Database& db, int64_t photo_id);

// Records that the photo's preview was made anew at `preview_version`; its
// updated_at, which keys the preview's address, becomes `now`.
Status save_renewed_preview(catalog::Database& db, int64_t photo_id, std::string_view preview_version,
                            std::string_view now);

// Stores the source's availability as the scan found it.
Status save_availability(catalog::Database& db, int64_t folder_id, Availability availability);

// Forgets every issue of every source, as a new scan begins.
Status clear_scan_issues(catalog::Database& db);

// Forgets what the last run knew of each source's availability: "unknown"
// until the next probe.
Status forget_availability(catalog::Database& db);

// Records why the scan could not take a file at `stage`, once per file and
// stage (a later reason replaces an earlier one).
Status save_scan_issue(catalog::Database& db, int64_t folder_id, std::string_view path, std::string_view stage,
                       std::string_view reason);

}  // namespace kavro::library
