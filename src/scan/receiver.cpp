/*
 * Drains the scan's event channel in one loop and turns it into catalog rows, progress and a
 * report. Photo outcomes gather in pending_ and are written in batches together with the progress
 * counts, while changes to a source are stored as they arrive. Entries that disappeared from a
 * source still answering are held back until the channel ends, when the source is probed again.
 * The catalog lock is taken step by step, so other users of the catalog can get in between.
 * scan_notes then puts the finished report into sentences.
 */
#include "scan/receiver.h"

#include <filesystem>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "catalog/revision.h"
#include "covers/faces.h"
#include "covers/files.h"
#include "imaging/derivatives.h"
#include "library/availability.h"
#include "library/folders.h"
#include "library/records.h"
#include "indexing/records.h"
#include "metadata/sidecars.h"
#include "scan/discovery.h"
#include "core/scan_state.h"
#include "util/text.h"
#include "util/time.h"
#include "util/volumes.h"

namespace kavro::scan {

namespace fs = std::filesystem;

namespace {

// Saved as a "Source access" issue when a source with catalogued photos yields none.
constexpr std::string_view kEmptiedReason =
    "The source contains no photos now. If it is a network share, it may not be mounted; its cached photos were "
    "kept.";

// Runs a prepared statement; a failure gives `templ` with the catalog's text.
// A write's failure, as the sentence `templ` says it.
Status saved(Status r, std::string_view templ) {
  if (!r.ok()) return util::text::fail_with(templ, r.error());
  return r;
}

// Nothing when the photo failed before its metadata was there.
std::optional<std::string> preview_text(const std::optional<PhotoMetadata>& m) {
  if (!m) return std::nullopt;
  return util::text::path_text(m->preview_path);
}

// Holds the state of one scan. run moves the report out at its end, so an instance serves a single
// run, and the references it was made with must outlive it.
class Receiver {
 public:
  Receiver(const std::map<int64_t, std::string>& roots, core::CatalogConnection& connection,
           const shell::AppHandle& app, util::env::Env& env)
      : roots_(roots), connection_(connection), app_(app), env_(env) {}

  Result<ScanReport> run(util::Channel<ScanEvent>& events, const std::atomic<bool>& cancel) {
    {
      auto lock = connection_.lock_catalog();
      // Names are read once, before the first event, so the report can name a source later without
      // a query. The lock ends with this block, because the steps below take it themselves.
      KAVRO_ASSIGN_OR_RETURN(auto folders, library::library_folders_uncounted(lock.db()));
      for (const auto& f : folders) source_names_[f.id] = library::source_name(f.path);
    }
    pending_.reserve(kBatchSize);
    last_write_ = env_.now();

    while (auto ev = events.receive()) {
      // Ends the scan at once: outcomes still in pending_ are not written.
      if (auto* fatal = std::get_if<event::Fatal>(&*ev)) return fail(fatal->message);
      if (std::holds_alternative<event::DiscoveryFinished>(*ev)) {
        const auto& done = std::get<event::DiscoveryFinished>(*ev);
        report_.files = static_cast<int64_t>(done.files);
        report_.unsupported = static_cast<int64_t>(done.unsupported);
        report_.links = static_cast<int64_t>(done.links);
        discovery_finished_ = true;
        // Written even with no outcome pending, so the final total and the finished flag reach the
        // catalog without waiting for another photo.
        KAVRO_TRY(write_batch());
        continue;
      }
      KAVRO_TRY(handle(std::move(*ev)));
      // The interval is looked at only after an event has been handled, so it is a lower bound on
      // the time between small batches, not a timer.
      if (pending_.size() >= kBatchSize || env_.now() - last_write_ >= kBatchInterval) KAVRO_TRY(write_batch());
    }

    // Comes before the last batch because it can add failures to pending_. A stopped scan skips
    // it, and the held entries are not recorded as failures.
    if (!cancel.load(std::memory_order_acquire)) KAVRO_TRY(settle_gone_entries());
    KAVRO_TRY(write_batch());
    // Applied after the last batch, when the rows of newly read photos are in the catalog. With
    // several sources the lock is released between them.
    for (const auto& [folder_id, sidecars] : finished_sidecars_) {
      auto lock = connection_.lock_catalog();
      KAVRO_TRY(metadata::apply_sidecars(lock.db(), folder_id, sidecars));
    }
    // A stopped scan has saved its finished work by now, but answers with the stop message instead
    // of a report.
    if (cancel.load(std::memory_order_acquire)) return fail(std::string(core::kStoppedMessage));
    return std::move(report_);
  }

