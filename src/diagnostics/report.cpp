/*
 * Takes one snapshot of the catalog, tests the library's folders without the catalog lock, and
 * then formats both into a page of headed sections. The command at the end gathers the errors, has
 * the page built and, if asked, copies the finished text. The order matters: a failed catalog read
 * ends the work before any test thread starts, and copying comes last so that the clipboard and
 * the caller get the same text. Text that may hold a path goes through one replacement of the home
 * folder just before it is written.
 */
#include "diagnostics/report.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>

#include "analysis/job.h"
#include "core/operations.h"
#include "describe/model.h"
#include "diagnostics/commands.h"
#include "diagnostics/mounts.h"
#include "diagnostics/probe.h"
#include "indexing/state.h"
#include "library/folders.h"
#include "library/refresh.h"
#include "scan/failures.h"
#include "core/scan_state.h"
#include "util/platform.h"
#include "util/text.h"
#include "util/trim.h"

#ifndef KAVRO_APP_VERSION
#error "KAVRO_APP_VERSION comes from config/kavro.json (cmake/modules/diagnostics.cmake)"
#endif

namespace kavro::diagnostics {

namespace fs = std::filesystem;

namespace {

// The catalog's side of the report, read under one hold of the lock.
struct CatalogPart {
  // The order of these rows fixes the numbers in the Sources section and pairs each folder with
  // its probe answer by index.
  std::vector<library::LibraryFolder> folders;
  core::ScanState scan;
  indexing::FaceIndexState faces;
  analysis::AnalysisState analysis;
  std::vector<scan::PhotoFailure> failures;
};

// The first read that fails returns its error at once, and leaving the function in any way drops
// the lock. All five reads share the one hold, so the folder rows, counts and failures describe
// the same moment of the catalog.
Result<CatalogPart> read_catalog(core::CatalogConnection& connection,
                                 core::Guarded<core::AnalysisProgress>& progress, bool models_present) {
  auto lock = connection.lock_catalog();
  CatalogPart part;
  KAVRO_ASSIGN_OR_RETURN(part.folders, library::library_folders(lock.db()));
  KAVRO_ASSIGN_OR_RETURN(part.scan, core::current_scan(lock.db()));
  KAVRO_ASSIGN_OR_RETURN(part.faces, indexing::state_with_counts(lock.db()));
  KAVRO_ASSIGN_OR_RETURN(part.analysis, analysis::state(lock.db(), progress, models_present));
  KAVRO_ASSIGN_OR_RETURN(part.failures, scan::photo_failures(lock.db()));
  return part;
}

// tm_year counts from 1900 and tm_mon from 0, so 126 and 11 become "2026-12". gmtime_r fills the
// caller's own struct, where gmtime would use a buffer shared between threads.
std::string utc_minute_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

// One os-release value: quotes removed, backslash escapes undone.
std::string os_release_value(std::string_view raw) {
  // Quotes are removed only as a matching pair. The size check keeps a lone quote character from
  // counting as both its own start and end.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    // Single quotes keep backslashes literal, as in a shell, so such a value skips the unescaping
    // below.
    if (quote == '\'') return std::string(raw);
  }
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Steps over the backslash and keeps the character after it: a\"b becomes a"b. A backslash at
    // the very end has nothing to escape and is kept.
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out.push_back(raw[i]);
  }
  return out;
}

// Appends lines, each ending with a line feed.
class Lines {
 public:
  // Paths and messages must come in as arguments, not as part of the format: braces in a file name
  // are then printed as they are. The format itself is checked against the arguments when
  // compiling.
  template <class... A>
  void add(fmt::format_string<A...> f, A&&... args) {
    out_ += fmt::format(f, std::forward<A>(args)...);
    out_ += '\n';
  }
  // The empty line goes before the title, so it also marks the end of the section above.
  void heading(std::string_view title) {
    out_ += '\n';
    out_ += title;
    out_ += '\n';
  }
  // Moves the text out, so this has to be the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The catalog may hold an empty text as well as a null one; both mean that the line is left out.
bool has_text(const std::optional<std::string>& v) {
  return v && !v->empty();
}

}  // namespace

// ordered_json keeps the keys in the order written here, where the plain json type would sort
// them.
nlohmann::ordered_json to_json(const DiagnosticReport& r) {
  return nlohmann::ordered_json{{"text", r.text}, {"copied", r.copied}};
}

// "scanning" with "discovering" gives "scanning (discovering)", while "complete" with "complete"
// stays "complete".
std::string with_stage(std::string_view status, std::string_view stage) {
  if (!stage.empty() && stage != status && stage != "idle") return fmt::format("{} ({})", status, stage);
  return std::string(status);
}

// A HOME of "/" has one byte and is turned down, since otherwise every slash in the report would
// become "~".
std::optional<std::string> home_text(Host& host) {
  auto home = host.env_var("HOME");
  if (!home || home->size() < 2 || !util::text::is_valid_utf8(*home)) return std::nullopt;
  return home;
}

