/*
 * Turns the subjects found in a photo into stored rows and later into a label with its reason. The
 * pass lists pending photos, decodes and analyses each one without the catalog lock, then links
 * subjects to face records and saves the result in one transaction. Readings never look at the
 * image: they count the stored rows and the clear mark given at saving time, optionally from one
 * person's point of view. The user's override lives in its own table and is reported beside the
 * automatic label, not merged into it. Saving or marking a photo under the current version is what
 * takes it out of the pending set.
 */
#include "composition/composition.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "composition/commands.h"
#include "core/operations.h"
#include "catalog/revision.h"
#include "imaging/decode.h"
#include "recognition/engine.h"
#include "util/text.h"
#include "util/time.h"

namespace kavro::composition {

namespace {

using recognition::Bounds;
using recognition::Subject;

// These limits are inclusive and must stay floats. 0.75 and 40 are exact in binary, but 0.24f is
// slightly below 0.24, so a comparison with the double 0.24 would turn away a subject lying
// exactly on the limit.
constexpr float kClearConfidence = 0.75f;
constexpr float kClearFacePixels = 40.0f;
constexpr float kClearDetail = 0.24f;
constexpr float kLinkIou = 0.5f;
// The gap between 1 and the next float; as the smallest divisor in box_iou it prevents 0/0 when
// both boxes have no area.
constexpr float kEpsilon = 1.1920929e-7f;

constexpr const char* kNoPhoto = "That photo is no longer in the catalog";
constexpr const char* kNoPerson = "This person is no longer in the catalog";

// The photos that need the pass, over photos p with ?1 the composition version.
#define KAVRO_PENDING_COMPOSITION                                                             \
  " FROM photos p WHERE p.status='complete' AND p.face_status='complete' AND p.folder_id IN " \
  "(SELECT id FROM folders WHERE availability IN ('available','unknown')) AND "               \
  "(p.composition_version IS NOT ?1 OR p.composition_status IS NULL)"

Error with(const char* templ, const std::string& detail) {
  return fail(util::text::with_detail(templ, detail));
}

Error save_error(const std::string& detail) {
  return with("Could not save composition: {}", detail);
}

// Runs a prepared statement to its end; failures become "Could not save composition: {}".
template <class Bind>
Status save_step(catalog::Database& db, const char* sql, Bind bind) {
  // The prefix is added here once, so callers hand the status on unchanged; wrapping it again
  // would repeat the prefix in the message.
  Status r = catalog::execute(db, sql, bind);
  if (!r.ok()) return save_error(r.error());
  return r;
}

std::string people_text(int64_t n) {
  return n == 1 ? "1 clear person" : std::to_string(n) + " clear people";
}

}  // namespace

// store_subjects writes this verdict to the clear column and photo_composition sums that column
// without asking again, so changing a limit does not by itself change the reading of photos
// already stored.
bool is_clear(const Subject& s) {
  return !s.reprint && s.confidence >= kClearConfidence && s.face_pixels >= kClearFacePixels &&
         s.detail >= kClearDetail;
}

void to_json(nlohmann::ordered_json& j, const PhotoComposition& c) {
  using J = nlohmann::ordered_json;
  j = J{{"automatic", c.automatic}};
  // Written as null when the user has chosen nothing, so the key is present either way.
  j["overrideValue"] = c.override_value ? J(*c.override_value) : J(nullptr);
  j["clearPeople"] = c.clear_people;
  j["detectedPeople"] = c.detected_people;
  j["analyzed"] = c.analyzed;
  j["reason"] = c.reason;
}

void to_json(nlohmann::ordered_json& j, const CompositionSummary& s) {
  j = nlohmann::ordered_json{
      {"analyzed", s.analyzed}, {"pending", s.pending}, {"failed", s.failed}, {"overrides", s.overrides}};
}

Status store_subjects(catalog::Database& db, int64_t photo_id, const std::vector<Subject>& subjects,
                      const std::vector<std::optional<int64_t>>& face_ids) {
  // Old rows go first so that a repeated run replaces them instead of adding to them. If a later
  // step fails, only a rollback by the caller brings them back.
  KAVRO_TRY(save_step(db, "DELETE FROM photo_subjects WHERE photo_id=?1",
                      [&](catalog::Stmt& st) { st.bind(1, photo_id); }));
  std::set<int64_t> rejected;
  {
    auto st = db.prepare("SELECT id FROM faces WHERE photo_id=?1 AND rejected=1");
    if (!st.ok()) return save_error(st.error());
    st->bind(1, photo_id);
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return save_error(row.error());
      if (!*row) break;
      rejected.insert(st->int64(0));
    }
  }
  size_t n = std::min(subjects.size(), face_ids.size());
  for (size_t i = 0; i < n; ++i) {
    const Subject& s = subjects[i];
    const auto& face = face_ids[i];
    // Only a link to a rejected face drops a subject. One without a link is kept and still counts
    // as a detected person, and as a clear one if it passes is_clear.
    if (face && rejected.count(*face)) continue;
    KAVRO_TRY(
        save_step(db,
                  "INSERT INTO photo_subjects(photo_id,box_x,box_y,box_width,box_height,confidence,"
                  "face_pixels,detail,reprint,clear,face_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
                  [&](catalog::Stmt& st) {
                    st.bind(1, photo_id);
                    // Parameters 2 to 5 take x, y, width and height in that order, so bounds[2],
                    // the width, lands in ?4.
                    for (int k = 0; k < 4; ++k) st.bind(2 + k, static_cast<double>(s.bounds[k]));
                    st.bind(6, static_cast<double>(s.confidence));
                    st.bind(7, static_cast<double>(s.face_pixels));
                    st.bind(8, static_cast<double>(s.detail));
                    st.bind(9, s.reprint);
                    st.bind(10, is_clear(s));
                    st.bind(11, face);
                  }));
  }
  // Runs for an empty subject list too, so a photo with nobody in it counts as analysed and does
  // not stay pending. The reason left by an earlier failure is cleared.
  return save_step(db,
                   "UPDATE photos SET composition_version=?2,composition_status='complete',"
                   "composition_failure_reason=NULL WHERE id=?1",
                   [&](catalog::Stmt& st) { st.bind(1, photo_id).bind(2, kCompositionVersion); });
}