 private:
  std::string display_name(int64_t folder_id) const {
    auto it = source_names_.find(folder_id);
    return it == source_names_.end() ? std::string() : it->second;
  }

  Status handle(ScanEvent ev) {
    return std::visit(
        [&](auto&& e) -> Status {
          using E = std::decay_t<decltype(e)>;
          // A found photo raises the total now and the done count when its outcome arrives;
          // unchanged photos raise both at once. With 3 found and 10 unchanged, progress stands at
          // 10 of 13 until the outcomes come in.
          if constexpr (std::is_same_v<E, event::PhotoFound>) {
            ++total_;
            ++report_.photos_found;
          } else if constexpr (std::is_same_v<E, event::UnchangedPhotos>) {
            total_ += static_cast<int64_t>(e.count);
            report_.photos_found += static_cast<int64_t>(e.count);
            completed_ += static_cast<int64_t>(e.count);
          } else if constexpr (std::is_same_v<E, event::Photo>) {
            return photo(std::move(e.outcome));
          } else if constexpr (std::is_same_v<E, event::SourceVanished>) {
            return source_vanished(e.folder_id, e.availability);
          } else if constexpr (std::is_same_v<E, event::Issue>) {
            return issue(e);
          } else if constexpr (std::is_same_v<E, event::FolderStatus>) {
            return folder_status(e);
          } else if constexpr (std::is_same_v<E, event::FolderFinished>) {
            // A source a worker found gone before its walk ended keeps its
            // photos and their sidecars as they were.
            if (vanished_.count(e.folder_id)) return {};
            // The sidecars are moved out of the event here, so check_vanished must not read them
            // from it.
            finished_sidecars_.emplace_back(e.folder_id, std::move(e.sidecars));
            return check_vanished(e);
          }
          return {};
        },
        std::move(ev));
  }

  Status photo(PhotoOutcome outcome) {
    // Counted before the kind of outcome is looked at, so those that write nothing also finish
    // their photo. settle_gone_entries relies on this when it sends a held outcome through again.
    ++completed_;
    // Counted as done, like an unchanged photo: its row stays as it was.
    if (auto* gone = std::get_if<outcome::SourceGone>(&outcome))
      return source_vanished(gone->folder_id, gone->availability);
    // A file gone from a source that still answers waits for the end of the
    // scan, which tells a source being deleted (gone by then) from a file
    // deleted alone.
    if (auto* f = std::get_if<outcome::Failed>(&outcome); f && f->file_gone && !vanished_.count(f->folder_id)) {
      // Put aside with file_gone still set; settle_gone_entries decides what becomes of it.
      gone_entries_[f->folder_id].photos.push_back(std::move(outcome));
      return {};
    }
    // Reached only when the source is already known to have vanished: the outcome is dropped and
    // the photo's row stays as it was.
    if (auto* f = std::get_if<outcome::Failed>(&outcome); f && f->file_gone) return {};
    // The current file is shown, never opened.
    if (auto* f = std::get_if<outcome::Failed>(&outcome)) {
      // A failed photo is in completed_ as well, so the two counts overlap.
      ++failed_;
      current_file_ = util::text::shown_path(f->path);
    } else if (auto* c = std::get_if<outcome::Complete>(&outcome)) {
      current_file_ = util::text::lossy_utf8(c->metadata.path.native());
    } else {
      return {};  // unchanged: counted, nothing to write
    }
    // Only queued here; run writes the batch once it is large or old enough.
    pending_.push_back(std::move(outcome));
    return {};
  }

