/*
 * Adds, lists and removes source folders and turns them into JSON for the interface. Adding reads
 * the known folders under the catalog lock, checks the picked folder on disk with the lock
 * released, then takes the lock again to insert it; the busy flag, held throughout, keeps a second
 * add or remove from changing the list in between. Removing gathers file names and deletes rows in
 * one transaction, and deletes the files after the commit. All three commands answer with the
 * state that library_state reads.
 */
#include "library/folders.h"

#include <algorithm>
#include <system_error>

#include "core/operations.h"
#include "catalog/open.h"
#include "catalog/revision.h"
#include "catalog/schema.h"
#include "core/scan_state.h"
#include "covers/files.h"
#include "library/availability.h"
#include "library/commands.h"
#include "library/refresh.h"
#include "util/bounded.h"
#include "util/text.h"
#include "util/time.h"
#include "util/trim.h"
#include "util/volumes.h"

namespace kavro::library {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kAlreadyInLibrary = "That folder is already in this library";
constexpr std::string_view kContainsFolder =
    "That folder already contains a folder in this library. Remove the nested folder first, or keep using the "
    "existing one.";

// The non-null texts of a one-column query bound to one id; a failure is the
// catalog's own text.
Status collect_paths(catalog::Database& db, std::string_view sql, int64_t id, std::vector<std::string>& out) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  st.bind(1, id);
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // Paths are appended, so what out already held stays; after a failure it may also hold the
    // rows read up to then.
    if (!st.is_null(0)) out.push_back(st.text(0));
  }
  return {};
}

}  // namespace

Json to_json(const LibraryFolder& f) {
  Json j;
  j["id"] = f.id;
  j["path"] = f.path;
  j["volumeLabel"] = f.volume_label;
  // True for the one word that stands for Available; any other stored word gives false, and the
  // word itself goes out beside it.
  j["available"] = f.availability == availability_word(Availability::Available);
  j["availability"] = f.availability;
  j["photoCount"] = f.photo_count;
  return j;
}

Json to_json(const std::vector<LibraryFolder>& folders) {
  // Starting from an array makes an empty list come out as [] rather than null.
  Json j = Json::array();
  for (const auto& f : folders) j.push_back(to_json(f));
  return j;
}

Json to_json(const LibraryState& s) {
  Json j;
  j["folders"] = to_json(s.folders);
  j["catalogPath"] = s.catalog_path;
  j["scan"] = core::to_json(s.scan);
  return j;
}

