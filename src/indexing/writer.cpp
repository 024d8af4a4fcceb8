#include "indexing/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include "catalog/revision.h"
#include "composition/composition.h"
#include "covers/faces.h"
#include "imaging/derivatives.h"
#include "imaging/preview.h"
#include "library/records.h"
#include "util/text.h"
#include "util/time.h"

namespace kavro::indexing {

namespace {

using recognition::Bounds;
namespace fs = std::filesystem;

constexpr uint8_t kCropQuality = 90;
constexpr float kRefindIou = 0.5f;

// A face of the photo that survives re-analysis because the user vouched for it.
struct PreservedFace {
  int64_t id = 0;
  Bounds bounds{};
  std::optional<int64_t> person_id;
  bool ignored = false;
  std::optional<std::string> thumbnail_path;
};

// The same condition in the read and the delete of preserved faces.
#define KAVRO_PRESERVED \
  "(f.assignment_source!='automatic' OR pe.name IS NOT NULL OR pe.representative_source='user')"

// Nanoseconds since the Unix epoch, 0 outside the signed 64-bit range.
int64_t crop_stamp() {
  using Wide = std::chrono::duration<long double>;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long double seconds = std::chrono::duration_cast<Wide>(since).count();
  constexpr long double kLimit = static_cast<long double>(std::numeric_limits<int64_t>::max()) / 1e9L;
  if (seconds >= kLimit || seconds <= -kLimit) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

void delete_files(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    fs::remove(f, ec);
  }
}

void bind_box(catalog::Stmt& st, int first, const Bounds& b) {
  for (int k = 0; k < 4; ++k) st.bind(first + k, static_cast<double>(b[k]));
}

Status mark_photo_failed(catalog::Database& db, int64_t photo_id, const std::string& reason) {
  return catalog::execute(db, "UPDATE photos SET face_status='failed',face_failure_reason=?2 WHERE id=?1",
                          [&](catalog::Stmt& st) { st.bind(1, photo_id).bind(2, reason); });
}

}  // namespace

namespace {

// The faces of the photo the user vouched for (named, moved, kept).
Result<std::vector<PreservedFace>> preserved_faces(catalog::Database& db, int64_t photo_id) {
  std::vector<PreservedFace> preserved;
  KAVRO_ASSIGN_OR_RETURN(
      auto st, db.prepare("SELECT f.id,f.box_x,f.box_y,f.box_width,f.box_height,f.person_id,"
                          "f.ignored,f.thumbnail_path FROM faces f LEFT JOIN people pe "
                          "ON pe.id=f.person_id WHERE f.photo_id=?1 AND " KAVRO_PRESERVED " ORDER BY f.id"));
  st.bind(1, photo_id);
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    PreservedFace p;
    p.id = st.int64(0);
    for (int k = 0; k < 4; ++k) p.bounds[k] = static_cast<float>(st.real(1 + k));
    p.person_id = st.opt_int64(5);
    p.ignored = st.int64(6) != 0;
    p.thumbnail_path = st.opt_text(7);
    preserved.push_back(std::move(p));
  }
  return preserved;
}

// Deletes every face of the photo but the preserved ones; their crop files
// join `deletions`.
Status remove_other_faces(catalog::Database& db, int64_t photo_id,
                          const std::vector<PreservedFace>& preserved, std::vector<fs::path>& deletions) {
  std::set<int64_t> kept;
  for (const auto& p : preserved) kept.insert(p.id);
  {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id,thumbnail_path FROM faces WHERE photo_id=?1"));
    st.bind(1, photo_id);
    for (;;) {
      KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      if (kept.count(st.int64(0))) continue;
      if (auto t = st.opt_text(1)) deletions.push_back(util::text::path_from_text(*t));
    }
  }
  return catalog::execute(
      db,
      "DELETE FROM faces WHERE photo_id=?1 AND id NOT IN (SELECT f.id FROM faces f LEFT JOIN people pe "
      "ON pe.id=f.person_id WHERE f.photo_id=?1 AND " KAVRO_PRESERVED ")",
      [&](catalog::Stmt& st) { st.bind(1, photo_id); });
}

// For each new detection, the preserved face it is found again as, if any:
// the pairs that overlap enough, best overlap first, each face and each
// preserved face taken once.
template <class Kept>
std::vector<std::optional<size_t>> refind_preserved(const std::vector<recognition::IndexedFace>& faces,
                                                    const std::vector<Kept>& preserved) {
  struct Pair {
    size_t face;
    size_t kept;
    float iou;
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i < faces.size(); ++i)
    for (size_t j = 0; j < preserved.size(); ++j) {
      float iou = composition::box_iou(faces[i].bounds, preserved[j].bounds);
      if (iou >= kRefindIou) pairs.push_back({i, j, iou});
    }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.iou > b.iou; });
  std::vector<std::optional<size_t>> refound(faces.size());
  std::vector<bool> taken(preserved.size(), false);
  for (const auto& p : pairs) {
    if (refound[p.face] || taken[p.kept]) continue;
    refound[p.face] = p.kept;
    taken[p.kept] = true;
  }
  return refound;
}

