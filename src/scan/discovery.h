// Discovery: the producer of the library scan. On its own thread it probes
// every source folder, walks each available one, and turns what it finds into
// events for the receiver and tasks for the workers: each source's
// availability, the problems met on the way, every supported photo with its
// file facts and whether the catalog already holds it unchanged, each
// source's XMP sidecars, and the counts the closing notes use.
//
// Thread-safety: discover_scan_work owns the read-only connection it is given
// for its whole run and shares nothing with other threads but the two
// channels and the cancel flag. The other functions are pure apart from the
// file system.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/sql.h"
#include "library/folders.h"
#include "scan/previews.h"
#include "scan/records.h"
#include "util/channel.h"
#include "util/env.h"
#include "util/large_blocks.h"
#include "util/result.h"
#include "util/text.h"
#include "util/time.h"

namespace kavro::scan {

// The reason of the "Source access" issue of a source that could not be
// opened, by its availability word.
std::string_view source_access_reason(library::Availability word);

// Whether a failure to read an entry says it is no longer there.
bool entry_gone(const std::error_code& ec);

// True when the extension is valid UTF-8 and, ASCII-lower-cased, one of jpg,
// jpeg, png, heic, heif. The file itself is not opened.
bool is_supported_photo(const std::filesystem::path& path);

// The file facts of one photo: its status (links followed, transient errors
// retried), name, preview path in `thumbnails_dir`, modification time and
// size. Failure: "Could not read file metadata: {}".
Result<PhotoMetadata> photo_metadata(const std::filesystem::path& path, const std::filesystem::path& thumbnails_dir,
                                     int64_t folder_id, util::env::Env& env);
Result<PhotoMetadata> photo_metadata(const std::filesystem::path& path, const std::filesystem::path& thumbnails_dir,
                                     int64_t folder_id);

// "{length}:{mtime as hexadecimal nanoseconds since 1970}"; a missing time or
// one before 1970 counts as 0. A changed signature makes the photo's details
// pending again.
std::string sidecar_signature(uint64_t length, std::optional<util::timefmt::SysTime> modified);

// Runs discovery to its end on the calling thread. A photo found unchanged
// needs no worker: it is counted onto the event channel in bunches
// (UnchangedPhotos). Everything it learns leaves through the two channels (the caller signs it off as their sender when it
// returns). `catalog` is the scan's own read-only connection, used only for
// the cached-photo lookups. Without `previews` every preview is looked up in
// the file system, unless `listing` is given: then the walk begins while it
// is made, nothing leaves before it is ready, and its failure ends discovery
// with a Fatal event of its message.
void discover_scan_work(util::Channel<PhotoTask>& tasks, util::Channel<ScanEvent>& events,
                        const std::atomic<bool>& cancel, const std::filesystem::path& thumbnails_dir,
                        const std::vector<library::LibraryFolder>& folders, catalog::Database& catalog,
                        util::env::Env& env, const PreviewFiles* previews = nullptr,
                        PreviewListing* listing = nullptr);

}  // namespace kavro::scan