  Status issue(const event::Issue& e) {
    // Held back like a missing photo. For a source already found gone it is dropped, since that
    // source has its own "Source access" issue.
    if (e.gone) {
      if (!vanished_.count(e.folder_id)) gone_entries_[e.folder_id].issues.push_back(e);
      return {};
    }
    // Only this stage feeds the count of unreadable folders and files in the notes; issues of
    // other stages are just saved.
    if (e.stage == "Discovery") ++report_.unreadable;
    auto lock = connection_.lock_catalog();
    return save_issue(lock.db(), e.folder_id, e.path, e.stage, e.reason);
  }

  static Status save_issue(catalog::Database& db, int64_t folder_id, const std::string& path,
                           std::string_view stage, std::string_view reason) {
    return saved(library::save_scan_issue(db, folder_id, path, stage, reason), "Could not save scan issue: {}");
  }

  Status folder_status(const event::FolderStatus& e) {
    if (e.availability == library::Availability::Available) {
      ++report_.available;
      // Remembered so that source_vanished can take this source out of the count again.
      available_.insert(e.folder_id);
    } else {
      report_.unavailable.emplace_back(display_name(e.folder_id), e.availability);
    }
    auto lock = connection_.lock_catalog();
    return store_status(lock.db(), e.folder_id, e.availability);
  }

  Status store_status(catalog::Database& db, int64_t folder_id, library::Availability word) {
    KAVRO_TRY(saved(library::save_availability(db, folder_id, word), "Could not save source status: {}"));
    // Read again after the save, so the emitted list carries the new status. The caller holds the
    // catalog lock throughout, the emit included.
    KAVRO_ASSIGN_OR_RETURN(auto folders, library::library_folders(db));
    app_.emit(library::kLibraryFoldersEvent, library::to_json(folders));
    return {};
  }

  // A source that went away during the scan (noticed by discovery or by a
  // worker) ends as one found so at the start: reported with its word and
  // its "Source access" issue, and no longer counted as opened. Its photos
  // keep their rows as they were.
  Status source_vanished(int64_t folder_id, library::Availability word) {
    // Several photos of one source can report its loss; only the first report counts, or the
    // source would be listed as unavailable more than once.
    if (!vanished_.insert(folder_id).second) return {};
    // erase gives 1 only for a source that was counted as opened, so the count drops at most once
    // and never for a source that did not add to it.
    if (available_.erase(folder_id)) --report_.available;
    report_.unavailable.emplace_back(display_name(folder_id), word);
    auto lock = connection_.lock_catalog();
    KAVRO_TRY(store_status(lock.db(), folder_id, word));
    auto root = roots_.find(folder_id);
    // Without a known root there is no path to file the issue under; the status has been saved all
    // the same.
    if (root == roots_.end()) return {};
    return save_issue(lock.db(), folder_id, root->second, "Source access", source_access_reason(word));
  }

