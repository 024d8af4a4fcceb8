#include "scan/discovery.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "imaging/derivatives.h"
#include "imaging/extensions.h"
#include "library/availability.h"
#include "util/io_retry.h"
#include "util/large_blocks.h"
#include "util/text.h"
#include "util/volumes.h"

namespace kavro::scan {

namespace fs = std::filesystem;

namespace {

// The extension of a file name without its dot, as std::filesystem sees it
// (none for ".xmp", "name." or "..").
std::string_view extension_of(std::string_view file_name) {
  if (file_name == "..") return {};
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

bool supported_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 4 || !util::text::is_valid_utf8(ext)) return false;
  return imaging::is_photo_extension(util::text::ascii_lower(ext));
}

std::optional<util::timefmt::SysTime> modified_time(const util::env::FileStatus& st) {
  if (!st.modified_ns) return std::nullopt;
  return util::timefmt::SysTime(std::chrono::nanoseconds(*st.modified_ns));
}

int64_t clamp_size(uint64_t size) { return size > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size); }

// The name as the interface shows it.
std::string file_name_of(const fs::path& path) {
  fs::path name = path.filename();
  return name.empty() ? std::string("untitled") : util::text::lossy_utf8(name.native());
}

PhotoMetadata metadata_from_status(const fs::path& path, const util::env::FileStatus& st, const fs::path& thumbnails_dir,
                                   int64_t folder_id) {
  PhotoMetadata m;
  m.path = path;
  m.file_name = file_name_of(path);
  if (auto t = modified_time(st)) m.modified_at = util::timefmt::rfc3339(*t);
  m.preview_path = imaging::preview_path(thumbnails_dir, path);
  m.size_bytes = clamp_size(st.size);
  m.folder_id = folder_id;
  return m;
}

// The columns discovery reads of a catalogued photo, in the order
// FolderRows::add takes them.
constexpr std::string_view kRowColumns = "path,size_bytes,modified_at,status,thumbnail_path,thumbnail_version,id";

// A piece of FolderRows::text; absent for a NULL column.
struct TextSpan {
  uint32_t offset = 0;
  uint32_t length = UINT32_MAX;
  bool present() const { return length != UINT32_MAX; }
};

// What discovery compares of one catalogued photo.
struct CachedPhoto {
  int64_t id = 0;
  int64_t size = 0;
  bool has_size = false;
  bool complete = false;         // status 'complete'
  bool current_version = false;  // its preview is of the current version
  TextSpan path, modified_at, thumbnail;
  // Of the path text: the rows read in id order are searched by it, so a
  // row that is not the one sought costs one comparison of numbers.
  size_t path_hash = 0;
  bool found = false;  // the walk has met it (rows read in id order)
  // The preview is a file directly in the thumbnails folder whose name is a
  // preview name, of this number (rows read in id order).
  bool keyed = false;
  uint64_t preview_key = 0;
};

// The catalogued photos of one folder, ascending by path, their texts kept
// in one buffer that the next folder at the same depth reuses.
struct FolderRows {
  std::string prefix;  // the folder's path text with its final "/"
  bool loaded = false;
  std::string text;
  std::vector<CachedPhoto> rows;

  void clear() {
    loaded = false;
    text.clear();
    rows.clear();
  }

  TextSpan keep(const catalog::Stmt& st, int col) {
    if (st.is_null(col)) return {};
    std::string_view v = st.text_view(col);
    TextSpan span{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(v.size())};
    text.append(v);
    return span;
  }

  // A row of kRowColumns.
  void add(const catalog::Stmt& st) {
    CachedPhoto p;
    p.path = keep(st, 0);
    p.path_hash = std::hash<std::string_view>()(text_of(p.path));
    p.has_size = !st.is_null(1);
    if (p.has_size) p.size = st.int64(1);
    p.modified_at = keep(st, 2);
    p.complete = st.text_view(3) == "complete";
    p.thumbnail = keep(st, 4);
    p.current_version = !st.is_null(5) && st.text_view(5) == imaging::kPreviewVersion;
    p.id = st.int64(6);
    rows.push_back(p);
  }

  std::string_view text_of(TextSpan span) const {
    return span.present() ? std::string_view(text).substr(span.offset, span.length) : std::string_view();
  }

