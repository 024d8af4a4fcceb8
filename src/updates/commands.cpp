/*
 * Looks for a newer version, tells the page how far things are, and replaces the running program
 * with the downloaded one. A check builds the manifest's address from the running version and
 * stores its result as the pending update in UpdateState; install_update() copies that update,
 * downloads and installs it, and restarts into it. Progress and errors live in the shared runtime
 * fields, which are changed in short locked blocks, with the event sent after unlocking because
 * status() takes the same mutex. A registered UpdaterSeam can supply the clocks, endpoint, folder
 * and limits in place of the defaults. The restarted program finishes the job with
 * remove_replaced_programs().
 */
#include "updates/commands.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "core/operations.h"
#include "core/state.h"
#include "shell/config.h"
#include "shell/env.h"
#include "updates/package.h"
#include "updates/settings.h"
#include "updates/state.h"
#include "updates/version.h"
#include "util/time.h"
#include "util/text.h"

#ifndef KAVRO_APP_VERSION
#error "the build names the program's version"
#endif
#ifndef KAVRO_UPDATE_ENDPOINT
#error "the build names the update endpoint"
#endif

namespace kavro::updates {

namespace {

// A missing UpdateState is a mistake in the set-up, so it throws; a missing seam is an ordinary
// case, and seam() gives null for it.
std::shared_ptr<UpdateState> update_state(const shell::AppHandle& app) {
  auto s = app.state<UpdateState>();
  if (!s) throw std::logic_error("the update state is not registered");
  return s;
}

std::shared_ptr<UpdaterSeam> seam(const shell::AppHandle& app) { return app.state<UpdaterSeam>(); }

std::chrono::steady_clock::time_point monotonic_now(const shell::AppHandle& app) {
  auto s = seam(app);
  return s && s->monotonic_now ? s->monotonic_now() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point wall_now(const shell::AppHandle& app) {
  auto s = seam(app);
  return s && s->wall_now ? s->wall_now() : std::chrono::system_clock::now();
}

UpdaterSettings updater_settings(const shell::AppHandle& app, std::string endpoint) {
  UpdaterSettings out;
  out.endpoint = std::move(endpoint);
  out.current_version = current_version(app);
  // Without a registered configuration the key and the signed-version rule keep the defaults of
  // UpdaterSettings.
  if (auto config = app.state<shell::AppConfig>()) {
    out.pubkey = config->updater.pubkey;
    out.require_signed_version = config->updater.require_signed_version;
  }
  if (auto s = seam(app)) {
    out.ca_file = s->ca_file;
    out.manifest_limit = s->manifest_limit;
    out.no_proxy = true;
  }
  return out;
}

// The folder the update is installed into: the running program's.
Attempt<std::filesystem::path> install_dir(const shell::AppHandle& app) {
  auto s = seam(app);
  return s && s->install_dir ? Attempt<std::filesystem::path>(*s->install_dir)
                             : running_program_dir(*shell::env_of(app));
}

// Whether this copy may replace itself: a copy in a folder the user may not
// change (one a package manager installed) is updated the way it was
// installed, so it offers no installation and downloads nothing. A folder
// that cannot be found is left to the installation to report.
bool can_replace_itself(const shell::AppHandle& app) {
  // AT_EACCESS asks with the effective user and group, the ones that writing the files would use,
  // where plain access() asks with the real ones.
  auto dir = install_dir(app);
  return !dir.ok() || ::faccessat(AT_FDCWD, dir.value().c_str(), W_OK, AT_EACCESS) == 0;
}

std::string endpoint_base(const shell::AppHandle& app) {
  auto s = seam(app);
  return s && !s->endpoint.empty() ? s->endpoint : std::string(KAVRO_UPDATE_ENDPOINT);
}

std::string with_description(const std::string& message, const UpdaterFailure& f) {
  return message + " (" + f.description + ")";
}

Json optional_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

Json available_json(const UpdateHandle& u) {
  Json out = Json::object();
  out["version"] = u.version;
  // Notes of white space alone, such as "\n ", count as none, so the page gets null and not an
  // empty text.
  bool blank = !u.notes || u.notes->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
  out["notes"] = blank ? Json(nullptr) : Json(*u.notes);
  // The date is handed on as the manifest writes it, without parsing; a missing one or one that is
  // not a string becomes null.
  auto date = u.manifest.find("pub_date");
  out["date"] = date != u.manifest.end() && date->is_string() ? *date : Json(nullptr);
  return out;
}

}  // namespace

std::string current_version(const shell::AppHandle& app) {
  // The version built into the program serves only when no configuration is registered.
  if (auto config = app.state<shell::AppConfig>()) return config->version;
  return KAVRO_APP_VERSION;
}

Json status(const shell::AppHandle& app) {
  SavedSettings saved = saved_settings(app);
  auto state = update_state(app);
  Json out = Json::object();
  out["enabled"] = saved.enabled;
  out["currentVersion"] = current_version(app);
  out["lastChecked"] = saved.last_checked
                           ? Json(util::timefmt::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(*saved.last_checked)))
                           : Json(nullptr);
  // Taken only after the settings have been read, so that it is never held together with the
  // catalog lock. It is then kept to the end, so the fields belong to one moment: `downloaded` and
  // `total` come from the same piece. A caller must have let go of it before asking for the
  // status.
  std::lock_guard lock(state->mutex);
  const UpdateRuntime& r = state->runtime;
  out["checking"] = r.checking;
  out["error"] = optional_text(r.error);
  out["available"] = r.pending ? available_json(*r.pending) : Json(nullptr);
  out["installing"] = r.installing;
  out["downloaded"] = r.downloaded;
  out["total"] = r.total ? Json(*r.total) : Json(nullptr);
  out["canInstall"] = can_replace_itself(app);
  return out;
}

void emit_status(const shell::AppHandle& app) { app.emit("update-status", status(app)); }

std::string describe(const UpdaterFailure& f) {
  // Only kOther leaves the switch, and its sentence carries the updater's own description, as
  // there is no fixed wording for it. With no default label, a compiler that warns about unhandled
  // enumerators points here when a kind is added.
  switch (f.kind) {
    case FailureKind::kSignature:
      return "The update's signature did not match, so it was not installed.";
    case FailureKind::kNoPlatform:
      return "The newest version has no download for this computer yet.";
    case FailureKind::kRequest:
      return "Could not reach the update server. Kavro will try again later.";
    case FailureKind::kNotAnUpdateList:
      return "The update server did not answer with an update list. Kavro will try again later.";
    case FailureKind::kPermission:
      return "Kavro could not replace itself. Move Kavro to a folder you can write to, or install the new version "
             "from the website.";
    case FailureKind::kOther:
      break;
  }
  return "The update failed: " + f.description;
}

Result<std::string> manifest_address(const std::string& base, const std::string& version) {
  // Version 2.4.1 gives "2" and so base + "/v2.json". A version that does not parse gives the text
  // before its first dot, or the whole text when it has no dot.
  std::string major;
  if (auto v = parse_semver(version)) major = std::to_string(v->major);
  else major = version.substr(0, version.find('.'));
  std::string text = base + "/v" + major + ".json";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return fail("Bad update address: out of memory");
  // Parsing the address here turns a malformed base into an error before any request. With flags 0
  // libcurl also refuses an address without a scheme.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return fail(std::string("Bad update address: ") + curl_url_strerror(rc));
  char* parsed = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &parsed, 0) != CURLUE_OK)
    return fail("Bad update address: the address cannot be written back");
  // libcurl allocated the text, so it is copied and then given back with curl_free().
  std::string out(parsed);
  curl_free(parsed);
  return out;
}

