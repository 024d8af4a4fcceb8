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
// A catalog that opened is checked page by page beside the program (see
// catalog/check.h). A damaged catalog (found so by that check, by any
// statement at any time, or a zero-byte file beside what an earlier catalog
// left) is never used as if it were sound: every write stops at once, every
// command answers with kDamagedCatalog's sentence, the interface hears
// "catalog-damaged" and shows its catalog error screen, and the file keeps
// its bytes (its write-ahead log is not folded into it).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "catalog/check.h"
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
  std::atomic<bool> opened = false;  // set once an attempt succeeded
};

// The page-by-page check of the catalog that runs after it opened.
struct CatalogCheck {
  std::unique_ptr<catalog::IntegrityCheck> check;
  std::thread thread;
  std::mutex mutex;
  // Waits until the check has ended (at once when none runs).
  void wait();
};

// The event that tells the interface the catalog is damaged: {message}.
inline constexpr std::string_view kCatalogDamagedEvent = "catalog-damaged";

// The sentence of a damaged catalog, naming the backups folder.
std::string damaged_catalog_message(const std::filesystem::path& backups_dir);

// What the program's command line changes in the setup.
struct SetupOptions {
  // Driven by tests only (--automation): the description model files come
  // from the test server this file names (describe::test_model_table).
  std::optional<std::filesystem::path> test_model_source;
};

// Runs the setup steps in order. A data or thumbnails folder that cannot be
// made ends start-up with its text, as does a test model source that cannot
// be used; a catalog that cannot be opened (or whose start-up repairs fail)
// registers CatalogUnavailable and succeeds.
Status setup(const shell::AppHandle& app, const SetupOptions& options = {});

// Called before each command: nothing when the catalog is open; else, for the
// commands that may open it again (`retry`), one more attempt, and the
// catalog's failure when it is still not open.
// Once the catalog was found damaged, every command is refused with its
// sentence.
Status catalog_ready(const shell::AppHandle& app, std::string_view command);

// A command's failure that came with (or after) damage to the catalog is
// told as the damaged catalog's sentence.
void catalog_outcome(const shell::AppHandle& app, Result<nlohmann::ordered_json>& result);

}  // namespace kavro::app