  TextSpan keep(const FolderRows& from, TextSpan span) {
    if (!span.present()) return {};
    TextSpan kept{static_cast<uint32_t>(text.size()), span.length};
    text.append(from.text_of(span));
    return kept;
  }

  // A row of `from`, its texts kept here.
  void copy(const FolderRows& from, const CachedPhoto& p) {
    CachedPhoto c = p;
    c.path = keep(from, p.path);
    c.modified_at = keep(from, p.modified_at);
    c.thumbnail = keep(from, p.thumbnail);
    rows.push_back(c);
  }

  const CachedPhoto* find(std::string_view path_text) const {
    auto it = std::lower_bound(rows.begin(), rows.end(), path_text,
                               [&](const CachedPhoto& p, std::string_view v) { return text_of(p.path) < v; });
    return it != rows.end() && text_of(it->path) == path_text ? &*it : nullptr;
  }
};

// How a folder's walk ended.
enum class WalkEnd {
  Finished,  // every entry was visited
  Stopped,   // a stop was asked or no worker is left: no FolderFinished for it
  Ended,     // discovery is over (the receiver is gone, or the catalog failed)
  Vanished,  // the source itself went away: no FolderFinished, the next source follows
};

struct Discovery {
  util::Channel<PhotoTask>& tasks;
  util::Channel<ScanEvent>& events;
  const std::atomic<bool>& cancel;
  const fs::path& thumbnails_dir;
  std::vector<std::string> thumbnails_components;
  catalog::Database& catalog;
  util::env::Env& env;

  uint64_t files = 0, unsupported = 0, links = 0;

  // Unchanged photos found since the last event, sent as one bunch before the
  // next event, when the bunch is full, or when the last bunch left a while
  // ago (the clock is read every kUnchangedLook photos): each bunch wakes the
  // receiver, a hand-over between threads that costs as much as several
  // unchanged photos, and the count of photos done still moves on steadily
  // when a slow drive answers few of them a second.
  static constexpr uint64_t kUnchangedBunch = 1024;
  static constexpr uint64_t kUnchangedLook = 64;
  static constexpr std::chrono::milliseconds kUnchangedWait{50};
  uint64_t unchanged = 0;
  util::env::Env::Clock::time_point unchanged_sent = env.now();

  bool flush_unchanged() {
    if (unchanged == 0) return true;
    uint64_t n = std::exchange(unchanged, 0);
    unchanged_sent = env.now();
    return send_event(event::UnchangedPhotos{n});
  }

  // Counts one more unchanged photo; false when the receiver is gone.
  bool count_unchanged() {
    if (listing_pending()) {
      held_back.emplace_back(Counted{});
      return held_back.size() < kHeldMost || settle_listing(true) != WalkEnd::Ended;
    }
    ++unchanged;
    if (unchanged >= kUnchangedBunch || (unchanged % kUnchangedLook == 0 && env.now() - unchanged_sent >= kUnchangedWait))
      return flush_unchanged();
    return true;
  }

  // Every event leaves through here, so the counts stay in order with it.
  bool emit(ScanEvent ev) {
    if (!flush_unchanged()) return false;
    return send_event(std::move(ev));
  }

  // ---- While the thumbnails folder is still being listed ----
  //
  // The walk begins at once, but nothing leaves until the listing is ready:
  // events and tasks are held back in their order, so that the receiver
  // sees them as it would have (and sees only the listing's failure if it
  // fails), and no worker writes a staging file into the folder while stale
  // ones are being removed from it. An unchanged photo whose preview is a
  // preview name is held with that name's number, and is looked up once the
  // listing is there; the other unchanged photos are held as counted, so
  // that their bunches leave between the same events.
  PreviewListing* listing = nullptr;
  struct Counted {};
  struct Unsure {
    uint64_t key = 0;
    std::string path_text, path, named_preview;
    util::env::FileStatus st;
    int64_t folder_id = 0;
  };
  std::vector<std::variant<ScanEvent, PhotoTask, Unsure, Counted>> held_back;
  // Held back at most (the walk gets through about 10,000 photos while the
  // previews of 100,000 are listed); then the walk waits for the listing.
  static constexpr size_t kHeldMost = size_t(1) << 14;

  bool listing_pending() const { return listing && !previews; }