// What storing the new faces of one photo shares: identification's inputs
// and what the transaction leaves for after its commit.
struct FaceStore {
  catalog::Database& db;
  const PersonGroups& groups;
  const recognition::GroupingThresholds& thresholds;
  int64_t photo_id;
  std::string now;
  std::string version;
  std::vector<std::vector<float>> rejections;
  std::set<int64_t> present;  // people already in the photo
  std::vector<fs::path>& deletions;
  std::vector<StagedSample>& samples;
};

// A new detection found again as a preserved face: the face row takes the
// new box, embedding and crop.
Result<int64_t> store_refound(FaceStore& s, const recognition::IndexedFace& face,
                              const std::vector<uint8_t>& blob, const std::string& crop,
                              const PreservedFace& p) {
  KAVRO_TRY(
      catalog::execute(s.db,
                       "UPDATE faces SET box_x=?2,box_y=?3,box_width=?4,box_height=?5,embedding=?6,"
                       "model_version=?7,confidence=?8,thumbnail_path=?9 WHERE id=?1",
                       [&](catalog::Stmt& st) {
                         st.bind(1, p.id);
                         bind_box(st, 2, face.bounds);
                         st.bind_blob(6, blob.data(), blob.size());
                         st.bind(7, s.version).bind(8, static_cast<double>(face.confidence)).bind(9, crop);
                       }));
  if (p.thumbnail_path) s.deletions.push_back(util::text::path_from_text(*p.thumbnail_path));
  if (p.person_id && !p.ignored) {
    KAVRO_TRY(covers::raise_representative(s.db, *p.person_id, p.id, face.confidence, s.now));
    s.samples.push_back({StagedSample::Target::KeptPerson, 0, *p.person_id, face.embedding, p.id, s.photo_id});
  }
  return p.id;
}

// Any other new detection: a rejected one (kept ignored, without its crop),
// or a face of the person it is identified as, else of a new person.
Result<int64_t> store_detected(FaceStore& s, const recognition::IndexedFace& face,
                               const std::vector<uint8_t>& blob, const fs::path& crop_path,
                               std::span<const size_t> reaching) {
  const std::string crop = util::text::path_text(crop_path);
  const Identification outcome = identify(s.groups, face.embedding, s.present, s.thresholds.identify, reaching);
  const Match* match = std::get_if<Match>(&outcome);
  std::optional<PersonGroups::View> matched;
  if (match) matched = s.groups[match->group];
  if (looks_rejected(s.rejections, face.embedding, matched ? &matched->samples : nullptr, s.thresholds.reject)) {
    KAVRO_TRY(catalog::execute(
        s.db,
        "INSERT INTO faces(photo_id,box_x,box_y,box_width,box_height,embedding,model_version,"
        "confidence,created_at,ignored,rejected) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,1,1)",
        [&](catalog::Stmt& st) {
          st.bind(1, s.photo_id);
          bind_box(st, 2, face.bounds);
          st.bind_blob(6, blob.data(), blob.size());
          st.bind(7, s.version).bind(8, static_cast<double>(face.confidence)).bind(9, s.now);
        }));
    s.deletions.push_back(crop_path);
    return s.db.last_insert_rowid();
  }
  int64_t person = 0;
  if (match) {
    person = s.groups.person_id(match->group);
  } else {
    KAVRO_TRY(catalog::execute(s.db, "INSERT INTO people(created_at,updated_at) VALUES(?1,?1)",
                               [&](catalog::Stmt& st) { st.bind(1, s.now); }));
    person = s.db.last_insert_rowid();
  }
  KAVRO_TRY(catalog::execute(
      s.db,
      "INSERT INTO faces(photo_id,box_x,box_y,box_width,box_height,embedding,model_version,"
      "person_id,confidence,created_at,thumbnail_path) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
      [&](catalog::Stmt& st) {
        st.bind(1, s.photo_id);
        bind_box(st, 2, face.bounds);
        st.bind_blob(6, blob.data(), blob.size());
        st.bind(7, s.version).bind(8, person).bind(9, static_cast<double>(face.confidence));
        st.bind(10, s.now).bind(11, crop);
      }));
  const int64_t face_id = s.db.last_insert_rowid();
  KAVRO_TRY(covers::raise_representative(s.db, person, face_id, face.confidence, s.now));
  s.present.insert(person);
  if (match)
    s.samples.push_back(
        {StagedSample::Target::GroupPosition, match->group, person, face.embedding, face_id, s.photo_id});
  else
    s.samples.push_back({StagedSample::Target::NewPerson, 0, person, face.embedding, face_id, s.photo_id});
  return face_id;
}

}  // namespace

