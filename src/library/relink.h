// Relinking a source whose files moved (a drive renamed, photos copied to
// another disk, a share mounted elsewhere): the same files must sit at the
// same relative places under the new root. The preview shows, photo by photo,
// what was found; the apply rewrites the stored paths in one transaction.
// Photo ids stay, so faces, people, albums, details and descriptions stay
// attached.
//
// Thread-safety: both commands hold the catalog lock only for their snapshot
// and, for apply, its transaction; the file checks run without it. Apply
// claims the busy flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "library/folders.h"
#include "shell/shell.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::library {

// At most this many problem messages are kept; the counters count every photo.
inline constexpr size_t kRelinkConflictLimit = 12;

struct RelinkPhoto {
  int64_t id = 0;
  std::string path;
  std::optional<std::string> source_relative_path;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> modified_at;
};

struct RelinkSnapshot {
  std::string old_root;
  std::vector<LibraryFolder> folders;
  std::vector<RelinkPhoto> photos;  // by id
};

// The paths are catalog texts; the interface is sent them as shown.
struct RelinkPreview {
  std::string old_path;
  std::string new_path;
  int64_t matched = 0;
  int64_t missing = 0;
  int64_t changed = 0;
  int64_t unverified = 0;
  int64_t conflicting = 0;
  std::vector<std::string> conflicts;
  bool ready = false;
};

struct RelinkMove {
  int64_t photo_id = 0;
  std::string destination;
  std::string relative_path;
};

struct RelinkPlan {
  RelinkPreview preview;
  std::vector<RelinkMove> moves;
};

// {"oldPath","newPath","matched","missing","changed","unverified",
//  "conflicting","conflicts","ready"}.
nlohmann::ordered_json to_json(const RelinkPreview& p);

// The folder's stored path, all folders and the folder's photos. Failure:
// "That source is no longer in the library", library_folders' message, or the
// catalog's own text.
Result<RelinkSnapshot> relink_snapshot(catalog::Database& db, int64_t folder_id);

// What a relink answers when a look under the new root gets no answer in time.
inline constexpr std::string_view kRelinkRootUnresponsive =
    "Could not read the new source root: it did not answer within 8 seconds";

// Checks every photo of the snapshot at its place under the new root (one
// canonicalization and one status read each, through `env`). Touches the file
// system; hold no lock. The checks run on a thread of their own: each look
// must answer within kProbeDeadline of the Env's clock (the walk as a whole
// may take longer), and real paths for the overlap test are looked up only
// until that deadline (a path that does not resolve in time is under
// nothing). Failure: prepare_library_folder's messages, "Choose a separate
// source root; the new path overlaps the old source", "Could not read the new
// source root: {}", or kRelinkRootUnresponsive.
Result<RelinkPlan> build_relink_plan(const RelinkSnapshot& snapshot, int64_t folder_id, const std::string& new_path,
                                     std::shared_ptr<util::env::Env> env);

// Counts one conflicting photo and keeps its message while there is room.
void record_relink_conflict(RelinkPreview& preview, std::string message);

}  // namespace kavro::library
