/*
 * Joins the face index job's one stored row with figures worked out from the photos and faces
 * tables, and hands the result out as ordered JSON. The stored detector size fixes the active
 * model version, and that version then decides which photos count as stale or pending. A step that
 * fails ends its function at once with that step's error. Only the command at the end takes the
 * catalog lock, and it holds the lock through all the queries.
 */
#include "indexing/state.h"

#include "core/operations.h"
#include "core/state.h"
#include "catalog/revision.h"
#include "indexing/commands.h"
#include "recognition/models.h"

namespace kavro::indexing {

void to_json(nlohmann::ordered_json& j, const FaceIndexState& s) {
  using J = nlohmann::ordered_json;
  // ordered_json keeps keys in the order they are added, so these lines also fix the order the
  // reader sees.
  j = J{{"status", s.status}, {"total", s.total}, {"completed", s.completed},
        {"failed", s.failed}, {"faces", s.faces}, {"people", s.people}};
  // A missing value is written as null, so the key is present in every record.
  j["currentFile"] = s.current_file ? J(*s.current_file) : J(nullptr);
  j["error"] = s.error ? J(*s.error) : J(nullptr);
  j["modelVersion"] = s.model_version;
  j["detectorSize"] = s.detector_size;
  j["revision"] = s.revision;
}

Result<uint32_t> detector_size(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT detector_size FROM face_index_state WHERE id=1"));
  KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
  // NULL, a missing row and a number such as 800 all fall through to the standard size, so a stray
  // stored number never becomes part of a model version.
  if (row && !st.is_null(0) && st.int64(0) == recognition::kHighDetailDetectorSize)
    return recognition::kHighDetailDetectorSize;
  return recognition::kStandardDetectorSize;
}

Result<std::string> active_model_version(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(uint32_t size, detector_size(db));
  return recognition::face_model_version(size);
}

Result<bool> has_pending_photos(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(std::string version, active_model_version(db));
  // IS NOT treats NULL as a value, so a photo with no crop version counts as differing from the
  // current one; != would give NULL and pass it over, which is why the model version has its own
  // IS NULL test.
  KAVRO_ASSIGN_OR_RETURN(auto st,
                         db.prepare("SELECT EXISTS(SELECT 1 FROM photos WHERE status='complete' "
                                    "AND folder_id IN (SELECT id FROM folders) AND (face_status!='complete' "
                                    "OR face_model_version IS NULL OR face_model_version!=?1 "
                                    "OR (face_crop_version IS NOT ?2 AND EXISTS(SELECT 1 FROM faces WHERE "
                                    "faces.photo_id=photos.id AND thumbnail_path IS NOT NULL))))"));
  st.bind(1, version).bind(2, kFaceCropVersion);
  KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
  return row && st.int64(0) != 0;
}

namespace {

Result<int64_t> count(catalog::Database& db, const char* sql) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
  return row ? st.int64(0) : 0;
}

}  // namespace

Result<FaceIndexState> state_with_counts(catalog::Database& db, std::optional<FaceCounts> counts) {
  FaceIndexState s;
  KAVRO_ASSIGN_OR_RETURN(s.detector_size, detector_size(db));
  s.model_version = recognition::face_model_version(s.detector_size);
  {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT status,total,completed,failed,current_file,error "
                                               "FROM face_index_state WHERE id=1"));
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    // Without the row there is no status to report, so this fails where detector_size would fall
    // back.
    if (!row) return fail("Query returned no rows");
    s.status = st.text(0);
    s.total = st.int64(1);
    s.completed = st.int64(2);
    s.failed = st.int64(3);
    s.current_file = st.opt_text(4);
    s.error = st.opt_text(5);
  }
  KAVRO_ASSIGN_OR_RETURN(s.revision, catalog::catalog_revision(db));
  {
    // A photo never analysed has a NULL version and is left out here, so new photos alone leave
    // 'complete' standing although has_pending_photos reports them.
    KAVRO_ASSIGN_OR_RETURN(auto st,
                           db.prepare("SELECT EXISTS(SELECT 1 FROM photos WHERE status='complete' "
                                      "AND folder_id IN (SELECT id FROM folders) "
                                      "AND face_model_version IS NOT NULL AND face_model_version!=?1)"));
    st.bind(1, s.model_version);
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    // Only the returned record changes; the stored row keeps 'complete'.
    if (row && st.int64(0) != 0 && s.status == "complete") s.status = "idle";
  }
  if (counts) {
    s.faces = counts->first;
    s.people = counts->second;
  } else {
    KAVRO_ASSIGN_OR_RETURN(s.faces, count(db,
                                          "SELECT COUNT(*) FROM faces f JOIN photos p ON p.id=f.photo_id "
                                          "WHERE f.ignored=0 AND p.folder_id IN (SELECT id FROM folders)"));
    // DISTINCT counts photos, not faces: two faces in one photo give 1 and drop the person, one
    // face in each of two photos gives 2.
    KAVRO_ASSIGN_OR_RETURN(s.people,
                           count(db,
                                 "SELECT COUNT(*) FROM (SELECT f.person_id FROM faces f "
                                 "JOIN photos p ON p.id=f.photo_id WHERE f.ignored=0 "
                                 "AND f.person_id IS NOT NULL AND p.folder_id IN (SELECT id FROM folders) "
                                 "GROUP BY f.person_id HAVING COUNT(DISTINCT f.photo_id)>=2)"));
  }
  return s;
}

Result<nlohmann::ordered_json> get_face_index_state(const shell::AppHandle& app) {
  auto state = core::app_state(app);
  // Declared after state, the lock is released before state goes.
  auto lock = state->lock_catalog();
  KAVRO_ASSIGN_OR_RETURN(auto s, state_with_counts(lock.db()));
  return nlohmann::ordered_json(s);
}

}  // namespace kavro::indexing