// Rejected faces are deliberately part of the result: a subject must be able to link to one for
// store_subjects to leave it out. Filtering them here would let that subject through unlinked. The
// id order also decides ties in link_existing_faces.
Result<std::vector<FaceRecord>> existing_faces(catalog::Database& db, int64_t photo_id) {
  auto read = [&]() -> Result<std::vector<FaceRecord>> {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id,box_x,box_y,box_width,box_height FROM faces "
                                               "WHERE photo_id=?1 ORDER BY id"));
    st.bind(1, photo_id);
    std::vector<FaceRecord> out;
    for (;;) {
      KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      FaceRecord r;
      r.id = st.int64(0);
      for (int k = 0; k < 4; ++k) r.bounds[k] = static_cast<float>(st.real(1 + k));
      out.push_back(r);
    }
    return out;
  };
  auto r = read();
  if (!r.ok()) return with("Could not read faces: {}", r.error());
  return r;
}

// Clamping each side at zero matters for boxes apart on both axes, where two negative lengths
// would multiply to a positive overlap. Example: (0,0,10,10) and (5,0,10,10) share 5 by 10 = 50,
// the union is 100 + 100 - 50 = 150, and the result is about 0.33, too little for a link.
float box_iou(const Bounds& a, const Bounds& b) {
  float w = std::max(0.0f, std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]));
  float h = std::max(0.0f, std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]));
  float inter = w * h;
  float uni = std::max(a[2] * a[3] + b[2] * b[3] - inter, kEpsilon);
  return inter / uni;
}

// Linking is greedy: an earlier subject takes its best record even if a later one fits it better.
// With records at 0.8 and 0.6 for two subjects alike, the first gets the 0.8 record and the second
// the 0.6 one. Each subject adds exactly one entry, empty when nothing fits, because
// store_subjects pairs the lists by index.
std::vector<std::optional<int64_t>> link_existing_faces(const std::vector<Subject>& subjects,
                                                        const std::vector<recognition::IndexedFace>& faces,
                                                        const std::vector<FaceRecord>& records) {
  std::vector<bool> used(records.size(), false);
  std::vector<std::optional<int64_t>> out;
  out.reserve(subjects.size());
  for (const Subject& s : subjects) {
    // The box of the subject's indexed face is preferred; a subject without one, or with an index
    // past the end of the list, is compared by its own bounds.
    Bounds box = s.face && *s.face < faces.size() ? faces[*s.face].bounds : s.bounds;
    std::optional<size_t> best;
    float best_iou = 0;
    for (size_t j = 0; j < records.size(); ++j) {
      if (used[j]) continue;
      float iou = box_iou(box, records[j].bounds);
      if (iou < kLinkIou) continue;
      // The >= sends a tie to the higher index, which is the higher id when the records come from
      // existing_faces.
      if (!best || iou >= best_iou) {
        best = j;
        best_iou = iou;
      }
    }
    if (best) {
      used[*best] = true;
      out.push_back(records[*best].id);
    } else {
      out.push_back(std::nullopt);
    }
  }
  return out;
}

