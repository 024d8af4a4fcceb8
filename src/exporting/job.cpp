#include "exporting/job.h"

#include <cerrno>
#include <exception>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "core/jobs.h"
#include "core/operations.h"
#include "exporting/commands.h"
#include "exporting/naming.h"
#include "exporting/read_ahead.h"
#include "exporting/working_files.h"
#include "exporting/zip_writer.h"
#include "library/refresh.h"
#include "library/originals.h"
#include "util/text.h"
#include "util/trim.h"

namespace kavro::exporting {

namespace fs = std::filesystem;

namespace {

std::string write_failed(std::string_view error) { return "Could not write the zip: " + std::string(error); }

bool has_zip_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return util::text::ascii_lower(ext) == "zip";
}

// Seconds since 1970, rounded down, of a time in nanoseconds.
int64_t floor_seconds(int64_t ns) { return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000); }

core::SkippedPhoto unreadable(const Item& item, const std::error_code& error) {
  return core::SkippedPhoto{item.file_name, util::text::shown_path(item.path), "unreadable", std::nullopt, error.message()};
}

// Sets the counts and emits a copy of the record.
void report_progress(const ExportJob& job, int64_t completed, uint64_t bytes) {
  core::ExportProgress copy;
  {
    std::lock_guard lock(job.progress->mutex);
    job.progress->value.completed = completed;
    job.progress->value.bytes = bytes;
    copy = job.progress->value;
  }
  job.app.emit(kExportProgressEvent, to_json(copy));
}

// Creates the working file beside the destination under a name that nothing
// has yet, so a file of the user's that happens to carry the name is never
// emptied or deleted: "<name>.partial", else "<name>.2.partial", ... Each name
// is recorded before the file is made, and the file's identity right after,
// so that whatever ends this run the next one knows the file for its own. A
// name still recorded for a leftover of an earlier run is passed over. When
// the catalog cannot take the record, the export goes on without it.
std::unique_ptr<util::env::WritableFile> create_working_file(const ExportJob& job, fs::path& working,
                                                       std::error_code& error) {
  for (int n = 1; n <= 100; ++n) {
    fs::path candidate = job.destination;
    candidate += n == 1 ? std::string(".partial") : fmt::format(".{}.partial", n);
    const std::string name = candidate.native();
    auto reserved = reserve(*job.catalog, name);
    if (reserved.ok() && !*reserved) continue;
    auto file = job.env->create_new_file(candidate, error);
    if (file) {
      util::env::FileStatus made;
      if (reserved.ok() && !file->status(made)) identify(*job.catalog, name, made);
      working = candidate;
      return file;
    }
    if (reserved.ok()) forget(*job.catalog, name);
    if (error != std::errc::file_exists) return nullptr;
  }
  error = std::make_error_code(std::errc::file_exists);
  return nullptr;
}

class Stopped {};

// Leftovers of earlier runs that could not be removed then (their folder was
// gone or did not answer) get another try, read before this export records
// its own working file.
void remove_leftovers_again(const shell::AppHandle& app, core::AppState& state, const std::shared_ptr<util::env::Env>& env) {
  auto removal = app.state<LeftoverRemoval>();
  if (!removal) return;
  Result<std::vector<WorkingFile>> files = std::vector<WorkingFile>();
  {
    auto lock = state.lock_catalog();
    files = recorded(lock.db());
  }
  if (files.ok()) removal->start(state.catalog_connection, env, std::move(*files));
}

}  // namespace

Result<fs::path> final_destination(std::string_view raw, util::env::Env& env) {
  std::string path = util::text::trim_white_space(raw);
  if (path.empty() || path[0] != '/') return fail(std::string(kChooseWhere));
  // A trailing "/" (and a last "." component) does not name a file.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() >= 2 && util::text::ends_with(path, "/.")) {
      path.pop_back();
      continue;
    }
    break;
  }
  size_t slash = path.rfind('/');
  std::string name = path.substr(slash + 1);
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  if (name.empty() || name == "..") return fail(std::string(kChooseWhere));
  if (!has_zip_extension(name)) name += ".zip";
  fs::path final_path = fs::path(parent) / name;

  util::env::FileStatus st;
  if (env.status(parent, st) || !st.directory) return fail(std::string(kFolderGone));
  util::env::FileStatus existing;
  if (!env.status(final_path, existing) && existing.directory) return fail(std::string(kNotAFolder));
  return final_path;
}

uint64_t space_needed(const std::vector<ExportEntry>& entries) {
  uint64_t need = 128;
  for (const auto& e : entries) need += e.item.size + 2 * e.name.size() + 158;
  return need;
}