  // What went missing from a source while it still answered: a source that
  // is gone by the end of the scan was being deleted, and ends as one found
  // gone (its photos kept as they were, one "Source access" issue); in a
  // source still there, the files were deleted alone and fail as any other.
  Status settle_gone_entries() {
    for (auto& [folder_id, gone] : gone_entries_) {
      // The source may have been reported gone after these entries were put aside. They are then
      // dropped, and its photos keep their rows.
      if (vanished_.count(folder_id)) continue;
      // Stays Available when the source has no known root, so its entries are settled as plain
      // failures.
      library::Availability word = library::Availability::Available;
      if (auto root = roots_.find(folder_id); root != roots_.end())
        word = library::probe_folder(util::text::path_from_text(root->second), env_);
      if (word != library::Availability::Available) {
        KAVRO_TRY(source_vanished(folder_id, word));
        continue;
      }
      for (auto& e : gone.issues) {
        // With the flag still set, issue() would put the entry back into gone_entries_, the map
        // being walked here, and never save it.
        e.gone = false;
        KAVRO_TRY(issue(e));
      }
      for (auto& outcome : gone.photos) {
        // Cleared for the same reason: photo() would otherwise hold the outcome back again.
        std::get<outcome::Failed>(outcome).file_gone = false;
        // photo() counts the outcome a second time, so the first count is taken back: 5 done
        // becomes 4, then 5 again.
        --completed_;
        KAVRO_TRY(photo(std::move(outcome)));
      }
    }
    gone_entries_.clear();
    return {};
  }

  // The photo's path relative to its source, as catalog text, or nothing when
  // the source is unknown or the photo does not lie under it
  // (util::volumes::path_below).
  std::optional<std::string> relative_path(int64_t folder_id, const std::string& path_text) const {
    auto root = roots_.find(folder_id);
    if (root == roots_.end()) return std::nullopt;
    auto rel = util::volumes::path_below(util::text::path_from_text(root->second), util::text::path_from_text(path_text));
    if (!rel) return std::nullopt;
    return util::text::path_text(*rel);
  }

  Status write_complete(catalog::Database& db, const outcome::Complete& c, const std::string& now) {
    const PhotoMetadata& m = c.metadata;
    std::string path = util::text::path_text(m.path);
    // Values are given by position, so their order must follow library::PhotoRow.
    const library::PhotoRow row{m.folder_id, path, relative_path(m.folder_id, path), m.file_name, m.size_bytes,
                                m.modified_at, util::text::path_text(m.preview_path)};
    return saved(library::save_read_photo(db, row, imaging::kPreviewVersion, now), "Could not save scanned photo: {}");
  }

  Status write_failed(catalog::Database& db, const outcome::Failed& f, const std::string& now) {
    // Size, time and preview are filled only when the metadata was read before the failure. The
    // path and file name come from the outcome itself.
    const library::PhotoRow row{f.folder_id,
                                f.path,
                                relative_path(f.folder_id, f.path),
                                f.file_name,
                                f.metadata ? std::optional<int64_t>(f.metadata->size_bytes) : std::nullopt,
                                f.metadata ? f.metadata->modified_at : std::nullopt,
                                preview_text(f.metadata)};
    return saved(library::save_failed_photo(db, row, f.error, now), "Could not save failed photo: {}");
  }

  // Stores the pending outcomes and the progress counts in one transaction, so the counts saved
  // match the rows saved. It also runs with nothing pending, to store progress alone.
  Status write_batch() {
    auto lock = connection_.lock_catalog();
    auto& db = lock.db();
    {
      catalog::Transaction tx(db);
      if (!tx.began().ok()) return util::text::fail_with("Could not save scan progress: {}", tx.began().error());
      // One time for the whole batch.
      std::string now = util::timefmt::now_rfc3339();
      for (const auto& o : pending_) {
        if (auto* c = std::get_if<outcome::Complete>(&o)) KAVRO_TRY(write_complete(db, *c, now));
        else if (auto* f = std::get_if<outcome::Failed>(&o)) KAVRO_TRY(write_failed(db, *f, now));
      }
      // The revision moves only when photo rows were written, not for a batch that holds progress
      // alone.
      if (!pending_.empty()) KAVRO_TRY(catalog::bump_revision(db));
      KAVRO_TRY(saved(core::save_scan_progress(db, {total_, completed_, failed_, discovery_finished_, current_file_}),
                      "Could not save scan progress: {}"));
      // The commit is where a full disk is met: its failure is the batch's
      // step, told with it, not SQLite's fragment alone.
      if (auto committed = tx.commit(); !committed.ok())
        return util::text::fail_with("Could not save scan progress: {}", committed.error());
    }
    // Cleared only after the commit; a failure above returns first and ends the scan.
    pending_.clear();
    last_write_ = env_.now();
    // Read back from the catalog under the same lock, so the interface is told what was stored
    // rather than this object's own counts.
    KAVRO_ASSIGN_OR_RETURN(auto state, core::current_scan(db));
    core::emit_scan(app_, state);
    return {};
  }