Status run_check(const shell::AppHandle& app) {
  // 1. The switch.
  if (!saved_settings(app).enabled) return fail(std::string(kTurnOnFirst));
  // 2. The address.
  KAVRO_ASSIGN_OR_RETURN(std::string address, manifest_address(endpoint_base(app), current_version(app)));
  // 3-4. One check at a time, none during an installation.
  auto state = update_state(app);
  {
    // The test and the claim share one lock, so two callers cannot both find `checking` false and
    // start.
    std::lock_guard lock(state->mutex);
    if (state->runtime.checking || state->runtime.installing) return {};
    state->runtime.checking = true;
    state->runtime.error.reset();
  }
  emit_status(app);
  // 5. The check itself, with no lock held.
  auto answer = check(updater_settings(app, address));
  // 6-7.
  std::optional<UpdaterFailure> failure;
  {
    std::lock_guard lock(state->mutex);
    state->runtime.checking = false;
    // A failed check leaves `pending` alone: an update found earlier can still be installed.
    if (!answer.ok()) {
      failure = answer.failure();
      state->runtime.error = describe(*failure);
    } else {
      state->runtime.pending = std::move(answer.value());
      state->runtime.error.reset();
    }
  }
  // 8. Only a successful check counts as the last one; a failed write is ignored.
  if (!failure) {
    // The time is written before the closing event, because status() reads it back from the
    // settings. The state mutex is already free here, which keeps the two locks apart. With no
    // AppState registered the time is just not recorded.
    auto app_state = app.state<core::AppState>();
    if (app_state) {
      auto lock = app_state->lock_catalog();
      auto when = std::chrono::time_point_cast<std::chrono::nanoseconds>(wall_now(app));
      (void)catalog::write_setting(lock.db(), "update_last_checked", util::timefmt::rfc3339(when));
    }
  }
  // 9.
  emit_status(app);
  // The page's status holds the sentence alone; the caller's failure adds the description in
  // parentheses.
  if (failure) return fail(with_description(describe(*failure), *failure));
  return {};
}

