/*
 * Checks a source's photos at their places under a new root and moves their stored paths there.
 * Preview and apply begin alike: relink_snapshot copies the folder and its photos under the
 * catalog lock, then build_relink_plan compares them with the files while no lock is held. Preview
 * returns the counts; apply goes on only with a ready plan, checks that the root and the number of
 * photos are still those of the snapshot, and writes everything in one transaction. Messages are
 * capped but counters are not, so readiness rests on the counters.
 */
#include "library/relink.h"

#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/operations.h"
#include "catalog/open.h"
#include "catalog/revision.h"
#include "library/commands.h"
#include "library/refresh.h"
#include "util/bounded.h"
#include "util/text.h"
#include "util/time.h"
#include "util/volumes.h"

namespace kavro::library {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

void note_problem(RelinkPreview& p, std::string message) {
  if (p.conflicts.size() < kRelinkConflictLimit) p.conflicts.push_back(std::move(message));
}

// The photo's place relative to its source: the stored relative path, else the
// stored path with the old root taken off its front.
std::optional<fs::path> relative_of(const RelinkPhoto& photo, const fs::path& old_root) {
  if (photo.source_relative_path) return util::text::path_from_text(*photo.source_relative_path);
  // With the old root /mnt/a, the path /mnt/a/x/1.jpg gives x/1.jpg. An empty result is counted by
  // the caller as a conflict.
  return util::volumes::path_below(old_root, util::text::path_from_text(photo.path));
}

// Only plain names: no root, no ".", no "..".
bool plain_relative(const fs::path& rel) {
  // The result is appended to the new root: an absolute path would replace that root altogether,
  // and ".." would climb out of it.
  if (rel.empty() || rel.is_absolute() || rel.has_root_path()) return false;
  auto parts = util::volumes::path_components(rel);
  if (parts.empty()) return false;
  for (const auto& p : parts)
    if (p.empty() || p == "/" || p == "." || p == "..") return false;
  return true;
}

}  // namespace

Json to_json(const RelinkPreview& p) {
  Json j;
  j["oldPath"] = util::text::shown_path(p.old_path);
  j["newPath"] = util::text::shown_path(p.new_path);
  j["matched"] = p.matched;
  j["missing"] = p.missing;
  j["changed"] = p.changed;
  j["unverified"] = p.unverified;
  j["conflicting"] = p.conflicting;
  j["conflicts"] = p.conflicts;
  j["ready"] = p.ready;
  return j;
}

void record_relink_conflict(RelinkPreview& preview, std::string message) {
  ++preview.conflicting;
  note_problem(preview, std::move(message));
}

Result<RelinkSnapshot> relink_snapshot(catalog::Database& db, int64_t folder_id) {
  RelinkSnapshot s;
  {
    // A statement that fails to prepare or step gives the same answer as a missing row.
    auto gone = [] { return fail("That source is no longer in the library"); };
    auto st = db.prepare("SELECT path FROM folders WHERE id=?1");
    if (!st.ok()) return gone();
    st->bind(1, folder_id);
    auto row = st->step();
    if (!row.ok() || !*row) return gone();
    s.old_root = st->text(0);
  }
  KAVRO_ASSIGN_OR_RETURN(s.folders, library_folders(db));
  // The id order decides which of two photos with the same destination keeps it: the later id
  // becomes the conflict in walk_new_root.
  KAVRO_ASSIGN_OR_RETURN(
      auto st, db.prepare("SELECT id, path, source_relative_path, size_bytes, modified_at FROM photos "
                          "WHERE folder_id=?1 ORDER BY id ASC"));
  st.bind(1, folder_id);
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    s.photos.push_back({st.int64(0), st.text(1), st.opt_text(2), st.opt_int64(3), st.opt_text(4)});
  }
  return s;
}

