// The preview files a scan finds in the thumbnails folder when it begins:
// one listing of the folder, which also removes what a stopped or failed
// scan left half written, kept in a table that discovery checks each
// unchanged photo's preview against.
//
// Thread-safety: a PreviewFiles is filled on one thread and then only read,
// from any thread. A PreviewListing is waited for by one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "util/large_blocks.h"
#include "util/result.h"
#include "util/text.h"

namespace kavro::scan {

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
  util::text::TextSet others_;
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

}  // namespace kavro::scan