// The current version together with a non-null status ends the pending condition, so the photo is
// not tried again until the version constant changes or those columns are reset. Subjects from an
// earlier run stay stored.
Status mark_failed(catalog::Database& db, int64_t photo_id, const std::string& reason) {
  return save_step(
      db,
      "UPDATE photos SET composition_version=?2,composition_status='failed',"
      "composition_failure_reason=?3 WHERE id=?1",
      [&](catalog::Stmt& st) { st.bind(1, photo_id).bind(2, kCompositionVersion).bind(3, reason); });
}

Result<bool> has_pending_composition(catalog::Database& db) {
  auto run = [&]() -> Result<bool> {
    // The shared condition compares with IS NOT because a photo never analysed may have a NULL
    // version; with <> the comparison would give NULL rather than true. Each statement built from
    // the condition must bind the version to ?1.
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT EXISTS(SELECT 1" KAVRO_PENDING_COMPOSITION ")"));
    st.bind(1, kCompositionVersion);
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    return row && st.int64(0) != 0;
  };
  auto r = run();
  if (!r.ok()) return with("Could not check composition: {}", r.error());
  return r;
}

// The counts overlap and need not add up: a photo completed under an older version is both
// analysed and, if its folder is available or unknown, pending.
Result<CompositionSummary> summary(catalog::Database& db) {
  auto run = [&]() -> Result<CompositionSummary> {
    CompositionSummary s;
    {
      KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT COUNT(*)" KAVRO_PENDING_COMPOSITION));
      st.bind(1, kCompositionVersion);
      KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
      if (row) s.pending = st.int64(0);
    }
    // SUM skips photos whose status is NULL and gives NULL when it has no values to add, which
    // COALESCE turns into 0.
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT COALESCE(SUM(composition_status='complete'),0),"
                                               "COALESCE(SUM(composition_status='failed'),0),"
                                               "(SELECT COUNT(*) FROM photo_composition_overrides) "
                                               "FROM photos WHERE folder_id IN (SELECT id FROM folders)"));
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (row) {
      s.analyzed = st.int64(0);
      s.failed = st.int64(1);
      s.overrides = st.int64(2);
    }
    return s;
  };
  auto r = run();
  if (!r.ok()) return with("Could not summarize composition: {}", r.error());
  return r;
}

Result<PhotoComposition> photo_composition(catalog::Database& db, int64_t photo_id,
                                           std::optional<int64_t> person_id) {
  auto read_error = [](const std::string& e) { return with("Could not read composition: {}", e); };
  PhotoComposition c;
  std::optional<std::string> status;
  {
    auto st = db.prepare(
        "SELECT p.composition_status,(SELECT composition FROM photo_composition_overrides "
        "WHERE photo_id=p.id) FROM photos p WHERE p.id=?1");
    if (!st.ok()) return read_error(st.error());
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row.ok()) return read_error(row.error());
    if (!*row) return fail(kNoPhoto);
    status = st->opt_text(0);
    c.override_value = st->opt_text(1);
  }
  {
    // Read whatever the status is, so a photo marked failed can still report the counts of
    // subjects stored earlier.
    auto st = db.prepare("SELECT COUNT(*), COALESCE(SUM(clear),0) FROM photo_subjects WHERE photo_id=?1");
    if (!st.ok()) return read_error(st.error());
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row.ok()) return read_error(row.error());
    if (*row) {
      c.detected_people = st->int64(0);
      c.clear_people = st->int64(1);
    }
  }
  bool person_clear = false;
  if (person_id) {
    // The person counts as clear only through a clear subject linked to a face of theirs that is
    // not ignored; an unlinked subject cannot stand for anyone.
    auto st = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM photo_subjects s JOIN faces f ON f.id=s.face_id WHERE s.photo_id=?1 "
        "AND s.clear=1 AND f.person_id=?2 AND f.ignored=0)");
    if (!st.ok()) return read_error(st.error());
    st->bind(1, photo_id).bind(2, *person_id);
    auto row = st->step();
    if (!row.ok()) return read_error(row.error());
    person_clear = *row && st->int64(0) != 0;
  }
  // An empty status equals neither word and so ends in the last branch, as not analysed yet.
  c.analyzed = status == "complete";
  if (status == "complete") {
    // A clear person is one of the clear subjects, hence the minus one: with three clear subjects
    // the reason names "2 clear people" more. If the person is not clear, the label is
    // unclassified even when exactly one other person is.
    if (person_id && person_clear && c.clear_people > 1) {
      c.automatic = "group";
      c.reason = "This person is clear, with " + people_text(c.clear_people - 1) + " more.";
    } else if (person_id && person_clear) {
      c.automatic = "single";
      c.reason = "This person is clear and no one else is.";
    } else if (person_id) {
      c.automatic = "unclassified";
      c.reason = "This person is not clearly visible here, so it is not labeled Single or Group for them.";
    } else if (c.clear_people == 1) {
      c.automatic = "single";
      c.reason = "One person is clearly visible.";
    } else if (c.clear_people > 1) {
      c.automatic = "group";
      c.reason = people_text(c.clear_people) + " are visible.";
    } else {
      c.automatic = "unclassified";
      c.reason = "No one is clearly visible.";
    }
  } else if (status == "failed") {
    c.automatic = "unclassified";
    c.reason = "This photo could not be analyzed.";
  } else {
    c.automatic = "unclassified";
    c.reason = "This photo has not been analyzed yet.";
  }
  return c;
}

