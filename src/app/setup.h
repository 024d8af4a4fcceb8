// Start-up of the core: the setup hook that prepares the data directory, opens
// the catalog, repairs what a previous run left running, and registers the
// shared state objects every command and job reaches through the shell.
//
// A catalog that cannot be opened does not stop start-up: the window opens and
// the interface shows the catalog's error on its catalog error screen. Until
// the catalog opens, every command answers with that error; the first reads of
// a page (the library state and the face index state) try to open it again, so
// reloading the page after the file was fixed or moved away needs no restart.
// The file itself is never changed by a failed open beyond what the open's
// own steps do (a file that is no database is only read).
//
// The catalog is checked page by page before anything is written to it (see
// catalog/open.h). A damaged catalog (found so by that check, by any
// statement at any time, or a zero-byte file beside what an earlier catalog
// left) is never used as if it were sound: every write stops at once, every
// command answers with the damaged catalog's sentence, the interface hears
// "catalog-damaged" and shows its catalog error screen, and the file keeps
// its bytes (its write-ahead log is not folded into it).
//
// The windowed program opens the catalog on a thread of its own, so that the
// window shows its loading screen meanwhile; every command waits for that
// opening to end. When the program ends, shutdown() stops the jobs as
// stop_operation does, waits for them, and closes the catalog so that no log
// is left beside it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <condition_variable>

#include "describe/model.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::app {

// Registered instead of the application state while the catalog has not
// opened. Its mutex serialises the attempts to open it again.
struct CatalogUnavailable {
  std::filesystem::path data_dir;
  describe::ModelTable models;  // where the description model files come from
  std::mutex mutex;
  std::string message;  // the last attempt's failure
  // The page's first reads that were answered the failure of the attempt at
  // start-up: each is, once, before it tries again (the page sends both as it
  // starts, and again at Try again), so that a failure that itself changed
  // what the next attempt meets (a log moved aside) is told, and nothing is
  // opened, until the user chooses Try again.
  std::set<std::string, std::less<>> told;
  std::atomic<bool> opened = false;  // set once an attempt succeeded
  bool ending = false;  // the program is ending: no attempt starts (under mutex)
};

// The opening of the catalog on a thread of its own, while it runs.
struct CatalogOpening {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  // Set when the program ends meanwhile: the check of the catalog stops.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  ~CatalogOpening() {
    if (thread.joinable()) thread.detach();
  }
  // Waits until the opening has ended (at once when it has).
  void wait();
};

// The event that tells the interface the catalog is damaged: {message}.
inline constexpr std::string_view kCatalogDamagedEvent = "catalog-damaged";

// The sentence of a damaged catalog in the data folder `data_dir`.
std::string damaged_catalog_message(const std::filesystem::path& data_dir);

// What the program's command line changes in the setup.
struct SetupOptions {
  // Driven by tests only (--automation): the description model files come
  // from the test server this file names (describe::test_model_table).
  std::optional<std::filesystem::path> test_model_source;
  // Opens the catalog on a thread of its own (the windowed program); else
  // setup() returns once it has opened or failed.
  bool open_in_background = false;
};

// Runs the setup steps in order. A data or thumbnails folder that cannot be
// made ends start-up with its text, as does a test model source that cannot
// be used; a catalog that cannot be opened (or whose start-up repairs fail)
// registers CatalogUnavailable and succeeds.
Status setup(const shell::AppHandle& app, const SetupOptions& options = {});

// Called before each command: waits while the catalog is being opened;
// nothing when it is open; else, for the page's first reads (which may open
// it again), one more attempt once each was answered the failure at
// start-up (the page's Try again reads them again), and the catalog's
// failure when it is still not open.
// Once the catalog was found damaged, every command is refused with its
// sentence.
Status catalog_ready(const shell::AppHandle& app, std::string_view command);

// A command's failure that came with (or after) damage to the catalog is
// told as the damaged catalog's sentence.
void catalog_outcome(const shell::AppHandle& app, Result<nlohmann::ordered_json>& result);

// Ends the core's work as the program ends: stops the opening of the
// catalog, stops every job as stop_operation does (each ends resumable, with
// nothing lost) and waits for it, then closes the catalog, folding its log
// into it. Commands that come later answer that the catalog is closed.
void shutdown(const shell::AppHandle& app);

}  // namespace kavro::app