namespace {

// The photos' checks under the new root; see build_relink_plan.
RelinkPlan walk_new_root(const RelinkSnapshot& snapshot, const fs::path& new_root, util::env::Env& env,
                         const util::bounded::Step& step) {
  const fs::path old_root = util::text::path_from_text(snapshot.old_root);
  RelinkPlan plan;
  RelinkPreview& p = plan.preview;
  p.old_path = snapshot.old_root;
  p.new_path = util::text::path_text(new_root);
  std::set<std::string> destinations;

  for (const auto& photo : snapshot.photos) {
    // Reports progress once per photo, so a long walk may outlast the deadline while a single
    // stuck look may not.
    step();
    auto rel = relative_of(photo, old_root);
    if (!rel || !plain_relative(*rel)) {
      record_relink_conflict(p, fmt::format("Invalid relative path: {}", util::text::shown_path(photo.path)));
      continue;
    }
    std::string rel_text = util::text::path_text(*rel);
    // For messages only, where a name that is not valid UTF-8 must still be showable; rel_text is
    // the form that gets stored.
    const std::string rel_shown = util::text::lossy_utf8(rel->native());
    fs::path destination = new_root / *rel;
    std::string destination_text = util::text::path_text(destination);
    // Two photos that both lead to x/1.jpg cannot share one file: the first is checked as usual,
    // the second is a conflict and gets no move.
    if (!destinations.insert(destination_text).second) {
      record_relink_conflict(p, fmt::format("Duplicate destination: {}", util::text::shown_path(destination_text)));
      continue;
    }

    auto missing = [&](std::string message) {
      ++p.missing;
      note_problem(p, std::move(message));
    };
    fs::path canonical;
    // A path that does not resolve is missing. One that resolves is compared by components with
    // the path asked for, so a link anywhere along it, the new root included, makes the two
    // differ.
    if (std::error_code ec = env.canonical(destination, canonical)) {
      missing(fmt::format("{}: {}", rel_shown, ec.message()));
    } else if (util::volumes::path_components(canonical) != util::volumes::path_components(destination)) {
      // Reached through a symbolic link: the scan would not walk it.
      record_relink_conflict(p, fmt::format("Linked destination is not scanned: {}", rel_shown));
      continue;
    } else {
      util::env::FileStatus st;
      if (std::error_code ec = env.status(destination, st)) {
        missing(fmt::format("{}: {}", rel_shown, ec.message()));
      } else if (!st.regular) {
        missing(fmt::format("Not a file: {}", rel_shown));
      } else {
        // An unknown stored size never counts as a difference.
        bool size_differs = photo.size_bytes && *photo.size_bytes != static_cast<int64_t>(st.size);
        // What the catalog has stored decides the outcome. Without a stored time, an equal size is
        // a match, and with no size either the photo is unverified. With a stored time, a file
        // that reports none counts as changed.
        bool changed;
        if (!photo.modified_at) {
          changed = size_differs;
          if (!changed) ++(photo.size_bytes ? p.matched : p.unverified);
        } else if (!st.modified_ns) {
          changed = true;
        } else {
          auto modified = util::timefmt::SysTime(std::chrono::nanoseconds(*st.modified_ns));
          // Times are compared as text, so the stored one has to be in the very form rfc3339
          // writes: the same instant with another precision or offset would count as changed.
          changed = size_differs || util::timefmt::rfc3339(modified) != *photo.modified_at;
          if (!changed) ++p.matched;
        }
        if (changed) {
          ++p.changed;
          note_problem(p, fmt::format("Changed file: {}", rel_shown));
        }
      }
    }
    // Missing and changed photos get a move as well; only conflicts skip this line. A ready plan
    // has no conflicts and so holds exactly one move per photo of the snapshot, which the count
    // check in apply_relink_plan relies on.
    plan.moves.push_back({photo.id, destination_text, rel_text});
  }
  // Unverified photos do not stand in the way, and a source without photos is ready too.
  p.ready = p.missing + p.changed + p.conflicting == 0;
  return plan;
}

// Whether either root lies in the other, as path_is_under both ways: by
// components, then by the real paths, which are looked up only until
// kProbeDeadline (a path that does not resolve in time is under nothing).
bool roots_overlap(const fs::path& a, const fs::path& b, const std::shared_ptr<util::env::Env>& env) {
  // Comparing components needs no file access, so an overlap visible in the paths is found even
  // when a volume hangs.
  if (util::volumes::has_prefix(a, b) || util::volumes::has_prefix(b, a)) return true;
  using Pair = std::optional<std::pair<fs::path, fs::path>>;
  // Everything is captured by value, because a lookup that hangs can outlive this call.
  auto real = util::bounded::run_until<Pair>(env, env->now() + kProbeDeadline, [a, b, env](const util::bounded::Step&) -> Pair {
    fs::path ra, rb;
    if (env->canonical(a, ra) || env->canonical(b, rb)) return std::nullopt;
    return std::pair{ra, rb};
  });
  // The outer optional is empty when time ran out, the inner one when a path did not resolve.
  if (!real || !*real) return false;
  const auto& [ra, rb] = **real;
  return util::volumes::has_prefix(ra, rb) || util::volumes::has_prefix(rb, ra);
}

}  // namespace

