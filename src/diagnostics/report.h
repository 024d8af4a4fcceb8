// The diagnostic report: a plain-text page a user can paste into a message
// when something goes wrong. It says which folders the library uses and how
// each answers right now, on which file system each lies, how far the scan and
// the analysis passes have come, the first failed files, the errors the
// interface met in its window and the faults that ended jobs in this run.
// It holds folder paths and file names but no photos, faces or names of
// people; the user's home folder is written "~".
//
// The report is built anew for every call and kept nowhere.
//
// Thread-safety: build_report takes the catalog lock only while it reads the
// catalog, and releases it before any folder is tested. It blocks its caller
// for up to the probe deadline (a little more) when a folder does not answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis_progress.h"
#include "core/jobs.h"
#include "core/state.h"
#include "diagnostics/host.h"
#include "shell/shell.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::diagnostics {

// All folder tests together get this long, counted from when they started.
inline constexpr std::chrono::seconds kProbeDeadline{8};
// Failed files listed at most.
inline constexpr size_t kFailedFilesShown = 20;

struct DiagnosticReport {
  std::string text;
  bool copied = false;  // a copy was asked for and the clipboard took it all
};

// {"text","copied"}.
nlohmann::ordered_json to_json(const DiagnosticReport& r);

// "{status} ({stage})" when the stage is not empty, differs from the status
// and is not "idle"; otherwise the status alone.
std::string with_stage(std::string_view status, std::string_view stage);

// The home text: HOME when it is set, valid UTF-8 and at least 2 bytes long.
std::optional<std::string> home_text(Host& host);

// `value` with every occurrence of the home text replaced by "~".
std::string without_home(std::string_view value, const std::optional<std::string>& home);

// The system's name and version from the text of an os-release file: NAME and
// VERSION_ID ("Debian GNU/Linux 12"), NAME alone, or PRETTY_NAME; nothing when
// none is there.
std::optional<std::string> os_name(std::string_view os_release);

// "{os} ({kernel})", "{os}" without the kernel, "Linux" in place of a missing
// os name.
std::string system_text(const std::optional<std::string>& os, const std::optional<std::string>& kernel);

// A fault that ended a job as the report's error lines give it, beside the
// window's own: "{time of day} · {job} · {sentence}", the fault's own text
// after it in brackets when the sentence does not hold it; the time of day
// is local, as the window's lines have it.
std::string fault_line(const core::JobFault& fault);

// Reads the catalog, tests the folders and writes the report; its error
// lines are `recent_errors` (the window's, oldest first, then the faults').
// Failure: the sentence of the first catalog read that failed.
Result<std::string> build_report(core::CatalogConnection& connection,
                                 const std::filesystem::path& catalog_path,
                                 core::Guarded<core::AnalysisProgress>& progress, bool models_present,
                                 const std::vector<std::string>& recent_errors, std::shared_ptr<util::env::Env> env,
                                 std::shared_ptr<Host> host);

// How long the copy waits for the desktop's clipboard to answer.
inline constexpr std::chrono::seconds kClipboardLimit{5};

// Copies the text to the desktop's clipboard through the shell; when the
// shell has none or it refused, with the session's clipboard tool. False when
// neither took the whole text (said on standard error).
bool copy_to_clipboard(const shell::AppHandle& app, Host& host, std::string_view text);

}  // namespace kavro::diagnostics