Status store_analysis(catalog::Database& db, const PersonGroups& groups, int64_t photo_id,
                      const AnalysedPhoto& analysis, const std::vector<fs::path>& crop_paths,
                      std::vector<fs::path>& delete_list, std::vector<StagedSample>& staged,
                      const recognition::GroupingThresholds& thresholds) {
  catalog::Transaction tx(db);
  if (!tx.began().ok()) return fail(tx.began().error());
  std::vector<fs::path> deletions;
  std::vector<StagedSample> samples;

  // 1. The faces the user vouched for; 2. every other face goes, with its crop.
  KAVRO_ASSIGN_OR_RETURN(const std::vector<PreservedFace> preserved, preserved_faces(db, photo_id));
  KAVRO_TRY(remove_other_faces(db, photo_id, preserved, deletions));

  // 3. The preserved faces found again among the new detections.
  const auto& faces = analysis.faces;
  const std::vector<std::optional<size_t>> refound = refind_preserved(faces, preserved);

  // 4. What identification needs.
  KAVRO_ASSIGN_OR_RETURN(std::string version, active_model_version(db));
  KAVRO_ASSIGN_OR_RETURN(auto rejections, load_rejections(db));
  FaceStore store{.db = db,
                  .groups = groups,
                  .thresholds = thresholds,
                  .photo_id = photo_id,
                  .now = util::timefmt::now_rfc3339(),
                  .version = std::move(version),
                  .rejections = std::move(rejections),
                  .present = {},
                  .deletions = deletions,
                  .samples = samples};
  for (const auto& p : preserved)
    if (p.person_id && !p.ignored) store.present.insert(*p.person_id);

  // 5. Each new face: a re-found face row, a rejected detection, or a face of a person.
  // The faces to identify are compared with every sample at once, in one
  // pass over them: the groups do not change before the commit.
  std::vector<std::span<const float>> to_identify;
  for (size_t i = 0; i < faces.size(); ++i)
    if (!refound[i]) to_identify.push_back(faces[i].embedding);
  const auto reaching = groups.reaching(to_identify, identify_floor(thresholds.identify));
  std::vector<int64_t> face_ids;
  for (size_t i = 0, next = 0; i < faces.size(); ++i) {
    const auto blob = recognition::encode_embedding(faces[i].embedding);
    KAVRO_ASSIGN_OR_RETURN(
        int64_t id, refound[i] ? store_refound(store, faces[i], blob, util::text::path_text(crop_paths.at(i)),
                                               preserved[*refound[i]])
                               : store_detected(store, faces[i], blob, crop_paths.at(i), reaching[next++]));
    face_ids.push_back(id);
  }

  // 6. The photo is analysed under the active version, its crops in the current form.
  KAVRO_TRY(catalog::execute(
      db,
      "UPDATE photos SET face_status='complete',face_model_version=?2,face_failure_reason=NULL,"
      "face_crop_version=?3 WHERE id=?1",
      [&](catalog::Stmt& st) { st.bind(1, photo_id).bind(2, store.version).bind(3, kFaceCropVersion); }));

  // 7. Subjects, linked to the face rows just written or kept.
  std::vector<std::optional<int64_t>> subject_faces;
  for (const auto& s : analysis.subjects)
    subject_faces.push_back(s.face && *s.face < face_ids.size() ? std::optional<int64_t>(face_ids[*s.face])
                                                                : std::nullopt);
  KAVRO_TRY(composition::store_subjects(db, photo_id, analysis.subjects, subject_faces));

  // 8. One revision for the photo's new faces, then the files and samples.
  KAVRO_TRY(catalog::bump_revision(db));
  KAVRO_TRY(tx.commit());
  delete_list.insert(delete_list.end(), deletions.begin(), deletions.end());
  staged.insert(staged.end(), std::make_move_iterator(samples.begin()),
                std::make_move_iterator(samples.end()));
  return {};
}