  // When the listing is ready (or waited for, with `wait`), sends what was
  // held back. Ended when discovery is over (the listing failed: the scan
  // fails with its message), Stopped when no worker is left.
  WalkEnd settle_listing(bool wait) {
    if (!listing_pending() || (!wait && !listing->ready())) return WalkEnd::Finished;
    const Result<PreviewFiles>& listed = listing->wait();
    if (!listed.ok()) {
      held_back.clear();
      listing = nullptr;
      (void)events.send(event::Fatal{listed.error()});
      return WalkEnd::Ended;
    }
    previews = &*listed;
    auto items = std::move(held_back);
    held_back.clear();
    for (auto& item : items) {
      if (auto* ev = std::get_if<ScanEvent>(&item)) {
        if (!emit(std::move(*ev))) return WalkEnd::Ended;
      } else if (auto* task = std::get_if<PhotoTask>(&item)) {
        if (!tasks.send(std::move(*task))) return WalkEnd::Stopped;
      } else if (std::holds_alternative<Counted>(item)) {
        if (!count_unchanged()) return WalkEnd::Ended;
      } else {
        auto& u = std::get<Unsure>(item);
        if (cancelled()) return WalkEnd::Stopped;
        if (previews->contains_key(u.key)) {
          if (!count_unchanged()) return WalkEnd::Ended;
          continue;
        }
        // Its preview is gone: made again at the path the catalog names.
        PhotoTask t = make_task(u.path_text, u.path, u.folder_id, {}, u.st, true, true, u.named_preview);
        if (!emit(event::PhotoFound{})) return WalkEnd::Ended;
        if (!tasks.send(std::move(t))) return WalkEnd::Stopped;
      }
    }
    return WalkEnd::Finished;
  }

  bool send_event(ScanEvent ev) {
    if (!listing_pending()) return events.send(std::move(ev));
    held_back.emplace_back(std::move(ev));
    return held_back.size() < kHeldMost || settle_listing(true) != WalkEnd::Ended;
  }

  bool send_task(PhotoTask task) {
    if (!listing_pending()) return tasks.send(std::move(task));
    held_back.emplace_back(std::move(task));
    return held_back.size() < kHeldMost || settle_listing(true) == WalkEnd::Finished;
  }

  bool cancelled() const { return cancel.load(std::memory_order_acquire); }

  // The source being walked, as a path, and the folder that stood there when
  // its walk began (nothing when its status could not be read then).
  fs::path root;
  std::optional<library::FolderIdentity> root_identity;

  // Whether the source is gone: it no longer answers as available, or
  // another folder stands at its path (a mount point left empty when its
  // drive went away, a folder made anew).
  library::Availability source_word() const {
    return root_identity ? library::probe_same_folder(root, *root_identity, env) : library::probe_folder(root, env);
  }

  // Something under the source could not be read: whether the source itself
  // went away (its drive unplugged, its share unmounted, the folder renamed).
  // Then what it holds is kept as it was and the source is reported as
  // unavailable, as one found so at the start would be, rather than each of
  // its photos and folders as unreadable.
  bool source_vanished(int64_t folder_id) {
    library::Availability word = source_word();
    if (word == library::Availability::Available) return false;
    (void)emit(event::SourceVanished{folder_id, word});
    return true;
  }

  // `path` as catalog text.
  void issue(int64_t folder_id, std::string path, std::string stage, std::string reason) {
    // A closed channel is noticed by the next send that matters.
    (void)emit(event::Issue{folder_id, std::move(path), std::move(stage), std::move(reason)});
  }

  void unreadable_entry(int64_t folder_id, const std::string& path, const std::error_code& ec,
                        event::FolderFinished& folder) {
    (void)emit(event::Issue{folder_id, util::text::path_bytes_text(path), "Discovery",
                            fmt::format("Could not read {}: {}", util::text::lossy_utf8(path), ec.message()),
                            entry_gone(ec)});
    folder.unreadable.emplace_back(path);
  }

  // The catalog's rows for the photos of one folder.
  FolderRows single;  // one photo's row, when its path is not below its folder's text

  // Reads the rows `st` gives (the columns of kRowColumns) into `rows`. An
  // error is the Fatal message.
  static Result<bool> read_rows(catalog::Stmt& st, FolderRows& rows) {
    for (;;) {
      auto row = st.step();
      if (!row.ok()) return fail(util::text::with_detail("Could not read cached photo: {}", row.error()));
      if (!*row) break;
      rows.add(st);
    }
    rows.loaded = true;
    return true;
  }