WriterOutcome write_archive(const ExportJob& job) {
  util::env::Env& env = *job.env;
  WriterOutcome outcome;
  auto failed = [&](std::string_view error) {
    outcome.kind = WriterOutcome::Kind::Failed;
    outcome.error = write_failed(error);
    return outcome;
  };

  std::error_code ec;
  fs::path working;
  auto file = create_working_file(job, working, ec);
  if (!file) return failed(ec.message());

  // Whatever ends the writing early, the working file goes, and with it its
  // record; one that cannot be deleted now (its drive went away) keeps the
  // record, so that a later start or export deletes it.
  struct Cleanup {
    const ExportJob& job;
    util::env::WritableFile& file;
    const fs::path& path;
    bool renamed = false;
    ~Cleanup() {
      if (!renamed) {
        (void)file.close();
        if (job.env->remove_file(path)) return;
      }
      forget(*job.catalog, path.native());
    }
  } cleanup{job, *file, working};

  BufferedOutput out(*file, kCopyBuffer, kWriteBehind);
  ZipWriter zip(out);
  auto noted = env.now();
  uint64_t bytes = 0;
  std::vector<core::SkippedPhoto> skipped;
  size_t written = 0;

  std::vector<fs::path> paths;
  paths.reserve(job.entries.size());
  for (const auto& entry : job.entries) paths.push_back(util::text::path_from_text(entry.item.path));
  ReadAhead reader(job.env, std::move(paths), job.cancel, kReadAheadBuffers, kCopyBuffer);

  try {
    for (size_t i = 0; i < job.entries.size(); ++i) {
      const auto& entry = job.entries[i];
      const int64_t done_before = static_cast<int64_t>(i);

      // The cancel flag as it stood before and after the opening, and after
      // each read, comes with what the reader hands over.
      auto opened = reader.open_next();
      if (opened.stopped) throw Stopped{};
      if (opened.error) {
        skipped.push_back(unreadable(entry.item, opened.error));
        report_progress(job, done_before + 1, bytes);
        continue;
      }
      const util::env::FileStatus& st = opened.status;

      EntryOptions options;
      options.name = entry.name;
      options.large_file = st.size >= 0xFFFFFFFFull;
      if (st.modified_ns) {
        int64_t seconds = floor_seconds(*st.modified_ns);
        options.modified = dos_time_of(seconds);
        options.extra = extended_timestamp(seconds);
      }
      if (auto r = zip.begin_entry(std::move(options)); !r.ok()) return failed(r.error());
      if (opened.cancelled) throw Stopped{};

      // Each read is acted on as right after it: the clock as it read then.
      bool complete = false;
      for (bool more = true; more;) {
        auto read = reader.next();
        switch (read.kind) {
          case ReadAhead::Read::Kind::Interrupted: break;
          case ReadAhead::Read::Kind::Failed:
            if (auto r = zip.abandon_entry(); !r.ok()) return failed(r.error());
            skipped.push_back(unreadable(entry.item, read.error));
            more = false;
            break;
          case ReadAhead::Read::Kind::End:
            if (auto r = zip.finish_entry(); !r.ok()) return failed(r.error());
            complete = true;
            more = false;
            break;
          case ReadAhead::Read::Kind::Data:
            if (auto r = zip.write_checked(read.data, read.size, read.crc); !r.ok()) return failed(r.error());
            bytes += read.size;
            if (read.time - noted >= kProgressInterval) {
              noted = read.time;
              report_progress(job, done_before, bytes);
            }
            break;
        }
        if (read.cancelled) throw Stopped{};
      }
      if (complete) ++written;
      report_progress(job, done_before + 1, bytes);
    }
  } catch (const Stopped&) {
    outcome.kind = WriterOutcome::Kind::Stopped;
    return outcome;
  }

  if (written == 0) {
    outcome.kind = WriterOutcome::Kind::Failed;
    outcome.error = std::string(kNoneReadable);
    return outcome;
  }
  if (auto r = zip.finish(); !r.ok()) return failed(r.error());
  const uint64_t size = out.position();
  if ((ec = file->truncate(size))) return failed(ec.message());
  if ((ec = file->sync())) return failed(ec.message());
  if ((ec = file->close())) return failed(ec.message());
  if ((ec = env.rename_file(working, job.destination))) return failed(ec.message());
  cleanup.renamed = true;

  outcome.kind = WriterOutcome::Kind::Complete;
  outcome.size = size;
  outcome.skipped = std::move(skipped);
  return outcome;
}

void report(const ExportJob& job, const WriterOutcome& outcome) {
  core::ExportProgress copy;
  {
    std::lock_guard lock(job.progress->mutex);
    auto& p = job.progress->value;
    switch (outcome.kind) {
      case WriterOutcome::Kind::Complete:
        p.status = "complete";
        p.size = static_cast<int64_t>(outcome.size);
        p.skipped.insert(p.skipped.end(), outcome.skipped.begin(), outcome.skipped.end());
        break;
      case WriterOutcome::Kind::Failed:
        p.status = "failed";
        p.error = outcome.error;
        break;
      case WriterOutcome::Kind::Stopped: p.status = "stopped"; break;
    }
    copy = p;
  }
  job.app.emit(kExportProgressEvent, to_json(copy));
}