void apply_staged_samples(PersonGroups& groups, std::vector<StagedSample> staged) {
  for (auto& s : staged) {
    switch (s.target) {
      case StagedSample::Target::GroupPosition:
        if (s.position < groups.size() && groups[s.position].samples.size() < kGroupSamples)
          groups.add_sample(s.position, s.embedding, s.face_id, s.photo_id);
        break;
      case StagedSample::Target::NewPerson:
        groups.add_sample(groups.add_group(s.person_id), s.embedding, s.face_id, s.photo_id);
        break;
      case StagedSample::Target::KeptPerson: {
        const std::optional<size_t> at = groups.find(s.person_id);
        if (!at)
          groups.add_sample(groups.add_group(s.person_id), s.embedding, s.face_id, s.photo_id);
        else if (groups[*at].samples.size() < kGroupSamples)
          groups.add_sample(*at, s.embedding, s.face_id, s.photo_id);
        break;
      }
    }
  }
}

namespace {

// A face of the photo with a crop file.
struct CroppedFace {
  int64_t id = 0;
  Bounds bounds{};
  std::string thumbnail_path;
};

Result<std::vector<CroppedFace>> cropped_faces(catalog::Database& db, int64_t photo_id) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id,box_x,box_y,box_width,box_height,thumbnail_path FROM faces "
                                             "WHERE photo_id=?1 AND thumbnail_path IS NOT NULL ORDER BY id"));
  st.bind(1, photo_id);
  std::vector<CroppedFace> faces;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    CroppedFace f;
    f.id = st.int64(0);
    for (int k = 0; k < 4; ++k) f.bounds[k] = static_cast<float>(st.real(1 + k));
    f.thumbnail_path = st.text(5);
    faces.push_back(std::move(f));
  }
  return faces;
}

// The progress row and the state the job emits after a photo (steps 8 and 9
// of a commit), under the caller's lock.
Result<FaceIndexState> record_progress(catalog::Database& db, const PendingPhoto& photo, IndexProgress& progress) {
  KAVRO_TRY(catalog::execute(db, "UPDATE face_index_state SET completed=?1,failed=?2,current_file=?3 WHERE id=1",
                             [&](catalog::Stmt& st) {
                               st.bind(1, progress.completed)
                                   .bind(2, progress.failed)
                                   .bind(3, util::text::shown_path(photo.path));
                             }));
  follow_own(db, progress.followed, photo.id);
  // Counts at most about once a second.
  const auto now = std::chrono::steady_clock::now();
  if (progress.cached_counts &&
      std::chrono::duration_cast<std::chrono::seconds>(now - progress.cached_counts->taken).count() == 0) {
    return state_with_counts(db, FaceCounts{progress.cached_counts->faces, progress.cached_counts->people});
  }
  std::optional<FaceCounts> counts;
  if (progress.followed.facts)
    counts = FaceCounts{progress.followed.facts->visible_faces(), progress.followed.facts->people_in_two_photos()};
  auto state = state_with_counts(db, counts);
  if (state.ok()) progress.cached_counts = CachedCounts{state->faces, state->people, now};
  return state;
}

// Writes the crop file of each face, named after the photo, one stamp and the
// face's position. On a failed write, none is left and the error is returned.
Result<std::vector<fs::path>> write_crops(const JobContext& job, int64_t photo_id,
                                          const std::vector<recognition::IndexedFace>& faces) {
  std::vector<fs::path> crops;
  const int64_t stamp = crop_stamp();
  for (size_t i = 0; i < faces.size(); ++i) {
    fs::path path = job.faces_dir / fmt::format("{}-{}-{}.jpg", photo_id, stamp, i);
    crops.push_back(path);
    auto st = imaging::write_rgb_jpeg(faces[i].crop, path, kCropQuality);
    if (!st.ok()) {
      delete_files(crops);
      return fail(st.error());
    }
  }
  return crops;
}

