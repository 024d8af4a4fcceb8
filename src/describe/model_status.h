// The description model's status: what is on disk, whether a download runs
// or failed, where the files go, whether the helper program is present, and
// whether the note that offers the download was dismissed; its record, its
// event "describe-model-status", and the setting that keeps the note's
// dismissal.
//
// Thread-safety: may be called from any thread. A status takes the catalog
// lock, lets go of it, and only then the model's runtime mutex: the two are
// never held together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "util/result.h"

namespace kavro::describe {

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

// Keeps in the catalog's settings that the note was dismissed (a completed
// download dismisses it too).
Status dismiss_note(const shell::AppHandle& app);

}  // namespace kavro::describe
