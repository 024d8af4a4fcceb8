// Read-only views of a catalog file, taken without SQLite touching the file or
// what lies beside it: no lock, no -shm, no recovery, no write. A view shows
// the file alone, or the file as the write-ahead log beside it would make it,
// which is what the opening compares before it lets SQLite apply a log (see
// catalog/files.h), and how a backup copy is checked without opening it in
// the write-ahead-log mode it was copied in.
//
// The log is read here as SQLite's own recovery reads it: the header with its
// page size, salts and checksum, then frame after frame while each carries
// the header's salts and continues the checksum chain; what counts ends with
// the last frame that completes a commit. A page of the view comes from the
// latest counted frame of that page, else from the file.
//
// Thread-safety: read_log and open_view may be called from any thread; a
// view is a Database like any other, used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::catalog {

// A write-ahead log as its file holds it.
struct LogFile {
  enum class State {
    kAbsent,     // no file of that name
    kEmpty,      // a file of no bytes (what a truncating checkpoint leaves)
    kNotALog,    // something else: not a regular file, or not a log's header
    kUncommitted,  // a log without a whole commit: SQLite applies nothing of it
    kCommitted,  // a log with at least one commit
  };
  State state = State::kAbsent;
  uint32_t page_size = 0;
  // The database's size in pages after the last counted commit.
  uint32_t pages = 0;
  // Where the latest counted image of each page lies in the log file.
  std::unordered_map<uint32_t, uint64_t> frames;
  // The system's error when the file could not be read (it is kNotALog then).
  int error = 0;
  // The log file, held open for the views made from it.
  std::shared_ptr<const int> fd;
};

// Reads the log at `path` without following a link there and without
// waiting on a pipe.
LogFile read_log(const std::filesystem::path& path);

// The page size a database file's header gives, or 0 when the file is
// missing, shorter than a header or not an SQLite database.
uint32_t database_page_size(const std::filesystem::path& path);

// A read-only connection to the regular file at `main` as SQLite would read it
// with `log` applied (the file alone when `log` is null or holds no commit).
// A missing file reads as an empty one. Damage met is marked on `damage` (a
// watch of the view's own when null). Failure: SQLite's text.
Result<Database> open_view(const std::filesystem::path& main, std::shared_ptr<const LogFile> log = nullptr,
                           std::shared_ptr<DamageWatch> damage = nullptr);

}  // namespace kavro::catalog