  // The rows of the photos directly in the folder whose path text, with its
  // final "/", is `rows.prefix`: one statement per folder instead of one per
  // photo. Paths sort byte by byte, so the folder's photos lie between the
  // prefix and the prefix with its "/" raised by one; those of its
  // sub-folders, which lie there too, are passed over by the index alone.
  Status load_folder(int64_t folder_id, FolderRows& rows) {
    auto st = catalog.prepare(std::string("SELECT ") + std::string(kRowColumns) +
                              " FROM photos WHERE path>=?2 AND path<?3 AND +folder_id=?1"
                              " AND instr(substr(path,length(?2)+1),'/')=0 ORDER BY path");
    if (!st.ok()) return fail(util::text::with_detail("Could not read cached photo: {}", st.error()));
    std::string end = rows.prefix;
    end.back() = '/' + 1;
    st->bind(1, folder_id).bind(2, rows.prefix).bind(3, end);
    KAVRO_TRY(read_rows(*st, rows));
    return {};
  }

  // The catalog's row for one photo, looked up by its path alone.
  Result<const CachedPhoto*> load_single(int64_t folder_id, std::string_view path_text) {
    single.clear();
    auto st = catalog.prepare(std::string("SELECT ") + std::string(kRowColumns) +
                              " FROM photos WHERE folder_id=?1 AND path=?2");
    if (!st.ok()) return fail(util::text::with_detail("Could not read cached photo: {}", st.error()));
    st->bind(1, folder_id).bind(2, path_text);
    KAVRO_TRY(read_rows(*st, single));
    return single.find(path_text);
  }

  // The source's catalogued photos in the order of their ids, read a bunch
  // at a time. The ids follow the order the photos were first found in,
  // which is the order an unchanged tree is walked in again: a photo's row is
  // most often the one after the row found last, and then neither its
  // folder's rows nor its own are looked up. A photo that is not among the
  // rows read so far nor in the next few (a new photo, or one whose row lies
  // far from where the walk is) has its folder's rows read after all. Only a
  // window of the rows is kept: those found are let go, and the oldest of
  // the others when too many are left over.
  static constexpr size_t kBunch = 256;    // rows read by one statement
  static constexpr size_t kAhead = 512;    // rows read ahead of the one found last, at most
  static constexpr size_t kWindow = 2048;  // rows kept, at most
  FolderRows window, spare;                // oldest first; `spare` is memory for the next window
  size_t window_next = 0;                  // the row after the one found last
  int64_t window_last_id = 0;              // of the last row read
  bool window_done = false;                // every row of the source has been read
  bool window_dropped = false;             // some row read has been let go

  void start_window() {
    window.clear();
    window_next = 0;
    window_last_id = 0;
    window_done = window_dropped = false;
  }

  // Lets go of the rows found and, when more than a window's room for one
  // more bunch is left, of the oldest others.
  void compact_window() {
    size_t left = 0;
    for (const auto& p : window.rows) left += p.found ? 0 : 1;
    size_t drop = left > kWindow - kBunch ? left - (kWindow - kBunch) : 0;
    if (drop > 0 || left < window.rows.size()) window_dropped = true;
    spare.clear();
    size_t next = 0;
    for (size_t i = 0; i < window.rows.size(); ++i) {
      const CachedPhoto& p = window.rows[i];
      if (p.found) continue;
      if (drop > 0) {
        --drop;
        continue;
      }
      spare.copy(window, p);
      if (i < window_next) next = spare.rows.size();
    }
    std::swap(window, spare);
    window_next = next;
  }

