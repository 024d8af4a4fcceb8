/*
 * Gathers the model's status from the disk, the download's runtime fields and one catalog setting,
 * and hands it out as JSON or as an event. status() does the gathering; emit_status() and the two
 * commands build on it. It finishes with the catalog before it takes the runtime mutex, and that
 * order has to stay.
 */
#include "describe/model_status.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "catalog/settings.h"
#include "core/state.h"
#include "describe/commands.h"
#include "describe/pass.h"
#include "describe/model.h"
#include "util/text.h"

namespace kavro::describe {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEvent = "describe-model-status";
constexpr const char* kNoteKey = "describe_note_dismissed";

// A closed catalog, a failed query, a missing row and a NULL all read as not dismissed; only the
// text "1" counts.
bool note_dismissed(const shell::AppHandle& app) {
  auto state = app.state<core::AppState>();
  if (!state || !state->catalog_connection) return false;
  auto lock = state->lock_catalog();
  auto st = lock.db().prepare("SELECT value FROM settings WHERE key=?1");
  if (!st.ok()) return false;
  st->bind(1, kNoteKey);
  auto row = st->step();
  return row.ok() && *row && !st->is_null(0) && st->text(0) == "1";
}

// The bytes of a file on disk, whole or partial, at most its listed size.
uint64_t on_disk(const DescribeModel& model, const ModelFile& f) {
  // A complete file wins over a leftover partial one, so the two are never added together.
  if (model.complete(f)) return f.size;
  std::error_code ec;
  fs::path part = model.partial_path(f);
  if (!fs::is_regular_file(fs::status(part, ec))) return 0;
  auto size = fs::file_size(part, ec);
  if (ec) return 0;
  // The cap keeps the sum over the files from exceeding the total, even if a partial file has
  // grown too long.
  return std::min<uint64_t>(size, f.size);
}

}  // namespace

void to_json(Json& j, const ModelStatus& s) {
  j = Json{{"supported", s.supported},         {"ready", s.ready},       {"downloading", s.downloading},
           {"downloaded", s.downloaded},       {"total", s.total},       {"error", nullptr},
           {"noteDismissed", s.note_dismissed}, {"canDownload", s.can_download}, {"modelFolder", s.model_folder},
           {"helperPresent", s.helper_present}};
  // The key is always present: null without a failure, otherwise its sentence.
  if (s.error) j["error"] = *s.error;
}

ModelStatus status(const shell::AppHandle& app) {
  ModelStatus s;
  // Set before the early return below, so it is right even when no model state is registered.
  s.helper_present = describe::helper_program().ok();
  bool dismissed = note_dismissed(app);  // the catalog lock is released before the runtime mutex
  auto model = app.state<DescribeModel>();
  if (!model) return s;
  // Held to the end, so that the running flag and the error come from the same moment.
  std::lock_guard lock(model->runtime_mutex());
  s.ready = model->ready();
  s.downloading = model->runtime().running;
  for (const auto& f : model->table().files) s.downloaded += on_disk(*model, f);
  s.total = model->table().total();
  s.error = model->runtime().error;
  // Complete files hide the note without writing the setting; if they are removed later, the
  // stored dismissal decides again.
  s.note_dismissed = s.ready || dismissed;
  s.can_download = model->table().downloadable();
  s.model_folder = util::text::path_text(model->folder());
  return s;
}

ModelStatus emit_status(const shell::AppHandle& app) {
  ModelStatus s = status(app);
  // status() has released both locks by now, so listeners are not called under them.
  app.emit(kEvent, Json(s));
  return s;
}

Status dismiss_note(const shell::AppHandle& app) {
  auto state = app.state<core::AppState>();
  if (!state || !state->catalog_connection) return fail("The catalog is not open.");
  auto lock = state->lock_catalog();
  return catalog::write_setting(lock.db(), kNoteKey, "1");
}

Result<Json> get_describe_model_status(const shell::AppHandle& app) { return Json(status(app)); }

Result<Json> dismiss_describe_note(const shell::AppHandle& app) {
  // If the setting cannot be written, no event goes out and the caller gets the reason.
  if (auto st = dismiss_note(app); !st.ok()) return fail(st.error());
  return Json(emit_status(app));
}

}  // namespace kavro::describe
