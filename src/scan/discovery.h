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
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "catalog/sql.h"
#include "library/folders.h"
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

// True when the extension is valid UTF-8 and, ASCII-lower-cased, one of jpg,
// jpeg, png, heic, heif. The file itself is not opened.
bool is_supported_photo(const std::filesystem::path& path);

// The file facts of one photo: its status (links followed, transient errors
// retried), name, preview path in `thumbnails_dir`, modification time and
// size. Failure: "Could not read file metadata: {}".
Result<PhotoMetadata> photo_metadata(const std::filesystem::path& path, const std::filesystem::path& thumbnails_dir,
                                     int64_t folder_id, env::Env& env);
Result<PhotoMetadata> photo_metadata(const std::filesystem::path& path, const std::filesystem::path& thumbnails_dir,
                                     int64_t folder_id);

// "{length}:{mtime as hexadecimal nanoseconds since 1970}"; a missing time or
// one before 1970 counts as 0. A changed signature makes the photo's details
// pending again.
std::string sidecar_signature(uint64_t length, std::optional<timefmt::SysTime> modified);

// The names of the entries directly in the thumbnails folder that are regular
// files (links followed), read in one listing when a scan begins: discovery
// checks an unchanged photo's preview against it instead of looking each one
// up on its own. Preview names ("<16 hex digits>.jpg") are kept as numbers in
// an open-addressing table, which a library of 100,000 photos looks up far
// faster than a set of texts; any other name is kept as text.
class PreviewFiles {
 public:
  void add(std::string_view name);
  bool contains(std::string_view name) const;
  // Starts loading the memory that contains(name) will read.
  void prefetch(std::string_view name) const;
  // A preview name's number, by which the two calls below find it as the
  // ones above do, without reading the name again.
  static std::optional<uint64_t> key_of(std::string_view name);
  bool contains_key(uint64_t key) const;
  void prefetch_key(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[key & (slots_.size() - 1)]);
  }
  size_t size() const { return count_ + (has_zero_ ? 1 : 0) + others_.size(); }
  // Makes room for `n` names in all, so that adding them grows nothing.
  void reserve(size_t n);

 private:
  friend Result<PreviewFiles> prepare_thumbnails(const std::filesystem::path& thumbnails_dir);
  void insert(uint64_t key);
  void rehash(size_t slots);
  std::vector<uint64_t, util::LargeBlocks<uint64_t>> slots_;  // 0 is an empty slot; a key of 0 is has_zero_
  size_t count_ = 0;
  bool has_zero_ = false;
  text::TextSet others_;
};

// Removes the staging files ("<name>.tmp.jpg") a stopped or failed scan left
// in the thumbnails folder and lists the previews that remain, in one pass.
// Failure: "Could not inspect thumbnail cache: {}" or "Could not clean
// thumbnail staging file: {}".
Result<PreviewFiles> prepare_thumbnails(const std::filesystem::path& thumbnails_dir);

// prepare_thumbnails on a thread of its own, started by the constructor, so
// that discovery's walk begins while the thumbnails folder is being listed.
// The destructor waits for the thread.
class PreviewListing {
 public:
  // OnWait makes the listing in the first wait(), on its caller's thread,
  // and it is never ready before: what discovery does while a listing runs,
  // made certain.
  enum class Start { Now, OnWait };
  explicit PreviewListing(std::filesystem::path thumbnails_dir, Start start = Start::Now);
  ~PreviewListing();
  PreviewListing(const PreviewListing&) = delete;
  PreviewListing& operator=(const PreviewListing&) = delete;

  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // Waits for the listing; what prepare_thumbnails answered.
  const Result<PreviewFiles>& wait();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<PreviewFiles>> result_;
  std::atomic<bool> ready_{false};
  std::filesystem::path dir_;
  std::thread thread_;  // makes the listing, with Start::Now
};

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
                        env::Env& env, const PreviewFiles* previews = nullptr, PreviewListing* listing = nullptr);

}  // namespace kavro::scan
