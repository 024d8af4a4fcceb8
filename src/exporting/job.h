// The zip export job: begin_export checks the request, claims the busy flag,
// resolves the scope, names the entries, checks the free space and starts
// the export thread, which copies the reachable originals into a working file
// beside the destination and renames it into place only when the archive is
// complete. A stop or a failure deletes the working file and leaves the
// destination untouched. Progress goes to the shared ExportProgress and out
// as "export-progress", at most every 150 ms while one original is copied,
// once after each original, and once at the end.
//
// Thread-safety: the commands run on any runtime worker; the job runs on its
// own thread and never takes the catalog lock. The progress mutex is held
// only to replace, update or copy the record, never with the catalog lock,
// and every event is emitted after it is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "core/export_progress.h"
#include "exporting/scope.h"
#include "shell/shell.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::exporting {

inline constexpr std::string_view kExportProgressEvent = "export-progress";

inline constexpr std::string_view kChooseWhere = "Choose where to save the zip";
inline constexpr std::string_view kFolderGone = "The folder chosen for the zip is not there anymore";
inline constexpr std::string_view kNotAFolder = "Choose a file name for the zip, not a folder";
inline constexpr std::string_view kNothingConnected = "None of these photos are on a connected source";
inline constexpr std::string_view kNoneReadable = "None of the photos could be read, so no zip was made";
inline constexpr std::string_view kNoFinishedZip = "There is no finished zip to show";
inline constexpr std::string_view kZipMoved = "The zip is no longer where it was saved";

// The read buffers and the archive's write buffer; how many read buffers the
// reading may run ahead of the writing; how much of the zip goes to the disk
// at a time while it is written; the progress throttle.
inline constexpr size_t kCopyBuffer = 1 << 20;
inline constexpr size_t kReadAheadBuffers = 8;
inline constexpr uint64_t kWriteBehind = 8 << 20;
inline constexpr std::chrono::milliseconds kProgressInterval{150};

// The path the zip is written to: `raw` trimmed, absolute, with a file name
// that ends in ".zip" (appended unless its extension is "zip" in any case),
// in a folder that exists, and not itself a folder. Failure: "Choose where to
// save the zip", "The folder chosen for the zip is not there anymore",
// "Choose a file name for the zip, not a folder".
Result<std::filesystem::path> final_destination(std::string_view raw, util::env::Env& env);

// One original with its name inside the archive.
struct ExportEntry {
  Item item;
  std::string name;
};

// The bytes the zip may take at most: the originals' catalogued sizes, the
// headers of each entry, and the end records.
uint64_t space_needed(const std::vector<ExportEntry>& entries);

// What the export thread works with; it owns copies of all of it.
struct ExportJob {
  shell::AppHandle app;
  // Where the working file is recorded before it is made (working_files.h).
  std::shared_ptr<core::CatalogConnection> catalog;
  std::vector<ExportEntry> entries;
  std::filesystem::path destination;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<core::Guarded<core::ExportProgress>> progress;
  std::shared_ptr<util::env::Env> env;
};

struct WriterOutcome {
  enum class Kind { Complete, Stopped, Failed } kind = Kind::Failed;
  uint64_t size = 0;                    // complete: the zip's size
  std::vector<core::SkippedPhoto> skipped;    // complete: skipped while writing
  std::string error;                    // failed: the sentence
};

// Writes the archive (on the export thread) and renames it into place. The
// working file is recorded in the catalog for as long as it exists.
WriterOutcome write_archive(const ExportJob& job);

// Stores the outcome in the progress record and emits the final event.
void report(const ExportJob& job, const WriterOutcome& outcome);

}  // namespace kavro::exporting
