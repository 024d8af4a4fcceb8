// The update commands, the "update-status" event and the check that both the
// command and the scheduler run.
//
// Thread-safety: every function may be called from any thread; UpdateState's
// mutex and the catalog lock are never held together.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "updates/failure.h"
#include "util/result.h"

namespace kavro::updates {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kTurnOnFirst = "Turn on Check for updates first.";
inline constexpr std::string_view kNothingToInstall = "No update is ready to install. Check for updates again.";
inline constexpr std::string_view kBusyInstalling =
    "Kavro is busy with your photos. Install the update when it finishes.";
inline constexpr std::string_view kAlreadyInstalling = "The update is already being installed.";
// The installed program's folder is not the user's to change (a system
// package's): the update is refused before anything is downloaded.
inline constexpr std::string_view kCannotReplaceHere =
    "This copy of Kavro cannot update itself because you may not change its folder. Install the new version the "
    "way you installed Kavro, for example with the package manager.";

// How long the new program may take to answer its version query.
inline constexpr std::chrono::seconds kVersionQueryLimit{15};
// Tells the new program, started in place of the old one, where the programs
// it replaced wait to be removed.
inline constexpr std::string_view kReplacedProgramsVariable = "KAVRO_REPLACED_PROGRAMS";

// The UpdateStatus record: the settings (read first, under the catalog lock),
// then the runtime fields (under UpdateState's lock), and last `canInstall`:
// whether this copy may replace itself (false in a folder the user may not
// change, where the package manager installs the new version).
Json status(const shell::AppHandle& app);
// Sends the status as "update-status".
void emit_status(const shell::AppHandle& app);

// One check; skipped (successfully, without an event) while a check or an
// installation runs. A failure's text is the message, a space and the
// updater's description in parentheses.
Status run_check(const shell::AppHandle& app);

// The user's sentence for a failure of the self-updater.
std::string describe(const UpdaterFailure& failure);

// The manifest's address under `base` for `version`: base + "/v" + major + ".json".
Result<std::string> manifest_address(const std::string& base, const std::string& version);

// The running version: the configuration's.
std::string current_version(const shell::AppHandle& app);

Result<Json> get_update_status(const shell::AppHandle& app);
Result<Json> set_update_check(const shell::AppHandle& app, bool enabled);
Result<Json> check_for_updates(const shell::AppHandle& app);
// Does not return when the installation succeeds: the new program takes over
// the process. A folder of the installed program that this user may not
// change refuses the installation (kCannotReplaceHere) before the busy claim,
// the download or any change. The new program must first answer its version query with the
// offered version; should it then not start in place of this one, the
// replaced programs are put back and the installation fails.
Result<Json> install_update(const shell::AppHandle& app);

// At start-up: removes the programs that the update which started this
// program replaced (named by kReplacedProgramsVariable), now that it runs.
void remove_replaced_programs(const shell::AppHandle& app);

}  // namespace kavro::updates
