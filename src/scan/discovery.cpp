#include "scan/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "imaging/derivatives.h"
#include "library/availability.h"
#include "util/io_retry.h"
#include "util/text.h"
#include "util/volumes.h"

namespace kavro::scan {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The extension without its dot, as std::filesystem sees it (none for ".xmp"
// or "name.").
std::string extension_of(const fs::path& path) {
  std::string ext = path.extension().native();
  return ext.empty() ? ext : ext.substr(1);
}

std::optional<timefmt::SysTime> modified_time(const env::FileStatus& st) {
  if (!st.modified_ns) return std::nullopt;
  return timefmt::SysTime(std::chrono::nanoseconds(*st.modified_ns));
}

std::string file_name_of(const fs::path& path) {
  fs::path name = path.filename();
  return name.empty() ? std::string("untitled") : text::path_text(name);
}

std::string_view source_access_reason(library::Availability word) {
  using library::Availability;
  switch (word) {
    case Availability::Unreadable: return "The source could not be read";
    case Availability::Disconnected: return "Its drive or network share is not connected";
    case Availability::PermissionDenied: return "Permission denied while opening this source";
    default: return "The source folder is missing or is not a folder";
  }
}

// How a folder's walk ended.
enum class WalkEnd {
  Finished,  // every entry was visited
  Stopped,   // a stop was asked or no worker is left: no FolderFinished for it
  Ended,     // discovery is over (the receiver is gone, or the catalog failed)
};

struct Discovery {
  util::Channel<PhotoTask>& tasks;
  util::Channel<ScanEvent>& events;
  const std::atomic<bool>& cancel;
  const fs::path& thumbnails_dir;
  std::vector<std::string> thumbnails_components;
  catalog::Database& catalog;
  env::Env& env;

  uint64_t files = 0, unsupported = 0, links = 0;

  // Unchanged photos found since the last event, sent as one bunch before the
  // next event or when the bunch is full.
  static constexpr uint64_t kUnchangedBunch = 64;
  uint64_t unchanged = 0;

  bool flush_unchanged() {
    if (unchanged == 0) return true;
    uint64_t n = std::exchange(unchanged, 0);
    return events.send(event::UnchangedPhotos{n});
  }

  // Every event leaves through here, so the counts stay in order with it.
  bool emit(ScanEvent ev) {
    if (!flush_unchanged()) return false;
    return events.send(std::move(ev));
  }

  bool cancelled() const { return cancel.load(std::memory_order_acquire); }

  void issue(int64_t folder_id, const std::string& path, std::string stage, std::string reason) {
    // A closed channel is noticed by the next send that matters.
    (void)emit(event::Issue{folder_id, text::lossy_utf8(path), std::move(stage), std::move(reason)});
  }

  void unreadable_entry(int64_t folder_id, const std::string& path, const std::error_code& ec,
                        event::FolderFinished& folder) {
    issue(folder_id, path, "Discovery", fmt::format("Could not read {}: {}", text::lossy_utf8(path), ec.message()));
    folder.unreadable.emplace_back(path);
  }

  // Lookups share one read transaction for a while: opening a read on its own
  // for every photo costs file-lock calls that outweigh the lookup. The
  // transaction is ended every so many lookups, and before discovery may wait
  // for the workers, so that it never holds back the receiver's checkpoints
  // for long; photos written meanwhile are not looked up again anyway.
  static constexpr int kLookupsPerRead = 256;
  int lookups_in_read = 0;

  void end_read() {
    if (catalog.in_transaction()) (void)catalog.exec("COMMIT");
    lookups_in_read = 0;
  }

  // Looks the photo up in the catalog. An error is the Fatal message.
  Result<std::optional<CachedPhoto>> cached_photo(int64_t folder_id, const std::string& path_text) {
    auto failed = [](const std::string& detail) {
      return fail(text::with_detail("Could not read cached photo: {}", detail));
    };
    if (++lookups_in_read > kLookupsPerRead) end_read();
    if (!catalog.in_transaction()) {
      if (auto begun = catalog.exec("BEGIN"); !begun.ok()) return failed(begun.error());
      lookups_in_read = 1;
    }
    auto st = catalog.prepare(
        "SELECT size_bytes,modified_at,status,thumbnail_path,thumbnail_version FROM photos "
        "WHERE folder_id=?1 AND path=?2");
    if (!st.ok()) return failed(st.error());
    st->bind(1, folder_id).bind(2, path_text);
    auto row = st->step();
    if (!row.ok()) return failed(row.error());
    if (!*row) return std::optional<CachedPhoto>();
    CachedPhoto c;
    c.size_bytes = st->opt_int64(0);
    c.modified_at = st->opt_text(1);
    c.status = st->text(2);
    c.thumbnail_path = st->opt_text(3);
    c.thumbnail_version = st->opt_text(4);
    return std::optional<CachedPhoto>(std::move(c));
  }

  // The thumbnails folder as text ending in "/", and held open, so that the
  // many preview checks neither split paths nor walk the folder's path again.
  std::string thumbnails_prefix;
  int thumbnails_fd = -1;

  ~Discovery() {
    if (thumbnails_fd >= 0) ::close(thumbnails_fd);
  }

  // The file name when `preview` names a file directly in the thumbnails folder.
  std::optional<std::string_view> name_in_thumbnails(std::string_view preview) const {
    if (preview.size() > thumbnails_prefix.size() && preview.substr(0, thumbnails_prefix.size()) == thumbnails_prefix &&
        preview.find('/', thumbnails_prefix.size()) == std::string_view::npos)
      return preview.substr(thumbnails_prefix.size());
    return std::nullopt;
  }

  bool in_thumbnails_folder(const std::string& preview) const {
    return name_in_thumbnails(preview) ||
           volumes::path_components(fs::path(preview).parent_path()) == thumbnails_components;
  }

  bool regular_file_at(const fs::path& p) const {
    struct stat st;
    auto name = name_in_thumbnails(p.native());
    if (name && thumbnails_fd >= 0) return ::fstatat(thumbnails_fd, std::string(*name).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  WalkEnd photo(int64_t folder_id, const std::string& path, event::FolderFinished& folder) {
    std::string path_text = text::lossy_utf8(path);
    folder.seen.insert(path_text);

    auto cached = cached_photo(folder_id, path_text);
    if (!cached.ok()) {
      (void)emit(event::Fatal{cached.error()});
      return WalkEnd::Ended;
    }
    PhotoTask task;
    task.path = path_text;
    fs::path photo_path(path);
    task.file_name = file_name_of(photo_path);
    task.folder_id = folder_id;
    auto meta = photo_metadata(photo_path, thumbnails_dir, folder_id, env);
    if (!meta.ok()) {
      task.error = meta.error();
    } else {
      PhotoMetadata m = std::move(*meta);
      if (const auto& c = *cached) {
        // A photo stays on the preview file the catalog already names.
        if (c->thumbnail_path && in_thumbnails_folder(*c->thumbnail_path)) m.preview_path = *c->thumbnail_path;
        task.unchanged = c->status == "complete" && c->size_bytes && *c->size_bytes == m.size_bytes &&
                         c->modified_at == m.modified_at && c->thumbnail_version &&
                         *c->thumbnail_version == imaging::kPreviewVersion && regular_file_at(m.preview_path);
      }
      task.metadata = std::move(m);
    }
    if (cancelled()) return WalkEnd::Stopped;
    if (task.unchanged) {
      // Nothing for a worker to do: the answer goes straight to the receiver,
      // counted in bunches, which spares a rescan the hand-overs between
      // threads per photo.
      ++files;
      if (++unchanged >= kUnchangedBunch && !flush_unchanged()) return WalkEnd::Ended;
      return WalkEnd::Finished;
    }
    if (!emit(event::PhotoFound{})) return WalkEnd::Ended;
    if (tasks.size() >= tasks.capacity()) end_read();
    if (!tasks.send(std::move(task))) return WalkEnd::Stopped;
    ++files;
    return WalkEnd::Finished;
  }

  void sidecar(const std::string& path, event::FolderFinished& folder) {
    env::FileStatus st;
    if (env.status(fs::path(path), st)) return;
    folder.sidecars[text::path_text(fs::path(path).replace_extension())] = {text::lossy_utf8(path),
                                                                            sidecar_signature(st.size, modified_time(st))};
  }

  WalkEnd file(int64_t folder_id, const std::string& path, std::string_view name, event::FolderFinished& folder) {
    if (name.size() >= 2 && name.substr(0, 2) == "._" && text::is_valid_utf8(name)) return WalkEnd::Finished;
    fs::path p(path);
    std::string ext = extension_of(p);
    if (ext.size() == 3 && ascii_lower(ext) == "xmp") {
      ++files;
      ++unsupported;
      sidecar(path, folder);
      return WalkEnd::Finished;
    }
    if (!is_supported_photo(p)) {
      ++files;
      ++unsupported;
      return WalkEnd::Finished;
    }
    return photo(folder_id, path, folder);
  }

  // Depth first, in listing order, links counted but never followed; the
  // folder's own path is opened as given (a link to a directory works).
  WalkEnd walk(const library::LibraryFolder& source, event::FolderFinished& folder) {
    using Type = env::DirEntry::Type;
    struct Frame {
      std::string dir;
      std::vector<env::DirEntry> entries;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    auto open_dir = [&](const std::string& dir) {
      Frame f{dir, {}, 0};
      // Entries read before a failure are still walked; the folder counts as
      // unreadable, so nothing under it is pruned.
      if (auto ec = env.read_directory(fs::path(dir), f.entries)) unreadable_entry(source.id, dir, ec, folder);
      stack.push_back(std::move(f));
    };
    open_dir(source.path);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next >= top.entries.size()) {
        stack.pop_back();
        continue;
      }
      env::DirEntry e = std::move(top.entries[top.next++]);
      if (cancelled()) return WalkEnd::Stopped;
      std::string path = top.dir;
      if (path.empty() || path.back() != '/') path.push_back('/');
      path += e.name;
      Type type = e.type;
      if (type == Type::Unknown) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
          unreadable_entry(source.id, path, {errno, std::system_category()}, folder);
          continue;
        }
        type = S_ISLNK(st.st_mode)   ? Type::Symlink
               : S_ISDIR(st.st_mode) ? Type::Directory
               : S_ISREG(st.st_mode) ? Type::Regular
                                     : Type::Other;
      }
      if (type == Type::Symlink) {
        ++links;
      } else if (type == Type::Directory) {
        open_dir(path);  // may invalidate `top`
      } else if (type == Type::Regular) {
        WalkEnd r = file(source.id, path, e.name, folder);
        if (r != WalkEnd::Finished) return r;
      }
    }
    return WalkEnd::Finished;
  }

  void run(const std::vector<library::LibraryFolder>& folders) {
    for (const auto& source : folders) {
      if (cancelled()) break;
      library::Availability word = library::probe_folder(fs::path(source.path), env);
      if (!emit(event::FolderStatus{source.id, word})) return;
      if (word != library::Availability::Available) {
        issue(source.id, source.path, "Source access", std::string(source_access_reason(word)));
        continue;
      }
      event::FolderFinished folder;
      folder.folder_id = source.id;
      WalkEnd r = walk(source, folder);
      if (r == WalkEnd::Ended) return;
      if (r == WalkEnd::Finished && !emit(std::move(folder))) return;
    }
    (void)emit(event::DiscoveryFinished{files, unsupported, links});
  }
};

}  // namespace