Result<RelinkPlan> build_relink_plan(const RelinkSnapshot& snapshot, int64_t folder_id, const std::string& new_path,
                                     std::shared_ptr<util::env::Env> env) {
  // The folder being relinked is left out here; its old root gets the time-limited overlap test
  // below instead.
  std::vector<LibraryFolder> others;
  for (const auto& f : snapshot.folders)
    if (f.id != folder_id) others.push_back(f);
  KAVRO_ASSIGN_OR_RETURN(fs::path new_root, prepare_library_folder(new_path, others, env));
  // A new path equal to the old root passes the next test, so a source can be checked again in
  // place; only a root inside or around the other is refused.
  const fs::path old_root = util::text::path_from_text(snapshot.old_root);

  // The old root is often the share that stopped answering: its real path is
  // looked up only until the deadline.
  if (util::volumes::path_components(new_root) != util::volumes::path_components(old_root) &&
      roots_overlap(new_root, old_root, env))
    return fail("Choose a separate source root; the new path overlaps the old source");

  // Every look under the new root must answer within the deadline; the walk
  // as a whole may take longer on a large source.
  auto shared = std::make_shared<const RelinkSnapshot>(snapshot);
  // The walk can outlive this call when a look hangs, so it shares ownership of a copy of the
  // snapshot rather than referring to the caller's.
  auto walked = util::bounded::run_while_moving<Result<RelinkPlan>>(
      env, kProbeDeadline, [shared, new_root, env](const util::bounded::Step& step) -> Result<RelinkPlan> {
        // A root that cannot be listed fails the whole plan here, instead of every photo being
        // reported missing.
        if (std::error_code ec = env->open_listing(new_root))
          return util::text::fail_with("Could not read the new source root: {}", ec.message());
        step();
        return walk_new_root(*shared, new_root, *env, step);
      });
  if (!walked) return fail(std::string(kRelinkRootUnresponsive));
  return std::move(*walked);
}

Result<Json> preview_relink_source(const shell::AppHandle& app, int64_t folder_id, const std::string& new_path) {
  auto state = core::app_state(app);
  RelinkSnapshot snapshot;
  {
    auto lock = state->lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(snapshot, relink_snapshot(lock.db(), folder_id));
  }
  KAVRO_ASSIGN_OR_RETURN(RelinkPlan plan, build_relink_plan(snapshot, folder_id, new_path, source_env(app)));
  return to_json(plan.preview);
}

