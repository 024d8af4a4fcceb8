#include "library/refresh.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "library/availability.h"
#include "library/folders.h"
#include "shell/env.h"
#include "util/bounded.h"
#include "util/text.h"

namespace kavro::library {

namespace {

// The folder's word as the catalog holds it now; nothing when the folder is
// gone or was relinked elsewhere.
std::optional<std::string> stored_word(core::CatalogConnection& connection, const FolderRef& folder) {
  auto lock = connection.lock_catalog();
  auto st = lock->prepare("SELECT availability FROM folders WHERE id=?1 AND path=?2");
  if (!st.ok()) return std::nullopt;
  st->bind(1, folder.id).bind(2, folder.path);
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  return st->text(0);
}

// Writes the probe's word over `seen`, the word the folder had when the probe
// began (or the one this probe wrote since). A word someone else wrote
// meanwhile, a scan's, is newer than what the probe saw and stays. Returns
// the folder's word after the write, nothing when it is no longer the probe's
// to change.
std::optional<std::string> write_word(const shell::AppHandle& app, core::CatalogConnection& connection,
                                      const FolderRef& folder, const std::optional<std::string>& seen,
                                      Availability word) {
  if (!seen) return std::nullopt;
  const std::string text(availability_word(word));
  if (*seen == text) return seen;
  auto lock = connection.lock_catalog();
  {
    auto st = lock->prepare("UPDATE folders SET availability=?1 WHERE id=?2 AND path=?3 AND availability=?4");
    if (!st.ok()) return std::nullopt;
    st->bind(1, text).bind(2, folder.id).bind(3, folder.path).bind(4, *seen);
    if (!st->run().ok()) return std::nullopt;
  }
  if (lock->changes() == 0) return std::nullopt;
  if (auto list = library_folders(lock.db()); list.ok()) app.emit(kLibraryFoldersEvent, to_json(*list));
  return text;
}

void refresh_one(shell::AppHandle app, std::shared_ptr<core::CatalogConnection> connection,
                 std::shared_ptr<core::SourceProbes> probes, FolderRef folder, std::shared_ptr<util::env::Env> env) {
  std::optional<std::string> seen = stored_word(*connection, folder);
  // The deadline counts from the probe's start, not from the wait for the lock.
  const auto deadline = env->now() + kProbeDeadline;
  std::optional<util::bounded::Pending<Availability>> probe;
  try {
    probe = util::bounded::start<Availability>(
        env, [path = util::text::path_from_text(folder.path), env] { return probe_folder(path, *env); });
  } catch (const std::system_error&) {
    // no probe thread: treated as a probe that is gone
  }
  std::optional<Availability> word = probe ? probe->await_until(deadline) : std::nullopt;
  if (word) {
    write_word(app, *connection, folder, seen, *word);
  } else {
    // Unresponsive for now; the late answer, when it comes, is written too.
    seen = write_word(app, *connection, folder, seen, Availability::Unresponsive);
    std::optional<Availability> late = probe ? probe->await() : std::nullopt;
    write_word(app, *connection, folder, seen, late.value_or(Availability::Unresponsive));
  }

  std::lock_guard probes_lock(probes->mutex);
  auto& entry = probes->probes[folder.id];
  entry.probing = false;
  entry.last_probe = env->now();
}

}  // namespace

void refresh_folder_availability(const shell::AppHandle& app, std::shared_ptr<core::CatalogConnection> connection,
                                 std::shared_ptr<core::SourceProbes> probes, const std::vector<FolderRef>& folders,
                                 std::shared_ptr<util::env::Env> env) {
  for (const auto& folder : folders) {
    {
      std::lock_guard lock(probes->mutex);
      auto& entry = probes->probes[folder.id];
      if (entry.probing) continue;
      if (entry.last_probe &&
          std::chrono::duration_cast<std::chrono::seconds>(env->now() - *entry.last_probe) < kProbeSpacing)
        continue;
      entry.probing = true;
    }
    try {
      std::thread(refresh_one, app, connection, probes, folder, env).detach();
    } catch (const std::system_error&) {
      // No thread to run it: leave the folder due for the next call.
      std::lock_guard lock(probes->mutex);
      probes->probes[folder.id].probing = false;
    }
  }
}

std::shared_ptr<util::env::Env> source_env(const shell::AppHandle& app) { return shell::env_of(app); }

}  // namespace kavro::library