  // Reads the next bunch of rows into the window; the index of the first.
  Result<size_t> read_bunch(int64_t folder_id) {
    if (window.rows.size() + kBunch > kWindow) compact_window();
    const size_t first = window.rows.size();
    auto st = catalog.prepare(std::string("SELECT ") + std::string(kRowColumns) +
                              " FROM photos WHERE folder_id=?1 AND id>?2 ORDER BY id LIMIT ?3");
    if (!st.ok()) return fail(util::text::with_detail("Could not read cached photo: {}", st.error()));
    st->bind(1, folder_id).bind(2, window_last_id).bind(3, static_cast<int64_t>(kBunch));
    KAVRO_TRY(read_rows(*st, window));
    // Each preview's number, and the memory that looks it up loading while
    // the photos before it are walked.
    for (size_t i = first; i < window.rows.size(); ++i) {
      CachedPhoto& p = window.rows[i];
      if (!p.thumbnail.present()) continue;
      auto name = name_in_thumbnails(window.text_of(p.thumbnail));
      auto key = name ? PreviewFiles::key_of(*name) : std::nullopt;
      if (!key) continue;
      p.keyed = true;
      p.preview_key = *key;
      if (previews) previews->prefetch_key(*key);
    }
    if (window.rows.size() > first) window_last_id = window.rows.back().id;
    if (window.rows.size() - first < kBunch) window_done = true;
    return first;
  }

  // The photo's row among those read in id order, reading more while they
  // reach less than kAhead rows past the one found last; null when it is not
  // among them.
  Result<const CachedPhoto*> streamed_row(int64_t folder_id, std::string_view path_text) {
    auto& r = window.rows;
    auto take = [&](size_t i) {
      r[i].found = true;
      window_next = i + 1;
      return &r[i];
    };
    const size_t hash = std::hash<std::string_view>()(path_text);
    auto is = [&](size_t i) { return r[i].path_hash == hash && window.text_of(r[i].path) == path_text; };
    for (size_t i = window_next; i < r.size(); ++i)
      if (is(i)) return take(i);
    for (size_t i = 0; i < window_next && i < r.size(); ++i)
      if (is(i)) return take(i);
    while (!window_done && r.size() - window_next < kAhead) {
      KAVRO_ASSIGN_OR_RETURN(size_t first, read_bunch(folder_id));
      for (size_t i = first; i < r.size(); ++i)
        if (is(i)) return take(i);
    }
    return nullptr;
  }

  // The rows the last cached_row answer lies in.
  const FolderRows* held = nullptr;

  // The photo's row, or null when the catalog holds none: from the rows read
  // in id order, else from its folder's rows, read with the first photo of
  // the folder not found so.
  Result<const CachedPhoto*> cached_row(int64_t folder_id, std::string_view path_text, FolderRows& rows) {
    KAVRO_ASSIGN_OR_RETURN(const CachedPhoto* streamed, streamed_row(folder_id, path_text));
    held = &window;
    if (streamed) return streamed;
    // Every row of the source has been read and is still kept.
    if (window_done && !window_dropped) return nullptr;
    if (!util::text::starts_with(path_text, rows.prefix)) {
      held = &single;
      return load_single(folder_id, path_text);
    }
    held = &rows;
    if (!rows.loaded) KAVRO_TRY(load_folder(folder_id, rows));
    return rows.find(path_text);
  }

  // The thumbnails folder as text ending in "/", and held open, so that the
  // many preview checks neither split paths nor walk the folder's path again.
  std::string thumbnails_prefix;
  util::env::Directory thumbnails_handle;

  // The file name when `preview` names a file directly in the thumbnails folder.
  std::optional<std::string_view> name_in_thumbnails(std::string_view preview) const {
    if (preview.size() > thumbnails_prefix.size() && preview.substr(0, thumbnails_prefix.size()) == thumbnails_prefix &&
        preview.find('/', thumbnails_prefix.size()) == std::string_view::npos)
      return preview.substr(thumbnails_prefix.size());
    return std::nullopt;
  }

  bool in_thumbnails_folder(std::string_view preview) const {
    return name_in_thumbnails(preview) ||
           util::volumes::path_components(util::text::path_from_text(preview).parent_path()) == thumbnails_components;
  }

  // The preview files the scan listed when it began; without that listing
  // each preview is looked up on its own.
  const PreviewFiles* previews = nullptr;

  bool regular_file_at(std::string_view p) const {
    auto name = name_in_thumbnails(p);
    if (name && previews) return previews->contains(*name);
    util::env::FileStatus st;
    if (name && thumbnails_handle.fd() >= 0)
      return !env.status_at(thumbnails_handle, std::string(*name), std::string(p), st) && st.regular;
    return !env.status(util::text::path_from_text(p), st) && st.regular;
  }

  // The photo's status, read through the folder held open while it is walked.
  std::error_code photo_status(const util::env::Directory& dir, const std::string& name, const std::string& path,
                               util::env::FileStatus& st) {
    return util::io::retry_transient_io([&] { return env.status_at(dir, name, path, st); }, env);
  }