bool is_supported_photo(const fs::path& path) {
  std::string ext = extension_of(path);
  if (ext.empty() || !text::is_valid_utf8(ext)) return false;
  ext = ascii_lower(ext);
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "heic" || ext == "heif";
}

Result<PhotoMetadata> photo_metadata(const fs::path& path, const fs::path& thumbnails_dir, int64_t folder_id,
                                     env::Env& env) {
  env::FileStatus st;
  std::error_code ec = io::retry_transient_io([&] { return env.status(path, st); }, env);
  if (ec) return fail(text::with_detail("Could not read file metadata: {}", ec.message()));
  PhotoMetadata m;
  m.path = path;
  m.file_name = file_name_of(path);
  if (auto t = modified_time(st)) m.modified_at = timefmt::rfc3339(*t);
  m.preview_path = imaging::preview_path(thumbnails_dir, path);
  m.size_bytes = st.size > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(st.size);
  m.folder_id = folder_id;
  return m;
}

Result<PhotoMetadata> photo_metadata(const fs::path& path, const fs::path& thumbnails_dir, int64_t folder_id) {
  return photo_metadata(path, thumbnails_dir, folder_id, *env::default_env());
}

std::string sidecar_signature(uint64_t length, std::optional<timefmt::SysTime> modified) {
  // Nanoseconds as a SysTime holds them (64 bits reach the year 2262).
  uint64_t nanos = 0;
  if (modified && modified->time_since_epoch().count() > 0)
    nanos = static_cast<uint64_t>(modified->time_since_epoch().count());
  return fmt::format("{}:{:x}", length, nanos);
}

void discover_scan_work(util::Channel<PhotoTask>& tasks, util::Channel<ScanEvent>& events,
                        const std::atomic<bool>& cancel, const fs::path& thumbnails_dir,
                        const std::vector<library::LibraryFolder>& folders, catalog::Database& catalog,
                        env::Env& env) {
  Discovery d{tasks, events, cancel, thumbnails_dir, volumes::path_components(thumbnails_dir), catalog, env};
  d.thumbnails_prefix = thumbnails_dir.native();
  if (d.thumbnails_prefix.empty() || d.thumbnails_prefix.back() != '/') d.thumbnails_prefix.push_back('/');
  d.thumbnails_fd = ::open(thumbnails_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  d.run(folders);
  d.end_read();
}

}  // namespace kavro::scan