Status set_override(catalog::Database& db, int64_t photo_id, const std::optional<std::string>& composition) {
  if (!composition) {
    return save_step(db, "DELETE FROM photo_composition_overrides WHERE photo_id=?1",
                     [&](catalog::Stmt& st) { st.bind(1, photo_id); });
  }
  // Checked before the write, so a refused word leaves an existing override as it was.
  if (*composition != "single" && *composition != "group") return fail("Choose Single or Group");
  std::string now = util::timefmt::now_rfc3339();
  // Choosing again overwrites the photo's row, and created_at then tells the time of the latest
  // choice.
  return save_step(
      db,
      "INSERT INTO photo_composition_overrides(photo_id,composition,created_at) VALUES(?1,?2,?3) "
      "ON CONFLICT(photo_id) DO UPDATE SET composition=excluded.composition,"
      "created_at=excluded.created_at",
      [&](catalog::Stmt& st) { st.bind(1, photo_id).bind(2, *composition).bind(3, now); });
}

Status forget_subject_of_face(catalog::Database& db, int64_t face_id) {
  // The photo's composition status is left alone, so removing the row does not queue the photo
  // again; its counts simply drop.
  return catalog::execute(db, "DELETE FROM photo_subjects WHERE face_id=?1",
                          [&](catalog::Stmt& st) { st.bind(1, face_id); });
}

// The faces are found through person_id, so this has to run while they still carry it; after they
// are detached the subquery finds nothing to forget.
Status forget_subjects_of_person(catalog::Database& db, int64_t person_id) {
  return catalog::execute(db,
                          "DELETE FROM photo_subjects WHERE face_id IN "
                          "(SELECT id FROM faces WHERE person_id=?1 AND ignored=0)",
                          [&](catalog::Stmt& st) { st.bind(1, person_id); });
}

Status clear(catalog::Database& db) {
  return db.exec("DELETE FROM photo_subjects; DELETE FROM photo_composition_overrides;");
}