Result<nlohmann::ordered_json> begin_export(const shell::AppHandle& app, const ExportScope& scope,
                                            const std::string& destination, bool name_by_date) {
  auto state = core::app_state(app);
  KAVRO_ASSIGN_OR_RETURN(core::BusyClaim claim, core::claim_job(*state));
  auto env = library::source_env(app);
  remove_leftovers_again(app, *state, env);

  KAVRO_ASSIGN_OR_RETURN(fs::path final_path, final_destination(destination, *env));
  KAVRO_ASSIGN_OR_RETURN(Resolved resolved, resolve_with_sources(app, *state, scope, env));
  // A scope without any photo is told so, rather than blamed on its sources.
  if (resolved.items.empty()) return fail(std::string(kNothingToExport));

  ExportJob job;
  job.app = app;
  job.catalog = state->catalog_connection;
  job.destination = final_path;
  job.cancel = state->cancel;
  job.progress = state->export_progress;
  job.env = env;
  std::vector<core::SkippedPhoto> offline;
  EntryNamer namer(name_by_date);
  for (auto& item : resolved.items) {
    auto source = resolved.sources.find(item.folder_id);
    if (source != resolved.sources.end() && source->second.availability == "available") {
      std::string name = namer.next(item.file_name, item.capture_time);
      job.entries.push_back({std::move(item), std::move(name)});
    } else {
      std::optional<std::string> label;
      if (source != resolved.sources.end()) label = source->second.volume_label;
      offline.push_back({item.file_name, util::text::shown_path(item.path), "offline", std::move(label), std::nullopt});
    }
  }
  if (job.entries.empty()) return fail(std::string(kNothingConnected));

  const uint64_t need = space_needed(job.entries);
  uint64_t free = 0;
  if (!env->free_space(final_path.parent_path(), free) && free < need)
    return fail(fmt::format("There is not enough free space there. The zip needs {} and {} is free.",
                            size_text(need), size_text(free)));

  core::ExportProgress started;
  started.status = "running";
  started.name = util::text::lossy_utf8(final_path.filename().native());
  started.destination = util::text::lossy_utf8(final_path.native());
  started.total = static_cast<int64_t>(job.entries.size());
  for (const auto& e : job.entries) started.total_bytes += e.item.size;
  started.skipped = std::move(offline);
  {
    std::lock_guard lock(state->export_progress->mutex);
    state->export_progress->value = started;
  }
  app.emit(kExportProgressEvent, to_json(started));

  // A fault while writing is the export's failure: its ending reports it,
  // unless the record already tells how the export ended.
  auto shared = std::make_shared<ExportJob>(std::move(job));
  Status launched = core::jobs(app)->start(
      std::move(claim), "export", [shared] { report(*shared, write_archive(*shared)); },
      [shared](const std::string& detail) {
        WriterOutcome outcome;
        outcome.kind = WriterOutcome::Kind::Failed;
        outcome.error = write_failed(detail);
        bool running = false;
        {
          std::lock_guard lock(shared->progress->mutex);
          running = shared->progress->value.status == "running";
        }
        if (running) report(*shared, outcome);
        return outcome.error;
      });
  if (!launched.ok()) {
    // No thread: the record tells why, and the flag is free again.
    core::ExportProgress copy;
    {
      std::lock_guard lock(state->export_progress->mutex);
      state->export_progress->value.status = "failed";
      state->export_progress->value.error = write_failed(launched.error());
      copy = state->export_progress->value;
    }
    app.emit(kExportProgressEvent, to_json(copy));
    return fail(*copy.error);
  }
  return to_json(started);
}

Result<nlohmann::ordered_json> get_export_progress(const shell::AppHandle& app) {
  auto state = core::app_state(app);
  core::ExportProgress copy;
  {
    std::lock_guard lock(state->export_progress->mutex);
    copy = state->export_progress->value;
  }
  return to_json(copy);
}

Result<nlohmann::ordered_json> reveal_export(const shell::AppHandle& app) {
  auto state = core::app_state(app);
  std::optional<std::string> destination;
  {
    std::lock_guard lock(state->export_progress->mutex);
    const auto& p = state->export_progress->value;
    if (p.status == "complete") destination = p.destination;
  }
  if (!destination) return fail(std::string(kNoFinishedZip));
  util::env::FileStatus st;
  if (library::source_env(app)->status(*destination, st) || !st.regular) return fail(std::string(kZipMoved));
  KAVRO_TRY(library::reveal_path(*destination));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace kavro::exporting