  // Prunes the photos of a fully walked source that were not seen, keeping
  // those under folders that could not be read; a source that yielded no
  // photo at all keeps everything (an unmounted share looks like that).
  Status check_vanished(const event::FolderFinished& e) {
    // Filled by prune_photos and worked through after the lock is released.
    std::vector<std::string> files;
    {
      auto lock = connection_.lock_catalog();
      auto& db = lock.db();
      // The catalogued ids against the ids found (both ascending); only the
      // photos left over have their paths read.
      bool catalogued = false;
      // Both lists ascend, so one pass finds the ids missing from the walk. Catalogued 1, 2, 4, 7
      // against found 2, 7 leaves 1 and 4. An unsorted seen_ids would make photos that are present
      // look missing.
      std::vector<int64_t> unmatched;
      {
        auto st = db.prepare("SELECT id FROM photos WHERE folder_id=?1 ORDER BY id");
        if (!st.ok()) return util::text::fail_with("Could not check for removed photos: {}", st.error());
        st->bind(1, e.folder_id);
        auto found = e.seen_ids.begin();
        for (;;) {
          auto row = st->step();
          if (!row.ok()) return util::text::fail_with("Could not check for removed photos: {}", row.error());
          if (!*row) break;
          catalogued = true;
          int64_t id = st->int64(0);
          while (found != e.seen_ids.end() && *found < id) ++found;
          if (found == e.seen_ids.end() || *found != id) unmatched.push_back(id);
        }
      }
      std::vector<int64_t> prune;
      for (int64_t id : unmatched) {
        auto st = db.prepare("SELECT path FROM photos WHERE id=?1");
        if (!st.ok()) return util::text::fail_with("Could not check for removed photos: {}", st.error());
        st->bind(1, id);
        auto row = st->step();
        if (!row.ok()) return util::text::fail_with("Could not check for removed photos: {}", row.error());
        if (!*row) continue;
        std::string_view path = st->text_view(0);
        // The walk met this path even though the id is not among those it matched, so the photo is
        // still there.
        if (e.seen.count(path)) continue;
        fs::path p = util::text::path_from_text(path);
        bool kept = false;
        // Nothing below an unreadable folder was seen, so its absence from the walk does not show
        // that the photo is gone.
        for (const auto& u : e.unreadable)
          if (util::volumes::has_prefix(p, u)) {
            kept = true;
            break;
          }
        if (!kept) prune.push_back(id);
      }

      // Tested before any pruning: with no photo seen, the prune list could hold the whole source.
      // Returning here leaves its rows and files alone.
      if (!e.saw_photos() && catalogued) {
        report_.emptied.push_back(display_name(e.folder_id));
        std::string root;
        {
          auto st = db.prepare("SELECT path FROM folders WHERE id=?1");
          if (!st.ok()) return util::text::fail_with("Could not read library folder: {}", st.error());
          st->bind(1, e.folder_id);
          auto row = st->step();
          if (!row.ok()) return util::text::fail_with("Could not read library folder: {}", row.error());
          if (!*row) return util::text::fail_with("Could not read library folder: {}", "the folder is no longer in the library");
          root = st->text(0);
        }
        return save_issue(db, e.folder_id, root, "Source access", kEmptiedReason);
      }

      if (prune.empty()) return {};
      KAVRO_TRY(prune_photos(db, prune, files));
      // Counted only once the removal has been committed.
      report_.removed += static_cast<int64_t>(prune.size());
    }
    // The catalog no longer names these files; a file that will not go is
    // passed over.
    for (const auto& f : files) {
      // With an error code, remove reports a failure instead of throwing, so one stubborn file
      // does not end the scan.
      std::error_code ec;
      fs::remove(util::text::path_from_text(f), ec);
    }
    return {};
  }