Result<Json> get_update_status(const shell::AppHandle& app) { return status(app); }

Result<Json> set_update_check(const shell::AppHandle& app, bool enabled) {
  {
    // The block ends the catalog lock before UpdateState's mutex is taken and before status()
    // reads the settings. A failed write returns from here, with the pending update kept and no
    // event sent.
    auto lock = core::app_state(app)->lock_catalog();
    KAVRO_TRY(catalog::write_setting(lock.db(), "update_check", enabled ? "1" : "0"));
  }
  if (!enabled) {
    auto state = update_state(app);
    std::lock_guard lock(state->mutex);
    // Switching off drops the offer and the old error, so switching on again needs a new check.
    // During an installation both stay, since install_update() is still reporting through these
    // fields.
    if (!state->runtime.installing) {
      state->runtime.pending.reset();
      state->runtime.error.reset();
    }
  }
  // Built once, so the event and the answer show the same status.
  Json out = status(app);
  app.emit("update-status", out);
  return out;
}

Result<Json> check_for_updates(const shell::AppHandle& app) {
  // A check skipped because another one runs also succeeds, so the status returned may still say
  // `checking`.
  KAVRO_TRY(run_check(app));
  return status(app);
}

Result<Json> install_update(const shell::AppHandle& app) {
  // 1.
  if (!saved_settings(app).enabled) return fail(std::string(kTurnOnFirst));
  // 2. The pending update stays stored, so a failed installation can start again.
  auto state = update_state(app);
  UpdateHandle update;
  {
    std::lock_guard lock(state->mutex);
    if (!state->runtime.pending) return fail(std::string(kNothingToInstall));
    // A copy, because the download reads it without the lock while a check already under way may
    // store another result in `pending`.
    update = *state->runtime.pending;
  }
  // A program that cannot be replaced is not downloaded: the package
  // manager that installed it installs the new version.
  if (!can_replace_itself(app)) return fail(std::string(kCannotReplaceHere));
  // 3.
  auto app_state = core::app_state(app);
  core::BusyClaim busy(app_state->busy);
  // Refused before `installing` is set, so the runtime fields stay as they were and no event goes
  // out.
  if (!busy.owns()) return fail(std::string(kBusyInstalling));
  // 4.
  {
    std::lock_guard lock(state->mutex);
    if (state->runtime.installing) return fail(std::string(kAlreadyInstalling));
    state->runtime.installing = true;
    // A retry counts from zero and not from where the failed download stopped.
    state->runtime.downloaded = 0;
    state->runtime.total.reset();
    state->runtime.error.reset();
  }
  emit_status(app);
  auto last_event = monotonic_now(app);

  auto settings = updater_settings(app, "");
  // 5-6. Byte counts for every piece; an event at most every 200 ms.
  auto bytes = download(settings, update, [&](size_t length, std::optional<uint64_t> total) {
    {
      // The lock covers only the counters and ends before emit_status() below, which takes it
      // again through status().
      std::lock_guard lock(state->mutex);
      state->runtime.downloaded += length;
      state->runtime.total = total;
    }
    auto now = monotonic_now(app);
    // With pieces at 50, 180, 210 and 300 ms after the first event, only the one at 210 sends, and
    // the next may not before 410. The last piece can therefore pass without an event; its bytes
    // are counted and go out with the next status.
    if (now - last_event >= std::chrono::milliseconds(200)) {
      last_event = now;
      emit_status(app);
    }
  });
  // 7. The new program is asked for its version before it replaces anything.
  std::optional<UpdaterFailure> failure;
  std::optional<Installation> installation;
  if (!bytes.ok()) {
    failure = bytes.failure();
  } else {
    auto s = seam(app);
    auto limit = s && s->version_query_limit ? *s->version_query_limit
                                             : std::chrono::milliseconds(kVersionQueryLimit);
    // A folder that cannot be found passed can_replace_itself() earlier, so its failure is
    // reported from here, after the download.
    auto dir = install_dir(app);
    auto runs = [&](const std::filesystem::path& staged) { return confirm_program_version(staged, update.version, limit); };
    auto installed = dir.ok() ? install_package(bytes.value(), dir.value(), runs, shell::env_of(app))
                              : Attempt<Installation>(dir.failure());
    if (installed.ok()) installation = std::move(installed.value());
    else failure = installed.failure();
  }
  // 8. No command may touch the catalog while the program is replaced. The
  // replaced programs stay until the new one has taken over the process.
  if (installation) {
    auto catalog = app_state->lock_catalog();
    // restart() returns only on failure. The variable hands the place of the old programs to the
    // new process, which reads it in remove_replaced_programs().
    std::string reason = app.restart(installation->program(), {std::string(kReplacedProgramsVariable) + "=" +
                                                              installation->replaced().native()});
    // Still here: the new program did not start. The old ones go back, and
    // this one carries on as before.
    installation->put_back();
    // Released after the old programs are back, and before the steps below take the state mutex
    // and read the settings under the catalog lock.
    catalog.release();
    failure = updater_failure(FailureKind::kOther, reason);
  }
  // 9.
  std::string message = describe(*failure);
  {
    // `pending` is not cleared here, which is what lets the user try again.
    std::lock_guard lock(state->mutex);
    state->runtime.installing = false;
    state->runtime.error = message;
  }
  emit_status(app);
  // Given up only after `installing` is false; otherwise the next caller could win the claim and
  // still be told that an installation is running.
  busy.release();
  return fail(with_description(message, *failure));
}

void remove_replaced_programs(const shell::AppHandle& app) {
  const char* named = std::getenv(std::string(kReplacedProgramsVariable).c_str());
  // An ordinary start has no such variable and removes nothing.
  if (!named || !*named) return;
  // When the program's folder cannot be found, the old programs stay where they are and nothing is
  // reported.
  if (auto dir = install_dir(app); dir.ok()) remove_replaced(named, dir.value(), *shell::env_of(app));
}

}  // namespace kavro::updates
