// AppState: the shared application state registered once at setup and alive
// until the program ends: the catalog paths, the one read-write catalog
// connection behind its mutex, the busy and cancel flags that tie every job
// together, and the shared progress records.
//
// Thread-safety: the catalog connection is reached only through lock_catalog;
// the flags are atomics; each progress record has its own mutex. Where the
// catalog lock and a progress mutex are both held, the catalog lock comes
// first. The catalog lock and the source_probes lock are never held together.
//
// The catalog lock convention, which every function keeps:
// - A function that takes a catalog::Database& runs on a connection whose
//   lock its caller holds (or on a connection of its own thread, such as the
//   scan's read-only one); it never takes the lock.
// - A function that takes a CatalogConnection& (or the AppState, or the
//   application handle that holds it) takes the lock itself, for as long as
//   its header says, and is never called with the lock held.
// - The lock is taken one way: lock_catalog() of the connection, or of the
//   AppState, which is the same. No function is named for the lock it holds
//   or takes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "catalog/open.h"
#include "catalog/sql.h"
#include "core/analysis_progress.h"
#include "core/export_progress.h"

namespace kavro::core {

class CatalogLock;

// The one read-write catalog connection and the mutex that serialises it.
struct CatalogConnection {
  explicit CatalogConnection(catalog::Database d) : db(std::move(d)) {}
  // Waits for the catalog mutex; never fails.
  CatalogLock lock_catalog();

  std::mutex mutex;
  catalog::Database db;
};

// The held catalog lock. Releasing it rolls back any transaction its holder
// left open, so a command or job that fails half-way never hands an open
// transaction to the next holder.
class CatalogLock {
 public:
  explicit CatalogLock(CatalogConnection& c) : conn_(&c), lock_(c.mutex) {}
  CatalogLock(CatalogLock&&) = default;
  CatalogLock& operator=(CatalogLock&&) = default;
  ~CatalogLock() { release(); }

  catalog::Database& db() { return conn_->db; }
  catalog::Database* operator->() { return &conn_->db; }
  void release() {
    if (lock_.owns_lock()) {
      conn_->db.rollback_if_open();
      lock_.unlock();
    }
  }

 private:
  CatalogConnection* conn_;
  std::unique_lock<std::mutex> lock_;
};

inline CatalogLock CatalogConnection::lock_catalog() { return CatalogLock(*this); }

// Bookkeeping of one folder's background availability probe.
struct SourceProbe {
  std::optional<std::chrono::steady_clock::time_point> last_probe;
  bool probing = false;
};

struct SourceProbes {
  std::mutex mutex;
  std::map<int64_t, SourceProbe> probes;
};

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

struct AppState {
  std::filesystem::path catalog_path;
  std::filesystem::path thumbnails_dir;
  std::filesystem::path faces_dir;
  std::filesystem::path custom_dir;
  std::shared_ptr<CatalogConnection> catalog_connection;
  // Shared by every connection to the catalog file: set once the file was
  // found damaged, after which each of them refuses every statement.
  std::shared_ptr<catalog::DamageWatch> catalog_damage;
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // True while a scan's thread holds the busy flag: from the start of the
  // scan until the analysis chained after it has ended. The scan thread
  // clears it just before it releases the flag, so the interface can tell
  // the whole run from the scan alone.
  std::shared_ptr<std::atomic<bool>> scan_chain = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> edit_generation = std::make_shared<std::atomic<uint64_t>>(0);
  // The failure a scan ended with while its state row could not take it (a
  // full disk refuses that write too): until the row is written again, the
  // scan's state tells it in place of the "scanning" the row still holds.
  std::shared_ptr<Guarded<std::optional<std::string>>> unsaved_scan_failure =
      std::make_shared<Guarded<std::optional<std::string>>>();
  std::shared_ptr<SourceProbes> source_probes = std::make_shared<SourceProbes>();
  std::shared_ptr<Guarded<core::AnalysisProgress>> analysis_progress =
      std::make_shared<Guarded<core::AnalysisProgress>>();
  std::shared_ptr<Guarded<core::ExportProgress>> export_progress =
      std::make_shared<Guarded<core::ExportProgress>>();

  // The connection's lock_catalog(): waits for the catalog mutex; never fails.
  CatalogLock lock_catalog() const { return catalog_connection->lock_catalog(); }
};

inline constexpr std::string_view kBusyMessage = "Wait for the current scan, face index, or export to finish";
inline constexpr std::string_view kStoppedMessage = "Stopped by user. Resume to continue.";

// The busy claim: a sequentially consistent compare-and-swap from false to
// true. True means the caller owns the flag and must release it.
inline bool claim_busy(std::atomic<bool>& busy) {
  bool expected = false;
  return busy.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
}

// Owns a successful busy claim and releases it when destroyed, unless the
// claim was handed on (to a job thread, which then releases it itself).
class BusyClaim {
 public:
  // Claims `busy`; check owns() before proceeding.
  explicit BusyClaim(std::shared_ptr<std::atomic<bool>> busy)
      : busy_(std::move(busy)), owns_(claim_busy(*busy_)) {}
  BusyClaim(BusyClaim&& o) noexcept : busy_(std::move(o.busy_)), owns_(std::exchange(o.owns_, false)) {}
  BusyClaim& operator=(BusyClaim&&) = delete;
  BusyClaim(const BusyClaim&) = delete;
  ~BusyClaim() { release(); }

  bool owns() const { return owns_; }
  void release() {
    if (owns_) busy_->store(false);
    owns_ = false;
  }

 private:
  std::shared_ptr<std::atomic<bool>> busy_;
  bool owns_;
};

}  // namespace kavro::core
