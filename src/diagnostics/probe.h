// The live test of the library's folders for the diagnostic report: how each
// folder answers the availability probe now, whether a photo can be found in
// its first entries and how quickly its first bytes can be read. Every folder
// is tested on a thread of its own so that one hung share or drive cannot hold
// up the others; the report waits for all of them against one deadline.
//
// Thread-safety: probe_source blocks as long as the folder's volume does.
// The test threads keep their own shared copies of the Env and Host and are
// never joined: one that answers late finds nobody waiting and ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "diagnostics/host.h"
#include "util/bounded.h"
#include "util/env.h"

namespace kavro::diagnostics {

// The walk looks at no more entries than this, the folder itself included,
// and no deeper than this below the folder.
inline constexpr uint64_t kWalkEntryLimit = 400;
inline constexpr int kWalkDepth = 3;
// The read test reads once, at most this many bytes.
inline constexpr size_t kReadTestBytes = 64 * 1024;

struct SourceProbe {
  uint64_t elapsed_ms = 0;  // of the availability probe, truncated
  std::string word;         // the availability word of probe_folder
  uint64_t entries = 0;     // directory entries looked at
  std::string read_test;
};

// The error's text with the name of its kind and, for an operating-system
// error, its code: "Permission denied (os error 13) (PermissionDenied, OS
// error 13)".
std::string describe_io_error(const std::error_code& error);

// The name of the error's kind ("NotFound", "PermissionDenied", "TimedOut",
// ..., "Uncategorized" for an error code of the system that has no kind of
// its own, "Other" for an error that is not the system's).
std::string io_error_kind(const std::error_code& error);

// Probes the folder, then, when it is available, looks for a photo in its
// first entries and reads the start of the first one found. Never fails;
// every problem becomes part of the result's texts.
SourceProbe probe_source(const std::filesystem::path& folder, util::env::Env& env, Host& host);

// One folder's test, started on a thread of its own; a test that faults or
// could not be started answers nothing.
using PendingProbe = std::optional<util::bounded::Pending<std::optional<SourceProbe>>>;

// Starts one test thread per folder, in order, and returns them in the same
// order.
std::vector<PendingProbe> probe_sources(const std::vector<std::filesystem::path>& folders,
                                        std::shared_ptr<util::env::Env> env, std::shared_ptr<Host> host);

// The folder's answer, if its test gave one before `env`'s clock reached the
// deadline.
std::optional<SourceProbe> await_probe(const PendingProbe& probe, util::env::Env::Clock::time_point deadline);

}  // namespace kavro::diagnostics