std::string without_home(std::string_view value, const std::optional<std::string>& home) {
  // An empty home must stop here: find would match it at every position, pos would not move on,
  // and the loop would never end.
  if (!home || home->empty()) return std::string(value);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = value.find(*home, pos);
    if (hit == std::string_view::npos) break;
    out.append(value.substr(pos, hit - pos));
    out += '~';
    // Goes on behind the match, so one text can hold several: with the home "/home/u", "/home/u/a
    // and /home/u/b" becomes "~/a and ~/b".
    pos = hit + home->size();
  }
  out.append(value.substr(pos));
  return out;
}

std::optional<std::string> os_name(std::string_view os_release) {
  std::map<std::string, std::string> values;
  std::istringstream in{std::string(os_release)};
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first "=", so a value may hold more of them. A key that appears twice keeps
    // its last value, because the assignment below overwrites the earlier one.
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    values[util::text::trim_white_space(line.substr(0, eq))] =
        os_release_value(util::text::trim_white_space(std::string_view(line).substr(eq + 1)));
  }
  // An empty value counts as missing, so NAME="" falls through to PRETTY_NAME.
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  auto name = get("NAME");
  auto version = get("VERSION_ID");
  if (name && version) return *name + " " + *version;
  if (name) return name;
  // Reached only without a NAME; a VERSION_ID on its own is not used.
  return get("PRETTY_NAME");
}

std::string system_text(const std::optional<std::string>& os, const std::optional<std::string>& kernel) {
  std::string name = os.value_or("Linux");
  if (kernel && !kernel->empty()) return fmt::format("{} ({})", name, *kernel);
  return name;
}

std::string fault_line(const core::JobFault& fault) {
  const std::time_t t = std::chrono::system_clock::to_time_t(fault.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:02}:{:02}:{:02} · {} · {}", tm.tm_hour, tm.tm_min, tm.tm_sec, fault.job,
                                 fault.sentence);
  // An empty detail is found in any sentence, so it adds no empty brackets.
  if (fault.sentence.find(fault.detail) == std::string::npos) line += " (" + fault.detail + ")";
  return line;
}

