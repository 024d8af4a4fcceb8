// The one-time download of the description model files, with resume and
// SHA-256 verification, their status record and event, their removal, and the
// flag that the first-use note was dismissed.
//
// Thread-safety: every command may run on any runtime worker; at most one
// download runs at a time (the running flag is tested and set under the
// model's runtime mutex). The catalog lock and the runtime mutex are never
// held together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "describe/model.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::describe_model {

using Json = nlohmann::ordered_json;

struct ModelStatus {
  bool supported = true;
  bool ready = false;
  bool downloading = false;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  std::optional<std::string> error;
  bool note_dismissed = false;
  // This build has a download address for the files; without one they can
  // only be placed in the model folder by hand.
  bool can_download = false;
  std::string model_folder;
  // The helper program kavro-describe is beside the running program, where
  // an install or a build puts it.
  bool helper_present = false;
};
void to_json(Json& j, const ModelStatus& s);

// Built from the files on disk, the runtime fields and the note setting; never fails.
ModelStatus status(const shell::AppHandle& app);
// Builds the status, emits it as "describe-model-status" and returns it.
ModelStatus emit_status(const shell::AppHandle& app);

// What runs once the model files are complete (the application starts the
// analysis, which describes the photos).
using AfterDownload = std::function<void(const shell::AppHandle& app)>;

// The start of a Content-Range value "bytes <start>-…", if it has one.
std::optional<uint64_t> range_start(const std::optional<std::string>& header);

}  // namespace kavro::describe_model