  // Deletes the rows of `ids` and tidies the people in them, in one transaction. `files` receives
  // the preview and cover files to remove only after the commit; on failure it is left untouched,
  // so the caller deletes nothing that the catalog may still name.
  static Status prune_photos(catalog::Database& db, const std::vector<int64_t>& ids, std::vector<std::string>& files) {
    constexpr std::string_view kFailed = "Could not remove deleted photos: {}";
    catalog::Transaction tx(db);
    if (!tx.began().ok()) return util::text::fail_with(kFailed, tx.began().error());
    // Taken before the first deletion, because orphaned_covers needs the earlier list to work
    // from.
    KAVRO_ASSIGN_OR_RETURN(auto covers_before, covers::cover_files(db));

    std::vector<std::string> to_delete;
    // A set, so a person with faces in several removed photos is refreshed once.
    std::set<int64_t> people;
    for (int64_t id : ids) {
      {
        // The file paths and the people must be read before delete_photo, as this query finds
        // nothing once the row is gone.
        auto st = db.prepare("SELECT thumbnail_path FROM photos WHERE id=?1");
        if (!st.ok()) return util::text::fail_with(kFailed, st.error());
        st->bind(1, id);
        auto row = st->step();
        if (!row.ok()) return util::text::fail_with(kFailed, row.error());
        if (*row && !st->is_null(0)) to_delete.push_back(st->text(0));
      }
      {
        auto st = db.prepare("SELECT person_id,thumbnail_path FROM faces WHERE photo_id=?1");
        if (!st.ok()) return util::text::fail_with(kFailed, st.error());
        st->bind(1, id);
        for (;;) {
          auto row = st->step();
          if (!row.ok()) return util::text::fail_with(kFailed, row.error());
          if (!*row) break;
          // A face without a person has no representative to move, but its thumbnail still has to
          // go.
          if (!st->is_null(0)) people.insert(st->int64(0));
          if (!st->is_null(1)) to_delete.push_back(st->text(1));
        }
      }
      KAVRO_TRY(saved(library::delete_photo(db, id), kFailed));
    }

    // People left behind: their representative moves to a face that still
    // exists, and unnamed people without a visible face go. A named person
    // stays with its name, cover and rejections even without a face left:
    // a renamed sub-folder brings its photos back as new ones.
    std::string now = util::timefmt::now_rfc3339();
    for (int64_t person : people) KAVRO_TRY(covers::refresh_representative(db, person, now));
    KAVRO_TRY(saved(indexing::delete_empty_unnamed_people(db), kFailed));
    // Asked for after the people are settled, so covers given up by those steps can be found too.
    KAVRO_ASSIGN_OR_RETURN(auto orphaned, covers::orphaned_covers(db, covers_before));
    to_delete.insert(to_delete.end(), orphaned.begin(), orphaned.end());
    // Part of the same transaction, so the revision does not move if the removal fails.
    KAVRO_TRY(catalog::bump_revision(db));
    auto committed = tx.commit();
    if (!committed.ok()) return util::text::fail_with(kFailed, committed.error());
    files = std::move(to_delete);
    return {};
  }

  const std::map<int64_t, std::string>& roots_;
  core::CatalogConnection& connection_;
  const shell::AppHandle& app_;
  util::env::Env& env_;

