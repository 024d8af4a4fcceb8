// The scan receiver: the only writer of scan results. It runs on the scan
// thread, takes every event that discovery and the workers send, and turns
// them into catalog rows: photos in batches (up to 48 outcomes, or whatever
// waited 250 ms), source availability, scan problems, the pruning of photos
// that vanished from a fully walked source, and each source's XMP sidecars.
// It keeps the progress counters, writes them with every batch and announces
// them as "scan-progress".
//
// Thread-safety: receive_scan_events takes the catalog lock anew for each
// write and releases it after; it emits its events while holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/state.h"
#include "library/availability.h"
#include "scan/records.h"
#include "shell/shell.h"
#include "util/channel.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::scan {

// A batch is written once this many outcomes wait, or this long after the
// last write (tested whenever an event arrives).
inline constexpr size_t kBatchSize = 48;
inline constexpr std::chrono::milliseconds kBatchInterval{250};

// What the receiver hands back for the closing notes.
struct ScanReport {
  // Sources whose probe did not say "available", in arrival order.
  std::vector<std::pair<std::string, library::Availability>> unavailable;
  // Sources that have catalogued photos but yielded none this time.
  std::vector<std::string> emptied;
  int64_t photos_found = 0;
  int64_t unreadable = 0;  // entries that could not be read
  int64_t available = 0;   // sources that could be opened
  int64_t files = 0, unsupported = 0, links = 0;
  int64_t removed = 0;  // photos pruned
};

// Receives until the channel is closed and drained (or a Fatal event), then
// records the sidecars of every fully walked source. Failure: the first
// catalog error's sentence, a Fatal event's message, or "Stopped by user.
// Resume to continue." when a stop was asked (everything that arrived is still
// written first). `env` supplies the clock of the 250 ms rule.
Result<ScanReport> receive_scan_events(util::Channel<ScanEvent>& events,
                                       const std::map<int64_t, std::string>& folder_roots,
                                       core::CatalogConnection& connection, const shell::AppHandle& app,
                                       const std::atomic<bool>& cancel, util::env::Env& env);

// The closing notes of a scan, in order; run_scan joins them with spaces.
std::vector<std::string> scan_notes(const ScanReport& report);

// 1234567 -> "1,234,567"; negative numbers get a leading "-".
std::string to_formatted(int64_t n);

}  // namespace kavro::scan