  WalkEnd photo(int64_t folder_id, const util::env::Directory& dir, const std::string& name, const std::string& path,
                FolderRows& rows, event::FolderFinished& folder) {
    // (Texts of the one photo at a time, in memory kept from photo to photo.
    // The folder's part of the path text is its rows' prefix: a name's bytes
    // turn into text on their own, as no character runs across a "/".)
    if (WalkEnd settled = settle_listing(false); settled != WalkEnd::Finished) return settled;
    std::string& path_text = path_text_buffer;
    util::text::path_bytes_text_to(name, name_text_buffer);
    path_text.assign(rows.prefix);
    path_text += name_text_buffer;

    auto found_row = cached_row(folder_id, path_text, rows);
    if (!found_row.ok()) {
      (void)emit(event::Fatal{found_row.error()});
      return WalkEnd::Ended;
    }
    const CachedPhoto* row = *found_row;
    const FolderRows& held = *this->held;
    // A photo stays on the preview file the catalog already names; its entry
    // in the preview listing is loaded while the file's status is read.
    bool keeps_preview = false;
    std::string_view named_preview;
    if (row && row->thumbnail.present()) {
      named_preview = held.text_of(row->thumbnail);
      keeps_preview = in_thumbnails_folder(named_preview);
      if (row->keyed && previews) previews->prefetch_key(row->preview_key);
      else if (auto n = name_in_thumbnails(named_preview); n && previews) previews->prefetch(*n);
    }

    util::env::FileStatus st;
    std::error_code status_error = photo_status(dir, name, path, st);
    if (status_error && source_vanished(folder_id)) return WalkEnd::Vanished;
    std::string& modified_at = modified_buffer;
    bool has_modified = false;
    if (!status_error)
      if (auto t = modified_time(st)) {
        util::timefmt::rfc3339_to(*t, modified_at);
        has_modified = true;
      }

    // The catalog's record against the file: size, modification time, a
    // complete photo on the current preview version.
    bool same = false;
    if (row) {
      same = !status_error && row->complete && row->has_size && row->size == clamp_size(st.size) &&
             (has_modified ? row->modified_at.present() && held.text_of(row->modified_at) == modified_at
                           : !row->modified_at.present()) &&
             row->current_version;
    }

    if (row) seen_ids.push_back(row->id);
    else folder.seen.insert(path_text);

    if (same && keeps_preview && row->keyed && listing_pending()) {
      if (cancelled()) return WalkEnd::Stopped;
      ++files;
      held_back.emplace_back(Unsure{row->preview_key, path_text, path, std::string(named_preview), st, folder_id});
      return held_back.size() < kHeldMost ? WalkEnd::Finished : settle_listing(true);
    }
    if (same && keeps_preview &&
        (row->keyed && previews ? previews->contains_key(row->preview_key) : regular_file_at(named_preview))) {
      // Nothing for a worker to do: the answer goes straight to the receiver,
      // counted in bunches, which spares a rescan the hand-overs between
      // threads per photo.
      if (cancelled()) return WalkEnd::Stopped;
      ++files;
      if (!count_unchanged()) return WalkEnd::Ended;
      return WalkEnd::Finished;
    }

    PhotoTask task = make_task(path_text, path, folder_id, status_error, st, same, keeps_preview, named_preview);
    if (cancelled()) return WalkEnd::Stopped;
    if (task.unchanged) {
      ++files;
      if (!count_unchanged()) return WalkEnd::Ended;
      return WalkEnd::Finished;
    }
    if (!emit(event::PhotoFound{})) return WalkEnd::Ended;
    if (!send_task(std::move(task))) return WalkEnd::Stopped;
    ++files;
    return WalkEnd::Finished;
  }

  // The worker's task for a photo of the source being walked.
  PhotoTask make_task(const std::string& path_text, const std::string& path, int64_t folder_id,
                      const std::error_code& status_error, const util::env::FileStatus& st, bool same, bool keeps_preview,
                      std::string_view named_preview) const {
    PhotoTask task;
    task.path = path_text;
    fs::path photo_path(path);
    task.file_name = file_name_of(photo_path);
    task.folder_id = folder_id;
    task.source = root;
    task.source_identity = root_identity;
    if (status_error) {
      task.error = util::text::with_detail("Could not read file metadata: {}", status_error.message());
      task.file_gone = entry_gone(status_error);
    } else {
      PhotoMetadata m = metadata_from_status(photo_path, st, thumbnails_dir, folder_id);
      if (keeps_preview) m.preview_path = util::text::path_from_text(named_preview);
      // (A preview the catalog names was checked above.)
      task.unchanged = same && !keeps_preview && regular_file_at(util::text::path_text(m.preview_path));
      task.metadata = std::move(m);
    }
    return task;
  }