  std::map<int64_t, std::string> source_names_;
  std::vector<PhotoOutcome> pending_;
  // What went missing from one source during the scan, kept until settle_gone_entries knows
  // whether the source itself is gone.
  struct GoneEntries {
    std::vector<PhotoOutcome> photos;  // counted done meanwhile
    std::vector<event::Issue> issues;
  };
  std::map<int64_t, GoneEntries> gone_entries_;
  util::env::Env::Clock::time_point last_write_;
  // completed_ includes the failed photos and is lowered only while held outcomes are settled.
  int64_t total_ = 0, completed_ = 0, failed_ = 0;
  // Empty until the first photo is read or fails; unchanged photos leave it as it is.
  std::optional<std::string> current_file_;
  bool discovery_finished_ = false;
  std::vector<std::pair<int64_t, metadata::SidecarMap>> finished_sidecars_;
  std::set<int64_t> available_, vanished_;  // sources opened, and those that went away since
  ScanReport report_;
};

// Only 1 takes the singular: "1 photo", "0 photos", "1,200 photos".
std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", to_formatted(n), n == 1 ? one : many);
}

// Words a sentence about one source; a status without a case of its own gets the general wording.
std::string_view unavailable_reason(library::Availability word) {
  using library::Availability;
  switch (word) {
    case Availability::Missing: return "the folder is missing";
    case Availability::Disconnected: return "its drive or share is not connected";
    case Availability::PermissionDenied: return "permission was denied";
    default: return "it could not be read";
  }
}

}  // namespace

// Returns when the channel gives no more events, or earlier on a fatal event or a failed write.
Result<ScanReport> receive_scan_events(util::Channel<ScanEvent>& events,
                                       const std::map<int64_t, std::string>& folder_roots,
                                       core::CatalogConnection& connection, const shell::AppHandle& app,
                                       const std::atomic<bool>& cancel, util::env::Env& env) {
  Receiver r(folder_roots, connection, app, env);
  return r.run(events, cancel);
}

std::vector<std::string> scan_notes(const ScanReport& r) {
  std::vector<std::string> notes;
  // A single source is named with its reason; two or more are only counted, so the note does not
  // grow with them.
  if (r.unavailable.size() == 1) {
    notes.push_back(fmt::format("\u201C{}\u201D could not be opened because {}; its cached photos were kept.",
                                r.unavailable[0].first, unavailable_reason(r.unavailable[0].second)));
  } else if (r.unavailable.size() >= 2) {
    notes.push_back(fmt::format("{} sources could not be opened; their cached photos were kept. See Settings for each one.",
                                to_formatted(static_cast<int64_t>(r.unavailable.size()))));
  }
  if (r.unreadable > 0) {
    notes.push_back(fmt::format(
        "{} inside your sources could not be read, so photos in them were skipped this time. Everything else was "
        "indexed; see the paths in Settings.",
        plural(r.unreadable, "folder or file", "folders or files")));
  }
  for (const auto& name : r.emptied) {
    notes.push_back(fmt::format(
        "\u201C{}\u201D contains no photos now. If it is a network share it may not be mounted; its cached photos "
        "were kept.",
        name));
  }
  // Needs at least one opened source: when none could be opened, the note about unavailable
  // sources is the fitting one.
  if (r.photos_found == 0 && r.available > 0) {
    notes.push_back(fmt::format(
        "No supported photos found. Checked {} ({} unsupported) and {}. Kavro scans JPEG, PNG, HEIC, and HEIF; RAW, "
        "TIFF, and linked folders are not scanned.",
        plural(r.files, "regular file", "regular files"), to_formatted(r.unsupported),
        plural(r.links, "linked entry", "linked entries")));
  }
  if (r.removed > 0) {
    notes.push_back(
        fmt::format("Removed {} that no longer exist in their folders.", plural(r.removed, "photo", "photos")));
  }
  return notes;
}

std::string to_formatted(int64_t n) {
  // Negating the lowest int64_t would overflow as a signed value. Subtracting from an unsigned
  // zero is well defined and gives 9223372036854775808.
  uint64_t magnitude = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is left. 1234567 gets one with 6 left
    // and one with 3 left, giving 1,234,567; the test for i > 0 keeps 123456 from starting with a
    // comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace kavro::scan
