// The export's working files, as the catalog remembers them. The zip is
// written beside its destination under a working name and renamed into place
// when it is complete; a run that is killed or crashes before that leaves the
// working file behind, often gigabytes of it. So each working name is recorded
// in the catalog before the file is made, with the identity of the file
// (device and inode) as soon as it exists, and forgotten once the file has
// become the zip or has been deleted. What a dead run left behind is removed
// at the next start and at the next export, but only while it is still the
// very file the export made: a file of that name that is not (the user's own,
// or one put in its place since) is never touched, and a file in a folder that
// cannot be seen now (gone, on an unplugged drive, not answering) keeps its
// record for a later try.
//
// Thread-safety: the record operations take the catalog lock for one
// statement each and must not be called with it held. One removal of
// leftovers runs at a time (LeftoverRemoval); it holds no lock while it looks
// at the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sql.h"
#include "core/state.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::exporting {

// One recorded working file. Without an identity, the run ended between
// making the file and noting what it made.
struct WorkingFile {
  std::string path;
  std::optional<uint64_t> device;
  std::optional<uint64_t> inode;
};

// Records `path` as the working file about to be made. False when the name is
// recorded already (a leftover not yet removed keeps its name reserved); a
// failure is the database's text.
Result<bool> reserve(core::CatalogConnection& catalog, const std::string& path);

// Notes the identity of the file now made at `path`. A failure is ignored:
// the record then only keeps the name.
void identify(core::CatalogConnection& catalog, const std::string& path, const util::env::FileStatus& made);

// Forgets the record of `path`: its file became the zip or was deleted.
void forget(core::CatalogConnection& catalog, const std::string& path);

// The recorded working files; the caller holds the catalog lock.
Result<std::vector<WorkingFile>> recorded(catalog::Database& db);

// Removes each of `files` that is still the file the export made and forgets
// its record; forgets the record of a file that is gone or is not that file
// any more, without touching it; keeps the record while the file's folder
// cannot be looked at.
void remove_leftovers(core::CatalogConnection& catalog, util::env::Env& env, const std::vector<WorkingFile>& files);

// Runs one removal of leftovers at a time, each on a thread of its own, so
// that a folder that does not answer holds up neither start-up nor an export.
// Registered at setup.
class LeftoverRemoval : public std::enable_shared_from_this<LeftoverRemoval> {
 public:
  // Starts removing `files` unless there are none or a removal is running
  // (it keeps its own list); never waits.
  void start(std::shared_ptr<core::CatalogConnection> catalog, std::shared_ptr<util::env::Env> env,
             std::vector<WorkingFile> files);
  // Waits until no removal runs; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  bool running_ = false;
};

}  // namespace kavro::exporting
