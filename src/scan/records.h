// The records that travel through the library scan: the file facts of one
// photo, the task discovery hands to a worker, what a worker reports back, and
// every message the receiver takes. Discovery, the workers and the receiver
// each run on their own thread and exchange these by value over channels.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "library/availability.h"
#include "util/text.h"

namespace kavro::scan {

// The file facts of one photo.
struct PhotoMetadata {
  std::filesystem::path path;              // as discovery met it
  std::string file_name;                   // last component as shown (lossy UTF-8), or "untitled"
  std::filesystem::path preview_path;      // its preview in the thumbnails folder
  std::optional<std::string> modified_at;  // RFC 3339 UTC; absent when the file system gives none
  int64_t folder_id = 0;
  int64_t size_bytes = 0;                  // capped at the largest signed 64-bit value
};

// One photo handed from discovery to a worker.
struct PhotoTask {
  std::string path;  // as catalog text (util::text::path_text)
  std::string file_name;
  std::optional<PhotoMetadata> metadata;  // absent when the file facts could not be read
  std::optional<std::string> error;       // why, when metadata is absent
  int64_t folder_id = 0;
  bool unchanged = false;  // the catalogued photo is current; no work is needed
  // The source folder, looked at again when the photo fails: a source that
  // went away meanwhile keeps its photos as they were. `source_identity` is
  // the folder that stood there when its walk began; another one standing
  // there now (an empty mount point, a folder made anew) counts as gone.
  std::filesystem::path source;
  std::optional<library::FolderIdentity> source_identity;
  // The file was listed but was gone when its facts were read.
  bool file_gone = false;
};

// What a worker reports for one photo: exactly one of three.
namespace outcome {
// The preview was written and published.
struct Complete {
  PhotoMetadata metadata;
};
// The photo needs no catalog write.
struct Unchanged {};
struct Failed {
  std::string path;  // as catalog text
  std::string file_name;
  std::string error;  // the user-facing reason
  std::optional<PhotoMetadata> metadata;
  int64_t folder_id = 0;
  // The file itself was gone while its source still answered: a source being
  // deleted loses its files before the folder itself goes.
  bool file_gone = false;
};
// The photo could not be read because its source folder is gone (the word
// says how); the photo keeps its catalog row as it was.
struct SourceGone {
  int64_t folder_id = 0;
  library::Availability availability = library::Availability::Missing;
};
}  // namespace outcome

using PhotoOutcome = std::variant<outcome::Complete, outcome::Unchanged, outcome::Failed, outcome::SourceGone>;

// Every message that reaches the receiver: exactly one of these.
namespace event {
// The scan ends at once with this message.
struct Fatal {
  std::string message;
};
// One more supported photo was found.
struct PhotoFound {};
// That many more supported photos were found unchanged: each counts as found
// and as done. Discovery sends them in bunches, since a rescan would otherwise
// hand two events per photo between threads.
struct UnchangedPhotos {
  uint64_t count = 0;
};
struct Photo {
  PhotoOutcome outcome;
};
struct Issue {
  int64_t folder_id = 0;
  std::string path;  // as catalog text
  std::string stage;  // "Discovery" or "Source access"
  std::string reason;
  // What could not be read was gone (as in a source being deleted).
  bool gone = false;
};
struct FolderStatus {
  int64_t folder_id = 0;
  library::Availability availability = library::Availability::Unknown;
};
// A source that was available went away while it was walked: its walk ended
// there, without FolderFinished.
struct SourceVanished {
  int64_t folder_id = 0;
  library::Availability availability = library::Availability::Missing;
};
struct DiscoveryFinished {
  uint64_t files = 0;
  uint64_t unsupported = 0;
  uint64_t links = 0;
};
// A sidecar's path text and its signature.
using SidecarEntry = std::pair<std::string, std::string>;
struct FolderFinished {
  int64_t folder_id = 0;
  std::vector<std::filesystem::path> unreadable;
  // The supported photos found: the path texts of those the catalog did not
  // hold under this source when discovery looked, and the ids (ascending) of
  // those it did, which spares a large rescan a set of every path.
  util::text::TextSet seen;
  // Keyed by the sidecar's path without its extension, as text.
  std::map<std::string, SidecarEntry, std::less<>> sidecars;
  std::vector<int64_t> seen_ids;

  bool saw_photos() const { return !seen.empty() || !seen_ids.empty(); }
};
}  // namespace event

using ScanEvent = std::variant<event::Fatal, event::PhotoFound, event::Photo, event::Issue, event::FolderStatus,
                               event::DiscoveryFinished, event::FolderFinished, event::UnchangedPhotos,
                               event::SourceVanished>;

}  // namespace kavro::scan