// A photo analysed before the current crop form: its faces, people and
// subjects stay as they are; each face with a crop that the new analysis
// finds again (as a kept face is found again) gets the new crop, under a new
// name, so that every view loads it. Faces not found again keep theirs. A
// photo that could not be analysed or cropped keeps everything and is tried
// again by the next run; it is not a failure of face indexing.
Result<FaceIndexState> commit_crops(const JobContext& job, const PendingPhoto& photo, const PhotoAnalysis& analysis,
                                    IndexProgress& progress) {
  const auto* analysed = std::get_if<AnalysedPhoto>(&analysis);
  std::vector<fs::path> crops;
  if (analysed) {
    auto written = write_crops(job, photo.id, analysed->faces);
    if (written.ok()) crops = std::move(*written);
    else analysed = nullptr;
  }
  std::vector<fs::path> delete_list = crops;
  auto result = [&]() -> Result<FaceIndexState> {
    auto lock = job.catalog->lock_catalog();
    auto& db = lock.db();
    if (analysed) {
      std::vector<fs::path> replaced;
      auto st = [&]() -> Status {
        catalog::Transaction tx(db);
        if (!tx.began().ok()) return fail(tx.began().error());
        KAVRO_ASSIGN_OR_RETURN(const std::vector<CroppedFace> kept, cropped_faces(db, photo.id));
        const auto refound = refind_preserved(analysed->faces, kept);
        std::vector<bool> used(crops.size(), false);
        for (size_t i = 0; i < refound.size(); ++i) {
          if (!refound[i]) continue;
          const CroppedFace& face = kept[*refound[i]];
          KAVRO_TRY(catalog::execute(db, "UPDATE faces SET thumbnail_path=?2 WHERE id=?1", [&](catalog::Stmt& st) {
            st.bind(1, face.id).bind(2, util::text::path_text(crops[i]));
          }));
          replaced.push_back(util::text::path_from_text(face.thumbnail_path));
          used[i] = true;
        }
        KAVRO_TRY(catalog::execute(db, "UPDATE photos SET face_crop_version=?2 WHERE id=?1",
                                   [&](catalog::Stmt& st) { st.bind(1, photo.id).bind(2, kFaceCropVersion); }));
        if (analysed->preview_refreshed) {
          KAVRO_TRY(
              library::save_renewed_preview(db, photo.id, imaging::kPreviewVersion, util::timefmt::now_rfc3339()));
        }
        // The covers and cards show the new files once the revision grows.
        KAVRO_TRY(catalog::bump_revision(db));
        KAVRO_TRY(tx.commit());
        delete_list.clear();
        for (size_t i = 0; i < crops.size(); ++i)
          if (!used[i]) delete_list.push_back(crops[i]);
        delete_list.insert(delete_list.end(), replaced.begin(), replaced.end());
        return {};
      }();
      (void)st;  // rolled back: the old crops stay, the new files go
    }
    ++progress.completed;
    return record_progress(db, photo, progress);
  }();
  delete_files(delete_list);
  return result;
}

}  // namespace

Result<FaceIndexState> commit_analysis(const JobContext& job, PersonGroups& groups,
                                       const PendingPhoto& photo, const PhotoAnalysis& analysis,
                                       IndexProgress& progress) {
  if (photo.refresh_crops) return commit_crops(job, photo, analysis, progress);
  const auto* analysed = std::get_if<AnalysedPhoto>(&analysis);
  std::optional<std::string> failure;
  if (const auto* f = std::get_if<FailedPhoto>(&analysis)) failure = f->error;

  // 1-2. Crops, before the lock.
  std::vector<fs::path> crops;
  if (analysed) {
    auto written = write_crops(job, photo.id, analysed->faces);
    if (written.ok()) crops = std::move(*written);
    else failure = written.error();
  }

  std::vector<fs::path> delete_list;
  auto result = [&]() -> Result<FaceIndexState> {
    auto lock = job.catalog->lock_catalog();
    auto& db = lock.db();

    // What others changed since the run's last step.
    follow_others(db, progress.followed);

    // 4. Reload the groups when a people edit happened since they were loaded.
    const uint64_t generation = job.edit_generation->load();
    if (generation != progress.groups_generation) {
      auto loaded = load_groups(db);
      if (loaded.ok()) {
        groups = std::move(*loaded);
        progress.groups_generation = generation;
        follow_from_now(db, progress.followed);
      } else if (!failure) {
        failure = loaded.error();
      }
    }

    bool committed = false;
    if (!failure && analysed) {
      std::vector<StagedSample> staged;
      auto st = store_analysis(db, groups, photo.id, *analysed, crops, delete_list, staged, job.thresholds);
      if (st.ok()) {
        apply_staged_samples(groups, std::move(staged));
        ++progress.completed;
        committed = true;
      } else {
        failure = st.error();
      }
    }
    if (failure) {
      // 5. Nothing refers to this call's crops, whatever happens next.
      delete_list = crops;
      ++progress.completed;
      ++progress.failed;
      KAVRO_TRY(mark_photo_failed(db, photo.id, *failure));
    }

    // 7.
    if (committed && analysed->preview_refreshed) {
      KAVRO_TRY(library::save_renewed_preview(db, photo.id, imaging::kPreviewVersion, util::timefmt::now_rfc3339()));
    }

    // 8-9.
    return record_progress(db, photo, progress);
  }();

  // 10. Outside the lock.
  delete_files(delete_list);
  return result;
}

}  // namespace kavro::indexing
