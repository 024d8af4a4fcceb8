#include "scan/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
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

// The extension of a file name without its dot, as std::filesystem sees it
// (none for ".xmp", "name." or "..").
std::string_view extension_of(std::string_view file_name) {
  if (file_name == "..") return {};
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

bool supported_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 4 || !text::is_valid_utf8(ext)) return false;
  std::string lower = ascii_lower(ext);
  return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "heic" || lower == "heif";
}

std::optional<timefmt::SysTime> modified_time(const env::FileStatus& st) {
  if (!st.modified_ns) return std::nullopt;
  return timefmt::SysTime(std::chrono::nanoseconds(*st.modified_ns));
}

int64_t clamp_size(uint64_t size) { return size > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size); }

std::string file_name_of(const fs::path& path) {
  fs::path name = path.filename();
  return name.empty() ? std::string("untitled") : text::path_text(name);
}

PhotoMetadata metadata_from_status(const fs::path& path, const env::FileStatus& st, const fs::path& thumbnails_dir,
                                   int64_t folder_id) {
  PhotoMetadata m;
  m.path = path;
  m.file_name = file_name_of(path);
  if (auto t = modified_time(st)) m.modified_at = timefmt::rfc3339(*t);
  m.preview_path = imaging::preview_path(thumbnails_dir, path);
  m.size_bytes = clamp_size(st.size);
  m.folder_id = folder_id;
  return m;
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

  // Steps the catalog's lookup onto the photo's row; `found` tells whether
  // there is one. The row is read where it lies, until the statement goes.
  // An error is the Fatal message.
  Result<catalog::Stmt> cached_row(int64_t folder_id, std::string_view path_text, bool& found) {
    auto failed = [](const std::string& detail) {
      return fail(text::with_detail("Could not read cached photo: {}", detail));
    };
    if (++lookups_in_read > kLookupsPerRead) end_read();
    if (!catalog.in_transaction()) {
      if (auto begun = catalog.exec("BEGIN"); !begun.ok()) return failed(begun.error());
      lookups_in_read = 1;
    }
    auto st = catalog.prepare(
        "SELECT size_bytes,modified_at,status,thumbnail_path,thumbnail_version,id FROM photos "
        "WHERE folder_id=?1 AND path=?2");
    if (!st.ok()) return failed(st.error());
    st->bind(1, folder_id).bind(2, path_text);
    auto row = st->step();
    if (!row.ok()) return failed(row.error());
    found = *row;
    return st;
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

  bool in_thumbnails_folder(std::string_view preview) const {
    return name_in_thumbnails(preview) ||
           volumes::path_components(fs::path(preview).parent_path()) == thumbnails_components;
  }

  // The preview files the scan listed when it began; without that listing
  // each preview is looked up on its own.
  const PreviewFiles* previews = nullptr;

  bool regular_file_at(std::string_view p) const {
    struct stat st;
    auto name = name_in_thumbnails(p);
    if (name && previews) return previews->contains(*name);
    if (name && thumbnails_fd >= 0) return ::fstatat(thumbnails_fd, std::string(*name).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    return ::stat(std::string(p).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // The photo's status, read through the folder held open while it is walked.
  std::error_code photo_status(const env::Directory& dir, const std::string& name, const std::string& path,
                               env::FileStatus& st) {
    return io::retry_transient_io([&] { return env.status_at(dir, name, path, st); }, env);
  }

  WalkEnd photo(int64_t folder_id, const env::Directory& dir, const std::string& name, const std::string& path,
                event::FolderFinished& folder) {
    std::string path_text = text::lossy_utf8(path);

    bool found = false;
    auto row = cached_row(folder_id, path_text, found);
    if (!row.ok()) {
      (void)emit(event::Fatal{row.error()});
      return WalkEnd::Ended;
    }
    // A photo stays on the preview file the catalog already names; its entry
    // in the preview listing is loaded while the file's status is read.
    bool keeps_preview = false;
    std::string_view named_preview;
    if (found && !row->is_null(3)) {
      named_preview = row->text_view(3);
      keeps_preview = in_thumbnails_folder(named_preview);
      if (auto n = name_in_thumbnails(named_preview); n && previews) previews->prefetch(*n);
    }

    env::FileStatus st;
    std::error_code status_error = photo_status(dir, name, path, st);
    std::optional<std::string> modified_at;
    if (!status_error)
      if (auto t = modified_time(st)) modified_at = timefmt::rfc3339(*t);

    // The catalog's record against the file: size, modification time, a
    // complete photo on the current preview version.
    bool same = false;
    if (found) {
      const catalog::Stmt& r = *row;
      same = !status_error && r.text_view(2) == "complete" && !r.is_null(0) && r.int64(0) == clamp_size(st.size) &&
             (modified_at ? !r.is_null(1) && r.text_view(1) == *modified_at : r.is_null(1)) && !r.is_null(4) &&
             r.text_view(4) == imaging::kPreviewVersion;
    }

    if (found) folder.seen_ids.push_back(row->int64(5));
    else folder.seen.insert(path_text);

    if (same && keeps_preview && regular_file_at(named_preview)) {
      // Nothing for a worker to do: the answer goes straight to the receiver,
      // counted in bunches, which spares a rescan the hand-overs between
      // threads per photo.
      if (cancelled()) return WalkEnd::Stopped;
      ++files;
      if (++unchanged >= kUnchangedBunch && !flush_unchanged()) return WalkEnd::Ended;
      return WalkEnd::Finished;
    }

    PhotoTask task;
    task.path = path_text;
    fs::path photo_path(path);
    task.file_name = file_name_of(photo_path);
    task.folder_id = folder_id;
    if (status_error) {
      task.error = text::with_detail("Could not read file metadata: {}", status_error.message());
    } else {
      PhotoMetadata m = metadata_from_status(photo_path, st, thumbnails_dir, folder_id);
      if (keeps_preview) m.preview_path = std::string(named_preview);
      // (A preview the catalog names was checked above.)
      task.unchanged = same && !keeps_preview && regular_file_at(m.preview_path.native());
      task.metadata = std::move(m);
    }
    *row = catalog::Stmt();  // the row is not needed further
    if (cancelled()) return WalkEnd::Stopped;
    if (task.unchanged) {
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

  WalkEnd file(int64_t folder_id, const env::Directory& dir, const std::string& path, const std::string& name,
               event::FolderFinished& folder) {
    if (name.size() >= 2 && name.substr(0, 2) == "._" && text::is_valid_utf8(name)) return WalkEnd::Finished;
    std::string_view ext = extension_of(name);
    if (ext.size() == 3 && ascii_lower(ext) == "xmp") {
      ++files;
      ++unsupported;
      sidecar(path, folder);
      return WalkEnd::Finished;
    }
    if (!supported_extension(ext)) {
      ++files;
      ++unsupported;
      return WalkEnd::Finished;
    }
    return photo(folder_id, dir, name, path, folder);
  }

  // Depth first, in listing order, links counted but never followed; the
  // folder's own path is opened as given (a link to a directory works).
  WalkEnd walk(const library::LibraryFolder& source, event::FolderFinished& folder) {
    using Type = env::DirEntry::Type;
    struct Frame {
      std::string dir;
      std::vector<env::DirEntry> entries;
      size_t next = 0;
      env::Directory handle;
    };
    std::vector<Frame> stack;
    auto open_dir = [&](const std::string& dir) {
      Frame f{dir, {}, 0, {}};
      // Entries read before a failure are still walked; the folder counts as
      // unreadable, so nothing under it is pruned.
      if (auto ec = env.read_directory(fs::path(dir), f.entries)) unreadable_entry(source.id, dir, ec, folder);
      if (!f.entries.empty()) f.handle = env.open_directory(fs::path(dir));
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
        WalkEnd r = file(source.id, top.handle, path, e.name, folder);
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
      // Found in walking order, which is mostly the order the photos were
      // first catalogued in, so this sort has little to do.
      std::sort(folder.seen_ids.begin(), folder.seen_ids.end());
      if (r == WalkEnd::Finished && !emit(std::move(folder))) return;
    }
    (void)emit(event::DiscoveryFinished{files, unsupported, links});
  }
};

}  // namespace

namespace {

Error fail_with(std::string_view templ, const std::string& detail) { return fail(text::with_detail(templ, detail)); }

// "<16 lowercase hex digits>.jpg" as its number.
std::optional<uint64_t> preview_key(std::string_view name) {
  if (name.size() != 20 || name.substr(16) != ".jpg") return std::nullopt;
  uint64_t key = 0;
  for (char c : name.substr(0, 16)) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    key = key << 4 | static_cast<uint64_t>(digit);
  }
  return key;
}

}  // namespace

void PreviewFiles::insert(uint64_t key) {
  if (key == 0) {
    has_zero_ = true;
    return;
  }
  // Kept at most half full; the keys are hashes already, so their low bits
  // pick the slot.
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(1024, 2 * old.size()), 0);
    count_ = 0;
    for (uint64_t k : old)
      if (k != 0) insert(k);
  }
  size_t mask = slots_.size() - 1;
  for (size_t i = key & mask;; i = (i + 1) & mask) {
    if (slots_[i] == key) return;
    if (slots_[i] == 0) {
      slots_[i] = key;
      ++count_;
      return;
    }
  }
}

void PreviewFiles::add(std::string_view name) {
  if (auto key = preview_key(name)) insert(*key);
  else others_.emplace(name);
}

void PreviewFiles::prefetch(std::string_view name) const {
  auto key = preview_key(name);
  if (key && !slots_.empty()) __builtin_prefetch(&slots_[*key & (slots_.size() - 1)]);
}

bool PreviewFiles::contains(std::string_view name) const {
  auto key = preview_key(name);
  if (!key) return others_.count(name) > 0;
  if (*key == 0) return has_zero_;
  if (slots_.empty()) return false;
  size_t mask = slots_.size() - 1;
  for (size_t i = *key & mask;; i = (i + 1) & mask) {
    if (slots_[i] == *key) return true;
    if (slots_[i] == 0) return false;
  }
}

Result<PreviewFiles> prepare_thumbnails(const fs::path& thumbnails_dir) {
  DIR* dir = ::opendir(thumbnails_dir.c_str());
  if (!dir) return fail_with("Could not inspect thumbnail cache: {}", std::error_code(errno, std::system_category()).message());
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  PreviewFiles previews;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0)
        return fail_with("Could not inspect thumbnail cache: {}", std::error_code(errno, std::system_category()).message());
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // "<stem>.tmp.jpg", the stem in UTF-8 (a name of just ".jpg" has no extension).
    if (name.size() > 4 && text::ends_with(name, ".jpg")) {
      std::string_view stem = name.substr(0, name.size() - 4);
      if (text::ends_with(stem, ".tmp") && text::is_valid_utf8(stem)) {
        std::error_code ec;
        if (!fs::remove(thumbnails_dir / e->d_name, ec) && ec)
          return fail_with("Could not clean thumbnail staging file: {}", ec.message());
        continue;
      }
    }
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) previews.add(name);
  }
  return previews;
}

bool is_supported_photo(const fs::path& path) { return supported_extension(extension_of(path.filename().native())); }

Result<PhotoMetadata> photo_metadata(const fs::path& path, const fs::path& thumbnails_dir, int64_t folder_id,
                                     env::Env& env) {
  env::FileStatus st;
  std::error_code ec = io::retry_transient_io([&] { return env.status(path, st); }, env);
  if (ec) return fail(text::with_detail("Could not read file metadata: {}", ec.message()));
  return metadata_from_status(path, st, thumbnails_dir, folder_id);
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
                        env::Env& env, const PreviewFiles* previews) {
  Discovery d{tasks, events, cancel, thumbnails_dir, volumes::path_components(thumbnails_dir), catalog, env};
  d.previews = previews;
  d.thumbnails_prefix = thumbnails_dir.native();
  if (d.thumbnails_prefix.empty() || d.thumbnails_prefix.back() != '/') d.thumbnails_prefix.push_back('/');
  d.thumbnails_fd = ::open(thumbnails_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  d.run(folders);
  d.end_read();
}

}  // namespace kavro::scan