  void sidecar(const std::string& path, event::FolderFinished& folder) {
    util::env::FileStatus st;
    if (env.status(fs::path(path), st)) return;
    folder.sidecars[util::text::path_text(fs::path(path).replace_extension())] = {util::text::path_bytes_text(path),
                                                                            sidecar_signature(st.size, modified_time(st))};
  }

  WalkEnd file(int64_t folder_id, const util::env::Directory& dir, const std::string& path, const std::string& name,
               FolderRows& rows, event::FolderFinished& folder) {
    if (name.size() >= 2 && name.substr(0, 2) == "._" && util::text::is_valid_utf8(name)) return WalkEnd::Finished;
    std::string_view ext = extension_of(name);
    if (ext.size() == 3 && util::text::ascii_lower(ext) == "xmp") {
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
    return photo(folder_id, dir, name, path, rows, folder);
  }

  // Depth first, in listing order, links counted but never followed; the
  // folder's own path is opened as given (a link to a directory works).
  WalkEnd walk(const library::LibraryFolder& source, event::FolderFinished& folder) {
    using Type = util::env::DirEntry::Type;
    struct Frame {
      std::string dir;
      std::vector<util::env::DirEntry> entries;
      size_t next = 0;
      util::env::Directory handle;
      FolderRows* rows = nullptr;
    };
    std::vector<Frame> stack;
    start_window();
    seen_ids.clear();
    // False when the source went away.
    auto open_dir = [&](const std::string& dir) {
      Frame f{dir, {}, 0, {}, nullptr};
      // The rows of each depth reuse the memory of the folder walked before
      // at that depth.
      if (rows_by_depth.size() <= stack.size()) rows_by_depth.push_back(std::make_unique<FolderRows>());
      f.rows = rows_by_depth[stack.size()].get();
      f.rows->clear();
      f.rows->prefix.clear();
      std::string folder_path = dir;
      if (folder_path.empty() || folder_path.back() != '/') folder_path.push_back('/');
      f.rows->prefix = util::text::path_bytes_text(folder_path);
      // Entries read before a failure are still walked; the folder counts as
      // unreadable, so nothing under it is pruned.
      if (auto ec = env.read_directory(fs::path(dir), f.entries)) {
        if (source_vanished(source.id)) return false;
        unreadable_entry(source.id, dir, ec, folder);
      }
      if (!f.entries.empty()) f.handle = env.open_directory(fs::path(dir));
      stack.push_back(std::move(f));
      return true;
    };
    if (!open_dir(root.native())) return WalkEnd::Vanished;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next >= top.entries.size()) {
        stack.pop_back();
        continue;
      }
      util::env::DirEntry e = std::move(top.entries[top.next++]);
      if (cancelled()) return WalkEnd::Stopped;
      std::string& path = entry_path_buffer;
      path.assign(top.dir);
      if (path.empty() || path.back() != '/') path.push_back('/');
      path += e.name;
      Type type = e.type;
      if (type == Type::Unknown) {
        if (std::error_code ec = env.entry_type(fs::path(path), type)) {
          if (source_vanished(source.id)) return WalkEnd::Vanished;
          unreadable_entry(source.id, path, ec, folder);
          continue;
        }
      }
      if (type == Type::Symlink) {
        ++links;
      } else if (type == Type::Directory) {
        if (!open_dir(path)) return WalkEnd::Vanished;  // may invalidate `top`
      } else if (type == Type::Regular) {
        WalkEnd r = file(source.id, top.handle, path, e.name, *top.rows, folder);
        if (r != WalkEnd::Finished) return r;
      }
    }
    return WalkEnd::Finished;
  }

  std::vector<std::unique_ptr<FolderRows>> rows_by_depth;
  std::string path_text_buffer, name_text_buffer, modified_buffer, entry_path_buffer;
  // The ids of the catalogued photos the walk of the source has met, in
  // memory that grows in huge pages; the receiver is given them in one block
  // of their own size.
  std::vector<int64_t, util::LargeBlocks<int64_t>> seen_ids;

  void run(const std::vector<library::LibraryFolder>& folders) {
    for (const auto& source : folders) {
      if (cancelled()) break;
      root = util::text::path_from_text(source.path);
      library::Availability word = library::probe_folder(root, env);
      if (!emit(event::FolderStatus{source.id, word})) return;
      if (word != library::Availability::Available) {
        issue(source.id, source.path, "Source access", std::string(source_access_reason(word)));
        continue;
      }
      root_identity = library::folder_identity(root, env);
      event::FolderFinished folder;
      folder.folder_id = source.id;
      WalkEnd r = walk(source, folder);
      // What was held back leaves before the source's closing events, while
      // its path is still the one walked.
      if (settle_listing(true) == WalkEnd::Ended) return;
      if (r == WalkEnd::Ended) return;
      if (r == WalkEnd::Vanished) continue;
      // What the walk saw decides which photos are pruned, so it must all
      // have come from the source it began in: a drive swapped or a folder
      // made anew with the same sub-folders meanwhile lists without an error.
      if (r == WalkEnd::Finished && source_vanished(source.id)) continue;
      // Found in walking order, which is mostly the order the photos were
      // first catalogued in, so this sort has little to do.
      std::sort(seen_ids.begin(), seen_ids.end());
      folder.seen_ids.assign(seen_ids.begin(), seen_ids.end());
      if (r == WalkEnd::Finished && !emit(std::move(folder))) return;
    }
    if (settle_listing(true) == WalkEnd::Ended) return;
    (void)emit(event::DiscoveryFinished{files, unsupported, links});
  }
};

}  // namespace

