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
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
Status catalog_ready(const shell::AppHandle& app, std::string_view command);

}  // namespace kavro::app