namespace {

// Both queries must give their columns in the order read below: id, path, volume label,
// availability, photo count.
Result<std::vector<LibraryFolder>> read_folders(catalog::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st.ok()) return util::text::fail_with("Could not read library folders: {}", st.error());
  std::vector<LibraryFolder> out;
  // first is true for the first step alone. A query that fails at once gets the "Could not read
  // library folders" wording, while a failure after some rows passes on the catalog's own text.
  for (bool first = true;; first = false) {
    auto row = st->step();
    if (!row.ok()) return first ? util::text::fail_with("Could not read library folders: {}", row.error()) : row.take_error();
    if (!*row) break;
    LibraryFolder f;
    f.id = st->int64(0);
    f.path = st->text(1);
    f.volume_label = st->text(2);
    if (f.volume_label.empty()) f.volume_label = catalog::kLocalVolumeLabel;
    f.availability = st->text(3);
    f.photo_count = st->int64(4);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

Result<std::vector<LibraryFolder>> library_folders(catalog::Database& db) {
  // The left join keeps a folder without photos, and COUNT(p.id) skips the null that the join
  // gives it, so its count is 0; COUNT(*) would say 1.
  return read_folders(db,
                      "SELECT f.id, f.path, f.volume_label, f.availability, COUNT(p.id) FROM folders f "
                      "LEFT JOIN photos p ON p.folder_id = f.id GROUP BY f.id ORDER BY f.id ASC");
}

Result<std::vector<LibraryFolder>> library_folders_uncounted(catalog::Database& db) {
  // The literal 0 fills the fifth column that read_folders expects.
  return read_folders(db, "SELECT id, path, volume_label, availability, 0 FROM folders ORDER BY id ASC");
}

Result<LibraryState> library_state(core::AppState& state) {
  auto lock = state.lock_catalog();
  LibraryState s;
  KAVRO_ASSIGN_OR_RETURN(s.folders, library_folders(lock.db()));
  // The JSON library throws by default when it writes out text that is not valid UTF-8, and a file
  // path may hold any bytes.
  s.catalog_path = util::text::lossy_utf8(state.catalog_path.native());
  KAVRO_ASSIGN_OR_RETURN(auto scan, core::current_scan(lock.db()));
  s.scan = core::with_chain(std::move(scan), state);
  return s;
}

Result<bool> library_has_folder(catalog::Database& db) {
  auto r = catalog::query_int(db, "SELECT EXISTS(SELECT 1 FROM folders)");
  if (!r.ok()) return util::text::fail_with("Could not read library folders: {}", r.error());
  return r->value_or(0) != 0;
}

std::string source_name(std::string_view path_text) {
  auto parts = util::volumes::path_components(util::text::path_from_text(path_text));
  // "/photos/summer" gives "summer", while "/photos/.." is shown whole, because ".." alone would
  // name no folder.
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return util::text::shown_path(path_text);
  return util::text::lossy_utf8(parts.back());
}

bool path_is_under(const fs::path& path, const fs::path& folder) {
  // Comparing whole components keeps "/photos2" out of "/photos", which a plain text prefix would
  // let in. This test does not need either path to exist.
  if (util::volumes::has_prefix(path, folder)) return true;
  std::error_code ec1, ec2;
  fs::path p = fs::canonical(path, ec1);
  fs::path f = fs::canonical(folder, ec2);
  // canonical fails for a path that does not exist, so a missing file can match by the first test
  // alone.
  if (ec1 || ec2) return false;
  return util::volumes::has_prefix(p, f);
}

Result<fs::path> prepare_library_folder(std::string_view raw, const std::vector<LibraryFolder>& existing,
                                        std::shared_ptr<util::env::Env> env) {
  std::string trimmed = util::text::trim_white_space(raw);
  if (trimmed.empty()) return fail("A photo folder is required");
  const fs::path given = util::text::path_from_text(trimmed);
  // Fixed once and shared by the look at the picked folder and those at the stored ones, so the
  // total wait does not grow with the number of folders.
  const auto deadline = env->now() + kProbeDeadline;

  // The folder itself: a directory (links followed; an error while looking,
  // or no answer in time, counts as none), then its canonical form.
  auto looked = util::bounded::run_until<Result<fs::path>>(env, deadline, [given, env](const util::bounded::Step&) -> Result<fs::path> {
    // given and env are captured by value: a look still blocked when the deadline passes must not
    // refer to locals of a call that has returned.
    util::env::FileStatus st;
    if (env->status(given, st) || !st.directory) return fail("Choose an available folder on this computer");
    fs::path canonical;
    if (std::error_code ec = env->canonical(given, canonical)) return util::text::fail_with("Could not open that folder: {}", ec.message());
    return canonical;
  });
  // Empty means no answer came in time. An answer that is itself an error is passed on by the next
  // line with its own message.
  if (!looked) return fail("Choose an available folder on this computer");
  KAVRO_ASSIGN_OR_RETURN(fs::path canonical, std::move(*looked));

  // The real path of a stored folder, while the shared deadline allows.
  auto real_path = [&](const fs::path& stored) -> std::optional<fs::path> {
    // Once the time is used up, the remaining folders are not looked at on disk and are compared
    // by their stored paths.
    if (env->now() >= deadline) return std::nullopt;
    auto found = util::bounded::run_until<std::optional<fs::path>>(
        env, deadline, [stored, env](const util::bounded::Step&) -> std::optional<fs::path> {
          fs::path out;
          if (env->canonical(stored, out)) return std::nullopt;
          return out;
        });
    // No answer in time and a path that cannot be resolved both come out as nullopt.
    return found ? *found : std::nullopt;
  };
  for (const auto& folder : existing) {
    const fs::path stored = util::text::path_from_text(folder.path);
    // As path_is_under: by components first, then by the real paths.
    std::optional<fs::path> real;
    // With "/photos" stored, picking "/photos/2024" or "/photos" itself is inside. With
    // "/photos/2024" stored, picking "/photos" is not, and the check further down reports it as
    // containing a folder.
    bool inside = util::volumes::path_components(canonical) == util::volumes::path_components(stored) ||
                  util::volumes::has_prefix(canonical, stored);
    // The disk is asked only when the stored text did not settle it. If "/pics" is stored and
    // links to "/data/pics", picking "/data/pics/a" is caught here.
    if (!inside) {
      real = real_path(stored);
      inside = real && util::volumes::has_prefix(canonical, *real);
    }
    if (inside) return fail(std::string(kAlreadyInLibrary));
    // Reached only when inside is false, so the real path has been tried by now; it is empty if it
    // could not be had.
    if (util::volumes::has_prefix(stored, canonical) || (real && util::volumes::has_prefix(*real, canonical)))
      return fail(std::string(kContainsFolder));
  }
  return canonical;
}

Status delete_library_folder(core::AppState& state, int64_t folder_id, std::span<const TableOwner> owners) {
  std::vector<std::string> files;
  std::vector<std::string> covers_to_delete;
  {
    // The lock is declared before the transaction, so on an early return the transaction ends
    // first, while the lock is still held.
    auto lock = state.lock_catalog();
    auto& db = lock.db();
    catalog::Transaction tx(db);
    if (!tx.began().ok()) return util::text::fail_with("Could not remove library folder: {}", tx.began().error());

    {
      // Needed because a DELETE that matches no row succeeds: an unknown id would otherwise go
      // through and bump the revision. COUNT gives a row even when nothing matches, hence the test
      // for 0.
      auto st = db.prepare("SELECT COUNT(*) FROM folders WHERE id=?1");
      if (!st.ok()) return util::text::fail_with("Could not read library folder: {}", st.error());
      st->bind(1, folder_id);
      auto row = st->step();
      if (!row.ok()) return util::text::fail_with("Could not read library folder: {}", row.error());
      if (!*row || st->int64(0) == 0) return fail("That folder is no longer in this library");
    }

    // Taken before anything is deleted, as the starting point for finding the covers that the
    // removal leaves without a reference.
    KAVRO_ASSIGN_OR_RETURN(auto covers_before, covers::cover_files(db));

    // Thumbnails and the owners' files must be listed before the delete below; afterwards
    // folder_id no longer leads to them.
    KAVRO_TRY(collect_paths(db, "SELECT thumbnail_path FROM photos WHERE folder_id=?1 AND thumbnail_path IS NOT NULL",
                            folder_id, files));
    for (const TableOwner& owner : owners)
      if (owner.folder_files) KAVRO_TRY(owner.folder_files(db, folder_id, files));

    {
      auto st = db.prepare("DELETE FROM folders WHERE id=?1");
      // Joins a failed prepare and a failed run into one Status, so both are reported with the
      // same message.
      Status r = st.ok() ? st->bind(1, folder_id).run() : Status(st.take_error());
      if (!r.ok()) return util::text::fail_with("Could not remove library folder: {}", r.error());
    }
    // Each owner tidies its rows after the folder's photos (unnamed people
    // left without a visible face go, for one); then, with the last folder
    // gone, the job records start over.
    KAVRO_ASSIGN_OR_RETURN(bool any_left, library_has_folder(db));
    // any_left was read after the delete and in the same transaction, so it is false when the last
    // folder has just gone.
    for (const TableOwner& owner : owners)
      if (owner.folder_removed) KAVRO_TRY(owner.folder_removed(db, any_left));
    // Comes after the owners have tidied up, because the rows they drop may have held the last
    // reference to a cover.
    KAVRO_ASSIGN_OR_RETURN(covers_to_delete, covers::orphaned_covers(db, covers_before));
    KAVRO_TRY(catalog::bump_revision(db));
    if (!any_left) {
      if (auto st = core::reset_scan_state(db); !st.ok())
        return util::text::fail_with("Could not reset scan state: {}", st.error());
    }

    // No file may be deleted before this succeeds: a row that came back would name a file that is
    // gone.
    auto committed = tx.commit();
    if (!committed.ok()) return util::text::fail_with("Could not remove library folder: {}", committed.error());
  }
  // The catalog no longer names these files; deleting them may be slow, so it
  // happens outside the lock, and a file that will not go is passed over.
  for (const auto& list : {&files, &covers_to_delete})
    for (const auto& p : *list) {
      std::error_code ec;
      fs::remove(util::text::path_from_text(p), ec);
    }
  return {};
}

Result<Json> get_library_state(const shell::AppHandle& app) {
  auto state = core::app_state(app);
  KAVRO_ASSIGN_OR_RETURN(LibraryState s, library_state(*state));
  std::vector<FolderRef> refs;
  refs.reserve(s.folders.size());
  for (const auto& f : s.folders) refs.push_back({f.id, f.path});
  // The state in s was read before this call and is not handed to it, so the reply carries the
  // availability words as they were stored at that moment.
  refresh_folder_availability(app, state->catalog_connection, state->source_probes, refs, source_env(app));
  return to_json(s);
}

Result<Json> set_library_folder(const shell::AppHandle& app, const std::string& folder) {
  auto state = core::app_state(app);
  // Held until the command returns, across both holds of the catalog lock, so the folder list read
  // first still stands when the row is inserted.
  core::BusyClaim claim(state->busy);
  if (!claim.owns()) return fail(std::string(core::kBusyMessage));

  std::vector<LibraryFolder> existing;
  {
    // Released before the check below, which may wait on a slow disk until its deadline; other
    // work can use the catalog meanwhile.
    auto lock = state->lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(existing, library_folders(lock.db()));
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path canonical, prepare_library_folder(folder, existing, source_env(app)));
  std::string label = catalog::volume_label(canonical);  // reads the mount table: outside the lock

  {
    auto lock = state->lock_catalog();
    auto& db = lock.db();
    // The row and the scan state's pointer to it go in together: a failure
    // reported to the user must not leave the folder half added.
    catalog::Transaction tx(db);
    if (!tx.began().ok()) return util::text::fail_with("Could not save library folder: {}", tx.began().error());
    {
      // Stores the canonical path rather than the text the user gave, so later comparisons start
      // from a path with its links resolved.
      auto st = db.prepare("INSERT INTO folders (path, created_at, volume_label) VALUES (?1, ?2, ?3)");
      Status r = st.ok() ? st->bind(1, util::text::path_text(canonical)).bind(2, util::timefmt::now_rfc3339()).bind(3, label).run()
                         : Status(st.take_error());
      if (!r.ok()) return util::text::fail_with("Could not save library folder: {}", r.error());
    }
    // Must be read before another insert on this connection, which would replace it.
    int64_t id = db.last_insert_rowid();
    {
      Status r = core::set_scan_folder(db, id);
      if (!r.ok()) return util::text::fail_with("Could not save library folder: {}", r.error());
    }
    auto committed = tx.commit();
    if (!committed.ok()) return util::text::fail_with("Could not save library folder: {}", committed.error());
  }
  // library_state takes the catalog lock itself, so the block above has to end first.
  KAVRO_ASSIGN_OR_RETURN(LibraryState s, library_state(*state));
  return to_json(s);
}

Result<Json> remove_library_folder(const shell::AppHandle& app, int64_t folder_id,
                                   std::span<const TableOwner> owners) {
  auto state = core::app_state(app);
  core::BusyClaim claim(state->busy);
  if (!claim.owns()) return fail(std::string(core::kBusyMessage));
  // delete_library_folder leaves the busy flag to its caller, which is why the claim is made here,
  // and it has let go of the catalog lock by the time the state is read for the reply.
  KAVRO_TRY(delete_library_folder(*state, folder_id, owners));
  KAVRO_ASSIGN_OR_RETURN(LibraryState s, library_state(*state));
  return to_json(s);
}

}  // namespace kavro::library