Result<std::string> build_report(core::CatalogConnection& connection, const fs::path& catalog_path,
                                 core::Guarded<core::AnalysisProgress>& progress, bool models_present,
                                 const std::vector<std::string>& recent_errors, std::shared_ptr<util::env::Env> env,
                                 std::shared_ptr<Host> host) {
  // The snapshot's lock is already released when this returns; nothing below goes back to the
  // catalog.
  KAVRO_ASSIGN_OR_RETURN(CatalogPart part, read_catalog(connection, progress, models_present));

  const auto home = home_text(*host);
  auto tilde = [&](std::string_view v) { return without_home(v, home); };
  // Read once, so that all folders are described from the same table.
  const auto mounts = mount_table(env->mount_table());

  // The tests of all folders run at once, against one deadline that counts
  // from before the first of them starts.
  std::vector<fs::path> paths;
  for (const auto& f : part.folders) paths.push_back(util::text::path_from_text(f.path));
  // Taken from the environment's clock, the same one that await_probe measures against, so a clock
  // moved by hand governs the whole wait.
  const auto deadline = env->now() + kProbeDeadline;
  auto probes = probe_sources(paths, env, host);
  std::vector<std::optional<SourceProbe>> answers;
  // Waiting one by one does not add up, because the deadline is a fixed point in time: two hung
  // folders cost 8 s together, not 16 s. A folder further down has been running all the while.
  for (const auto& probe : probes) answers.push_back(await_probe(probe, deadline));

  auto os = host->os_release();
  const std::string system = system_text(os ? os_name(*os) : std::nullopt, host->kernel_release());

  Lines out;
  out.add("Kavro diagnostic report");
  out.add("Created {} · Kavro {} ({}) · {} · {}", utc_minute_now(), KAVRO_APP_VERSION, "release", system,
          util::platform::kBuildArchitecture);
  out.add("Contains folder paths and file names. No photos, faces, or names of people.");
  // A path's bytes need not be valid UTF-8, but the report ends up in a JSON string, which must
  // be.
  out.add("Catalog: {}", tilde(util::text::lossy_utf8(catalog_path.native())));

  out.heading("Sources");
  if (part.folders.empty()) out.add("  None chosen yet.");
  // answers[i] belongs to folders[i], because probe_sources keeps the order of the paths it was
  // given.
  for (size_t i = 0; i < part.folders.size(); ++i) {
    const auto& f = part.folders[i];
    out.add("{}. {} — {}", i + 1, f.volume_label, tilde(util::text::shown_path(f.path)));
    out.add("   Last known: {} · {} photos in the catalog", f.availability, f.photo_count);
    // Gets the stored path and not the shortened one, since "~" would match no mount point.
    out.add("   Filesystem: {}", filesystem_text(f.path, mounts));
    // Without an answer there is no read test line either, so such a source has four lines instead
    // of five.
    if (!answers[i]) {
      out.add("   Now: no answer after {} s. The share or drive is hung or very slow.",
              kProbeDeadline.count());
    } else {
      out.add("   Now: {}, answered in {} ms · {} entries looked at", answers[i]->word,
              answers[i]->elapsed_ms, answers[i]->entries);
      out.add("   Read test: {}", tilde(answers[i]->read_test));
    }
  }

  const auto& scan = part.scan;
  out.heading("Photo scan");
  // While the total is still growing it reads "3 of 12 so far processed", and once it is known "3
  // of 12 processed".
  out.add("   {} · {} of {}{} processed · {} failed", with_stage(scan.status, scan.stage), scan.completed,
          scan.total, scan.total_known ? "" : " so far", scan.failed);
  if (scan.started_at) out.add("   Started {}", *scan.started_at);
  if (has_text(scan.current_file)) out.add("   {}: {}", "Working on", tilde(*scan.current_file));
  if (has_text(scan.error)) out.add("   {}: {}", "Error", tilde(*scan.error));
  if (has_text(scan.message)) out.add("   {}: {}", "Note", tilde(*scan.message));

  const auto& faces = part.faces;
  out.heading("Faces");
  out.add("   {} · {} of {} photos · {} faces · {} recurring groups · {} failed", faces.status,
          faces.completed, faces.total, faces.faces, faces.people, faces.failed);
  out.add("   Model {} · detector {}", faces.model_version, faces.detector_size);
  if (has_text(faces.error)) out.add("   Error: {}", tilde(*faces.error));

  const auto& a = part.analysis;
  out.heading("Photo details");
  out.add("   {} · {} of {} · {} failed", with_stage(a.progress.status, a.progress.stage),
          a.progress.completed, a.progress.total, a.progress.failed);
  out.add(
      "   Dates and places: {} read, {} waiting, {} failed · Single/Group: {} analyzed, {} waiting, {} "
      "failed",
      a.details.read, a.details.pending, a.details.failed, a.composition.analyzed, a.composition.pending,
      a.composition.failed);
  // The describe counts are optional, so they are checked before they are used, even when the
  // model is there.
  if (models_present && a.describe)
    out.add("   Search by description: {} described, {} waiting, {} failed", a.describe->described,
            a.describe->pending, a.describe->failed);
  else
    out.add("   Search by description: model not downloaded");
  if (has_text(a.progress.error)) out.add("   Error: {}", tilde(*a.progress.error));

  const auto& failures = part.failures;
  // The list is cut off at kFailureListLimit, so a full list says only that there are at least
  // that many. The words carry the number themselves and have to change together with the limit.
  const std::string count = failures.size() == static_cast<size_t>(scan::kFailureListLimit)
                                ? std::string("200 or more")
                                : std::to_string(failures.size());
  // With 21 failures the heading ends in ", first 20"; with 20 or fewer the list is whole and
  // nothing is added.
  const std::string first =
      failures.size() > kFailedFilesShown ? fmt::format(", first {}", kFailedFilesShown) : std::string();
  out.heading(fmt::format("Failed files ({}{})", count, first));
  if (failures.empty()) out.add("   None recorded.");
  for (size_t i = 0; i < failures.size() && i < kFailedFilesShown; ++i)
    out.add("   {} · {} · {}", failures[i].stage, tilde(failures[i].path), tilde(failures[i].reason));

  out.heading(fmt::format("Errors in this window ({}, oldest first)", recent_errors.size()));
  if (recent_errors.empty()) out.add("   None since Kavro opened.");
  for (const auto& e : recent_errors) out.add("   {}", tilde(e));

  return out.take();
}

bool copy_to_clipboard(const shell::AppHandle& app, Host& host, std::string_view text) {
  // No answer from the shell and a refusal both count as false here and lead on to the tool.
  if (app.copy_text(std::string(text), kClipboardLimit).value_or(false)) return true;
  auto tool = host.clipboard_command();
  if (!tool) {
    std::fputs("kavro: the desktop's clipboard did not take the report and no clipboard tool (wl-copy, xclip) was "
               "found; the report was not copied\n",
               stderr);
    return false;
  }
  return host.run_with_input(*tool, text);
}

// Fails only when the report cannot be built. A copy that did not work still returns the text,
// with "copied" false.
Result<nlohmann::ordered_json> get_diagnostic_report(const shell::AppHandle& app,
                                                     const std::vector<std::string>& recent_errors,
                                                     bool copy) {
  auto state = core::app_state(app);
  auto model = app.state<describe::DescribeModel>();
  // The model object may be absent from the app, and without its paths it counts as not
  // downloaded.
  const bool models_present = model && model->paths().has_value();
  auto host = host_of(app);
  // The window's errors, then the faults that ended jobs in this run.
  std::vector<std::string> errors = recent_errors;
  if (auto jobs = core::jobs(app))
    for (const auto& fault : jobs->faults()) errors.push_back(fault_line(fault));
  DiagnosticReport report;
  KAVRO_ASSIGN_OR_RETURN(
      report.text, build_report(*state->catalog_connection, state->catalog_path, *state->analysis_progress,
                                models_present, errors, library::source_env(app), host));
  // The && leaves the clipboard untouched when no copy was asked for.
  report.copied = copy && copy_to_clipboard(app, *host, report.text);
  return to_json(report);
}

}  // namespace kavro::diagnostics
