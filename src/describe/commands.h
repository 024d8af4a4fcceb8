// The search-by-description commands: the model files (their status, download,
// removal, the note that offers them) and picking people named in a
// description.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "describe/download.h"
#include "describe/model_status.h"
#include "describe/people_pick.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::describe {

// -------- describe/model_status.cpp -------------------------------------
// The description model's status (what is on disk, a running or failed
// download, the model folder, the helper program) and the note that offers
// the download.

Result<Json> get_describe_model_status(const shell::AppHandle& app);

Result<Json> dismiss_describe_note(const shell::AppHandle& app);

// -------- describe/download.cpp -----------------------------------------
// The one-time download of the description model files, with resume and
// SHA-256 verification, and their removal.

Result<Json> download_describe_model(const shell::AppHandle& app, const AfterDownload& then);

Result<Json> stop_describe_model_download(const shell::AppHandle& app);

Result<Json> remove_describe_model(const shell::AppHandle& app);

}  // namespace kavro::describe

namespace kavro::describe {

// -------- describe/people_pick.cpp --------------------------------------
// Picking the library's named people out of a typed description: their ids,
// in the order the text names them, and the rest of the text to search by.

// Command `pick_people_from_description`. Failure: "Could not read people: {}".
Result<nlohmann::ordered_json> pick_people_from_description(const shell::AppHandle& app, const std::string& text);

}  // namespace kavro::describe
