#include "library/originals.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/operations.h"
#include "covers/faces.h"
#include "library/availability.h"
#include "library/commands.h"
#include "library/refresh.h"
#include "util/bounded.h"
#include "util/process.h"
#include "util/text.h"
#include "util/volumes.h"

namespace kavro::library {

namespace fs = std::filesystem;

namespace {

// How a child process ended.
struct ChildResult {
  std::optional<std::string> start_error;  // could not be started or waited for: the system's text
  bool success = false;                    // exited with status 0
};

ChildResult run_child(const std::vector<std::string>& args) {
  auto child = util::process::start({args});
  if (!child.ok()) return {child.error(), false};
  auto status = util::process::wait(child->pid);
  if (!status.ok()) return {status.error(), false};
  return {std::nullopt, util::process::exited_cleanly(*status)};
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

Result<nlohmann::ordered_json> with_original(const shell::AppHandle& app, int64_t face_id,
                                             Status (*action)(const fs::path&)) {
  auto state = core::app_state(app);
  std::string photo;
  std::vector<LibraryFolder> folders;
  {
    auto lock = state->lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(photo, covers::face_photo_path(lock.db(), face_id));
    KAVRO_ASSIGN_OR_RETURN(folders, library_folders(lock.db()));
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path original,
                         library_original_in_folders(folders, photo, source_env(app)));
  KAVRO_TRY(action(original));
  return nlohmann::ordered_json(nullptr);
}

// The original's path as the file system says now; blocks as long as the
// volume does.
Result<fs::path> original_in_folders_now(const std::vector<LibraryFolder>& folders,
                                         const std::string& path, util::env::Env& env) {
  if (folders.empty()) return fail("Choose a photo folder first");
  const fs::path given = util::text::path_from_text(path);
  const std::string shown = util::text::shown_path(path);
  const LibraryFolder* home = nullptr;
  for (const auto& f : folders)
    if (path_is_under(given, util::text::path_from_text(f.path))) {
      home = &f;
      break;
    }
  if (!home) return fail("That file is not in the indexed folders");

  bool reachable = home->availability == "unknown"
                       ? probe_folder(util::text::path_from_text(home->path), env) == Availability::Available
                       : home->availability == "available";
  auto missing = [&]() -> Error {
    if (reachable)
      return fail(fmt::format("This photo is missing from {}. It was on the drive \u201C{}\u201D.", shown,
                              home->volume_label));
    return fail(fmt::format("This photo is missing. Reconnect the drive \u201C{}\u201D to open it. It was at {}.",
                            home->volume_label, shown));
  };

  util::env::FileStatus st;
  if (std::error_code ec = env.status(given, st)) {
    if (ec.value() == EACCES || ec.value() == EPERM)
      return fail(fmt::format("Permission denied while opening {}. Check access to the source and this file.", shown));
    return missing();
  }
  if (!st.regular) return missing();
  std::error_code ec;
  fs::path canonical = fs::canonical(given, ec);
  if (ec) return missing();

  // The resolved file must itself lie in a source: a link inside a source may
  // point anywhere.
  for (const auto& f : folders) {
    fs::path stored = util::text::path_from_text(f.path);
    fs::path root = fs::canonical(stored, ec);
    if (!ec && util::volumes::has_prefix(canonical, root)) return canonical;
    if (path_is_under(canonical, stored)) return canonical;
  }
  return fail("That file is not in the indexed folders");
}

// Where the lookup thread leaves its answer. `done` is set when the thread
// ends, with or without one.
}  // namespace

bool original_available(std::string_view availability) {
  return availability == "available" || availability == "unknown";
}

Result<fs::path> library_original_in_folders(const std::vector<LibraryFolder>& folders,
                                             const std::string& path, std::shared_ptr<util::env::Env> env) {
  if (folders.empty()) return fail("Choose a photo folder first");
  // The deadline counts from before the thread starts.
  const auto deadline = env->now() + kProbeDeadline;
  auto found = util::bounded::run_until<Result<fs::path>>(
      env, deadline, [folders, path, env](const util::bounded::Step&) { return original_in_folders_now(folders, path, *env); });
  if (found) return std::move(*found);
  // No answer in time. The folder is told by its path alone: looking further
  // would touch the volume that does not answer.
  const LibraryFolder* home = &folders.front();
  for (const auto& f : folders)
    if (util::volumes::has_prefix(util::text::path_from_text(path), util::text::path_from_text(f.path))) {
      home = &f;
      break;
    }
  return fail(fmt::format(kOriginalUnresponsive, home->volume_label, util::text::shown_path(path)));
}

std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  for (unsigned char c : path.native()) {
    if (is_unreserved(c) || c == '/') uri.push_back(static_cast<char>(c));
    else uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

namespace {

// Starts the desktop's default application for a file or folder through
// GIO's launcher, which ends once the application was started, or with an
// error when none can be (no application for the type, its program missing):
// never on the application's exit. xdg-open is no such answer: without a
// desktop environment it runs the viewer itself and ends when the user
// closes it, with the viewer's status.
ChildResult launch_default(const fs::path& target) {
  std::error_code ec;
  fs::path absolute = fs::absolute(target, ec);
  return run_child({"gio", "open", file_uri(ec ? target : absolute)});
}

}  // namespace

Status open_path(const fs::path& path) {
  ChildResult r = launch_default(path);
  if (r.start_error) return fail(fmt::format("Could not open {}: {}", "the original photo", *r.start_error));
  if (!r.success) return fail("Could not open that original photo");
  return {};
}

Status reveal_path(const fs::path& path) {
  // The URI is percent-encoded, so it holds no quote that could end the
  // GVariant string it is placed in.
  ChildResult shown = run_child({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                 "--object-path", "/org/freedesktop/FileManager1", "--method",
                                 "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", ""});
  if (!shown.start_error && shown.success) return {};
  // No file manager answers on the bus: open the folder that holds the file.
  fs::path parent = path.parent_path();
  ChildResult opened = launch_default(parent.empty() ? fs::path(".") : parent);
  if (opened.start_error)
    return fail(fmt::format("Could not open {}: {}", "the file manager", *opened.start_error));
  if (!opened.success) return fail("The file manager could not show that file");
  return {};
}

Result<nlohmann::ordered_json> open_original(const shell::AppHandle& app, int64_t face_id) {
  return with_original(app, face_id, &open_path);
}

Result<nlohmann::ordered_json> reveal_in_folder(const shell::AppHandle& app, int64_t face_id) {
  return with_original(app, face_id, &reveal_path);
}

}  // namespace kavro::library