Status run_composition_backfill(const std::shared_ptr<core::CatalogConnection>& catalog,
                                uint32_t detector_size, const std::atomic<bool>& cancel,
                                const core::ProgressCallback& progress) {
  std::vector<PendingComposition> pending;
  {
    // The list is copied out and the lock released at the end of this block, before the slow work
    // starts.
    auto lock = catalog->lock_catalog();
    auto list = [&]() -> Status {
      KAVRO_ASSIGN_OR_RETURN(auto st,
                             lock->prepare("SELECT p.id,p.path" KAVRO_PENDING_COMPOSITION " ORDER BY p.id"));
      st.bind(1, kCompositionVersion);
      for (;;) {
        KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        pending.push_back({st.int64(0), st.text(1)});
      }
      return {};
    };
    if (auto st = list(); !st.ok()) return with("Could not list photos to analyze: {}", st.error());
  }
  // With nothing to do, the pass ends without reporting progress or creating an engine.
  if (pending.empty()) return {};
  const auto n = static_cast<int64_t>(pending.size());
  progress(0, 0, n);
  KAVRO_ASSIGN_OR_RETURN(auto engine, recognition::FaceEngine::create(detector_size));
  int64_t failed = 0;
  int64_t k = 0;
  for (const auto& photo : pending) {
    ++k;
    // Cancelling takes effect between photos. Those already committed stay saved, and a later pass
    // lists only what is still pending.
    if (cancel.load(std::memory_order_acquire)) return fail(std::string(core::kStoppedMessage));
    const std::filesystem::path path = util::text::path_from_text(photo.path);
    // Decoding and analysis run without the catalog lock; their error is kept as a value, so one
    // unreadable photo does not end the pass, while a catalog error below does.
    auto analysis = [&]() -> Result<recognition::SceneAnalysis> {
      KAVRO_ASSIGN_OR_RETURN(auto rgb, imaging::decode_photo_rgb(path));
      return engine->analyze_scene(rgb);
    }();
    {
      auto lock = catalog->lock_catalog();
      auto& db = lock.db();
      bool present = false;
      {
        // The lock was free during the analysis, so the photo may have been removed or given
        // another path since it was listed. Matching both id and path keeps a result from being
        // saved for a different file.
        auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM photos WHERE id=?1 AND path=?2)");
        if (!st.ok()) return save_error(st.error());
        st->bind(1, photo.id).bind(2, photo.path);
        auto row = st->step();
        if (!row.ok()) return save_error(row.error());
        present = *row && st->int64(0) != 0;
      }
      if (present && analysis.ok()) {
        KAVRO_ASSIGN_OR_RETURN(auto records, existing_faces(db, photo.id));
        auto links = link_existing_faces(analysis->subjects, analysis->faces, records);
        // Subjects, status and revision belong together: an early return from either step below
        // skips the commit.
        catalog::Transaction tx(db);
        if (!tx.began().ok()) return save_error(tx.began().error());
        KAVRO_TRY(store_subjects(db, photo.id, analysis->subjects, links));
        KAVRO_TRY(catalog::bump_revision(db));
        if (auto st = tx.commit(); !st.ok()) return save_error(st.error());
      } else if (present) {
        // A file that is still there but cannot be analysed is marked, so it
        // is not retried; a file whose volume is gone stays pending.
        std::error_code ec;
        auto status = std::filesystem::status(path, ec);
        if (!ec && std::filesystem::exists(status)) KAVRO_TRY(mark_failed(db, photo.id, analysis.error()));
        // Counts photos left pending as well as those marked, so this number can be higher than
        // the failures recorded in the catalog.
        ++failed;
      }
    }
    // A photo that left the catalog meanwhile still advances k without counting as failed, so a
    // full run ends at n.
    progress(k, failed, n);
  }
  return {};
}

Result<nlohmann::ordered_json> get_photo_composition(const shell::AppHandle& app, int64_t photo_id,
                                                     std::optional<int64_t> person_id) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  // An unknown person is not refused here: for an analysed photo the reading is unclassified, as
  // for someone not clearly visible.
  KAVRO_ASSIGN_OR_RETURN(auto c, photo_composition(lock.db(), photo_id, person_id));
  return nlohmann::ordered_json(c);
}

Result<nlohmann::ordered_json> set_photo_composition(const shell::AppHandle& app, int64_t photo_id,
                                                     std::optional<std::string> composition,
                                                     std::optional<int64_t> person_id) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  auto& db = lock.db();
  {
    // Stricter than the reading: a photo whose folder row is gone is refused here, although
    // photo_composition would still find it.
    auto st = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM photos WHERE id=?1 AND folder_id IN (SELECT id FROM folders))");
    if (!st.ok()) return save_error(st.error());
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row.ok()) return save_error(row.error());
    if (!*row || st->int64(0) == 0) return fail(kNoPhoto);
  }
  // The reading is told for that person; one who is not there is refused
  // before anything changes.
  if (person_id) {
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM people WHERE id=?1)");
    if (!st.ok()) return save_error(st.error());
    st->bind(1, *person_id);
    auto row = st->step();
    if (!row.ok()) return save_error(row.error());
    if (!*row || st->int64(0) == 0) return fail(kNoPerson);
  }
  catalog::Transaction tx(db);
  if (!tx.began().ok()) return save_error(tx.began().error());
  KAVRO_TRY(set_override(db, photo_id, composition));
  KAVRO_TRY(catalog::bump_revision(db));
  if (auto st = tx.commit(); !st.ok()) return save_error(st.error());
  // Read after the commit but under the same lock, so the answer shows the override just saved. An
  // error from this point on does not undo it.
  KAVRO_ASSIGN_OR_RETURN(auto c, photo_composition(db, photo_id, person_id));
  return nlohmann::ordered_json(c);
}

}  // namespace kavro::composition