std::string_view source_access_reason(library::Availability word) {
  using library::Availability;
  switch (word) {
    case Availability::Unreadable: return "The source could not be read";
    case Availability::Disconnected: return "Its drive or network share is not connected";
    case Availability::PermissionDenied: return "Permission denied while opening this source";
    default: return "The source folder is missing or is not a folder";
  }
}

bool entry_gone(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

bool is_supported_photo(const fs::path& path) { return supported_extension(extension_of(path.filename().native())); }

Result<PhotoMetadata> photo_metadata(const fs::path& path, const fs::path& thumbnails_dir, int64_t folder_id,
                                     util::env::Env& env) {
  util::env::FileStatus st;
  std::error_code ec = util::io::retry_transient_io([&] { return env.status(path, st); }, env);
  if (ec) return fail(util::text::with_detail("Could not read file metadata: {}", ec.message()));
  return metadata_from_status(path, st, thumbnails_dir, folder_id);
}

Result<PhotoMetadata> photo_metadata(const fs::path& path, const fs::path& thumbnails_dir, int64_t folder_id) {
  return photo_metadata(path, thumbnails_dir, folder_id, *util::env::default_env());
}

std::string sidecar_signature(uint64_t length, std::optional<util::timefmt::SysTime> modified) {
  // Nanoseconds as a SysTime holds them (64 bits reach the year 2262).
  uint64_t nanos = 0;
  if (modified && modified->time_since_epoch().count() > 0)
    nanos = static_cast<uint64_t>(modified->time_since_epoch().count());
  return fmt::format("{}:{:x}", length, nanos);
}

void discover_scan_work(util::Channel<PhotoTask>& tasks, util::Channel<ScanEvent>& events,
                        const std::atomic<bool>& cancel, const fs::path& thumbnails_dir,
                        const std::vector<library::LibraryFolder>& folders, catalog::Database& catalog,
                        util::env::Env& env, const PreviewFiles* previews, PreviewListing* listing) {
  Discovery d{tasks, events, cancel, thumbnails_dir, util::volumes::path_components(thumbnails_dir), catalog, env};
  d.previews = previews;
  if (!previews) d.listing = listing;
  d.thumbnails_prefix = util::text::path_text(thumbnails_dir);
  if (d.thumbnails_prefix.empty() || d.thumbnails_prefix.back() != '/') d.thumbnails_prefix.push_back('/');
  d.thumbnails_handle = env.open_directory(thumbnails_dir);
  d.run(folders);
}

}  // namespace kavro::scan