namespace {

Status apply_relink_plan(catalog::Database& db, std::span<const TableOwner> owners, int64_t folder_id,
                         const RelinkSnapshot& snapshot, const RelinkPlan& plan, const std::string& label) {
  // Commit is the last step, so each early return below leaves the transaction uncommitted.
  catalog::Transaction tx(db);
  if (!tx.began().ok()) return fail(tx.began().error());
  {
    // The file checks ran without the catalog lock, so the source may have moved since; the plan
    // holds only for the root it was built from.
    auto st = db.prepare("SELECT path FROM folders WHERE id=?1");
    if (!st.ok()) return fail("That source is no longer in the library");
    st->bind(1, folder_id);
    auto row = st->step();
    if (!row.ok() || !*row) return fail("That source is no longer in the library");
    if (st->text(0) != snapshot.old_root) return fail("The source changed while relinking; preview it again");
  }
  {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT COUNT(*) FROM photos WHERE folder_id=?1"));
    st.bind(1, folder_id);
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    // A photo added since the snapshot has no move and would keep its old path under the moved
    // folder.
    if (!row || st.int64(0) != static_cast<int64_t>(plan.moves.size()))
      return fail("The catalog changed while relinking; preview it again");
  }
  // Destinations within this source are already distinct, so only the photos of other folders are
  // looked up, and all of them before the first update.
  for (const auto& m : plan.moves) {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT COUNT(*) FROM photos WHERE path=?1 AND folder_id<>?2"));
    st.bind(1, m.destination).bind(2, folder_id);
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (row && st.int64(0) > 0)
      return fail(fmt::format("Destination already belongs to another source: {}", util::text::shown_path(m.destination)));
  }
  for (const auto& m : plan.moves) {
    auto st = db.prepare("UPDATE photos SET path=?1, source_relative_path=?2 WHERE id=?3 AND folder_id=?4");
    Status r = st.ok() ? st->bind(1, m.destination).bind(2, m.relative_path).bind(3, m.photo_id).bind(4, folder_id).run()
                       : Status(st.take_error());
    if (!r.ok()) return util::text::fail_with("Could not relink photo: {}", r.error());
  }
  const std::string& new_root = plan.preview.new_path;
  {
    auto st = db.prepare("UPDATE folders SET path=?1, volume_label=?2, availability='available' WHERE id=?3");
    Status r = st.ok() ? st->bind(1, new_root).bind(2, label).bind(3, folder_id).run() : Status(st.take_error());
    if (!r.ok()) return util::text::fail_with("Could not relink source: {}", r.error());
  }
  // The owners run inside the same transaction, so a failure in one of them stops the whole relink
  // before the commit.
  for (const TableOwner& owner : owners)
    if (owner.folder_moved) KAVRO_TRY(owner.folder_moved(db, folder_id, snapshot.old_root, new_root));
  {
    // The folder's recorded scan issues date from the old root.
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("DELETE FROM scan_issues WHERE folder_id=?1"));
    KAVRO_TRY(st.bind(1, folder_id).run());
  }
  KAVRO_TRY(catalog::bump_revision(db));
  return tx.commit();
}

}  // namespace

Result<Json> apply_relink_source(const shell::AppHandle& app, int64_t folder_id, const std::string& new_path,
                                 std::span<const TableOwner> owners) {
  auto state = core::app_state(app);
  core::BusyClaim claim(state->busy);
  if (!claim.owns()) return fail(std::string(core::kBusyMessage));

  RelinkSnapshot snapshot;
  {
    auto lock = state->lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(snapshot, relink_snapshot(lock.db(), folder_id));
  }
  // The plan is built anew instead of being taken over from a preview, so files that changed in
  // between are noticed.
  KAVRO_ASSIGN_OR_RETURN(RelinkPlan plan, build_relink_plan(snapshot, folder_id, new_path, source_env(app)));
  if (!plan.preview.ready)
    return fail(
        "Some photos are missing, changed, or ambiguous. Review the preview and choose a matching source before "
        "relinking.");
  // Looked up before the lock is taken, so the catalog is not held during the read.
  std::string label = catalog::volume_label(util::text::path_from_text(plan.preview.new_path));  // reads the mount table
  {
    auto lock = state->lock_catalog();
    KAVRO_TRY(apply_relink_plan(lock.db(), owners, folder_id, snapshot, plan, label));
  }
  {
    // Every folder is probed afresh by the next library state request.
    std::lock_guard lock(state->source_probes->mutex);
    // The catalog lock's block has closed by now, since the two locks are never held together.
    // Clearing last_probe lifts the 20 s spacing, while probing stays as it is so that a running
    // probe is not doubled.
    for (auto& [_, probe] : state->source_probes->probes) probe.last_probe.reset();
  }
  KAVRO_ASSIGN_OR_RETURN(LibraryState s, library_state(*state));
  return to_json(s);
}

}  // namespace kavro::library
