/*
 * Runs commit_analysis against a real catalog and a crop directory on disk, then compares what it
 * left in the tables, the crop files and the in-memory person groups. The fixture carries its job,
 * groups and progress from one commit to the next inside a test, so counts add up and a later
 * photo can match people started by an earlier one. Checks read through q and one, which take the
 * catalog lock themselves; a test that needs the database directly locks it in an inner block that
 * ends before the next commit or query. Most photos are made from hand-set boxes and embeddings,
 * so a test decides in advance which faces match.
 */
#include "indexing/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "catalog/revision.h"
#include "imaging/decode.h"
#include "imaging/preview.h"
#include "recognition/engine.h"
#include "recognition/models.h"
#include "support/catalog_fixture.h"
#include "support/face_rows.h"
#include "support/paths.h"

namespace kavro::indexing {
namespace {

namespace fs = std::filesystem;
using testing::axis;
using testing::rows;
using testing::scalar;
using testing::toward;

// A square of kCropSide with three bytes per pixel, all set to v. The buffer length must agree
// with width and height for the crop to be written as JPEG; the failure test breaks exactly that.
imaging::RgbImage grey_crop(uint8_t v = 128) {
  imaging::RgbImage img;
  img.width = img.height = recognition::kCropSide;
  img.pixels.assign(size_t(img.width) * img.height * 3, v);
  return img;
}

// Every face made here gets the same grey crop, so tests tell crops apart by path and by file
// count, not by picture.
recognition::IndexedFace face_at(recognition::Bounds b, std::vector<float> embedding,
                                 float confidence = 0.9f) {
  recognition::IndexedFace f;
  f.embedding = std::move(embedding);
  f.crop = grey_crop();
  f.bounds = b;
  f.confidence = confidence;
  return f;
}

// One subject per face, pointing at it.
AnalysedPhoto analysed(std::vector<recognition::IndexedFace> faces) {
  AnalysedPhoto a;
  for (size_t i = 0; i < faces.size(); ++i) {
    recognition::Subject s;
    // The link is an index into a.faces, so the faces must keep the order they were passed in.
    s.face = i;
    s.bounds = faces[i].bounds;
    s.confidence = faces[i].confidence;
    s.face_pixels = 100;
    s.detail = 0.5f;
    a.subjects.push_back(s);
  }
  // Moved only after the loop, which still reads bounds and confidence from faces.
  a.faces = std::move(faces);
  return a;
}

constexpr recognition::Bounds kLeft{0.1f, 0.1f, 0.2f, 0.2f};
// kLeft spans x 0.1 to 0.3 and this one 0.6 to 0.8, so the two never overlap and cannot be taken
// for the same face by position.
constexpr recognition::Bounds kRight{0.6f, 0.1f, 0.2f, 0.2f};

// Fixture with one folder and one photo, /lib/a.jpg, already in the catalog. It plays the part of
// an indexing run: commit passes the same job_, groups_ and progress_ each time, and known_person
// seeds people and reloads groups_ to match the tables.
class FaceWriter : public testing::AppFixture {
 protected:
  // The base set-up comes first because everything after it uses state(). The lock is taken last
  // and held to the end of the function, while the folder and photo rows are added.
  void SetUp() override {
    AppFixture::SetUp();
    fs::create_directories(state().faces_dir);
    // The job refers to the same edit generation as the application state, so a bump made through
    // state() is visible to the next commit.
    job_ = JobContext{state().catalog_connection, state().faces_dir, state().edit_generation};
    auto lock = state().lock_catalog();
    folder_ = testing::add_folder(lock.db(), "/lib");
    photo_ = testing::add_photo(lock.db(), folder_, "/lib/a.jpg");
  }

  // Photo 0 means the fixture's own photo. Another id goes with the path /lib/other.jpg, so a test
  // that passes one should add its row under that path.
  Result<FaceIndexState> commit(const PhotoAnalysis& a, int64_t photo = 0) {
    PendingPhoto p{photo ? photo : photo_, photo ? "/lib/other.jpg" : "/lib/a.jpg", std::nullopt};
    return commit_analysis(job_, groups_, p, a, progress_);
  }

  // Values come back as text, with SQL NULL as the string "NULL", which is what the expected rows
  // are written against.
  std::vector<std::vector<std::string>> q(const std::string& sql) {
    auto lock = state().lock_catalog();
    return rows(lock.db(), sql);
  }
  std::string one(const std::string& sql) {
    auto lock = state().lock_catalog();
    return scalar(lock.db(), sql);
  }
  // Counts what is on disk instead of the paths in the catalog, so a leftover crop that no face
  // row points at still shows up.
  size_t crop_files() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(state().faces_dir)) ++n;
    return n;
  }
  // A person with one stored face of the active version at `embedding`.
  int64_t known_person(std::vector<float> embedding, std::optional<std::string> name = std::nullopt,
                       int64_t photo = 0) {
    auto lock = state().lock_catalog();
    auto& db = lock.db();
    // With no photo given, the face goes on a photo of its own. The number of groups makes the
    // path unique: three calls in a row on an empty catalog give known0, known1 and known2.
    if (!photo)
      photo = testing::add_photo(db, folder_, "/lib/known" + std::to_string(groups_.size()) + ".jpg");
    int64_t person = testing::add_person(db, name);
    testing::add_face(db, {.photo = photo,
                           .person = person,
                           .blob = recognition::encode_embedding(embedding),
                           .model_version = recognition::face_model_version(640)});
    // Without this reload groups_ would not know the person just added to the tables, and the next
    // commit could not match a face to them.
    groups_ = *load_groups(db);
    return person;
  }

  JobContext job_;
  // Changed in place by commits: matched faces add samples and new people add groups, so its size
  // and sample counts are checked directly.
  PersonGroups groups_;
  // Adds up over the commits of one test, so expected totals depend on how many came before.
  IndexProgress progress_;
  int64_t folder_ = 0;
  int64_t photo_ = 0;
};

// On an empty catalog the first commit starts one person per face. The second finds the same
// embeddings, so people and faces stay at n while the crop files are replaced.
TEST_F(FaceWriter, RealPhotoTwiceKeepsPeopleAndReplacesCrops) {
  auto engine = recognition::FaceEngine::create(640);
  ASSERT_TRUE(engine.ok()) << engine.error();
  auto decoded =
      imaging::decode_photo(testing::source_dir() / "tests/data/downloads/photos/sample1.jpg");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  auto scene = (*engine)->analyze_scene(imaging::to_rgb_image(*decoded));
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_FALSE(scene->faces.empty());
  // Copies the faces and subjects, so the same analysis can be committed twice. With the last
  // field true, the photo row is expected to get its thumbnail_version.
  AnalysedPhoto a{scene->faces, scene->subjects, true};
  const size_t n = a.faces.size();

  auto first = commit(a);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->completed, 1);
  EXPECT_EQ(first->faces, int64_t(n));
  EXPECT_EQ(crop_files(), n);
  EXPECT_EQ(
      q("SELECT face_status,face_model_version,face_failure_reason,thumbnail_version,composition_status "
        "FROM photos")[0],
      (std::vector<std::string>{"complete", recognition::face_model_version(640), "NULL",
                                "preview-1024-lanczos-jpeg85-v2", "complete"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM photo_subjects"), std::to_string(a.subjects.size()));
  EXPECT_EQ(one("SELECT COUNT(*) FROM people"), std::to_string(n));
  EXPECT_EQ(one("SELECT COUNT(*) FROM people WHERE representative_face_id IS NULL"), "0");
  EXPECT_EQ(q("SELECT completed,failed,current_file FROM face_index_state")[0],
            (std::vector<std::string>{"1", "0", "/lib/a.jpg"}));
  for (const auto& row : q("SELECT thumbnail_path FROM faces")) EXPECT_TRUE(fs::exists(row[0])) << row[0];
  auto old_crops = q("SELECT thumbnail_path FROM faces");

  // If both commits shared a stamp, the new crops could take the old names and the check that the
  // old paths are gone would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a new crop stamp
  auto second = commit(a);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(one("SELECT COUNT(*) FROM people"), std::to_string(n));  // the faces found their people
  EXPECT_EQ(one("SELECT COUNT(*) FROM faces"), std::to_string(n));
  // An equal file count together with the missing old paths shows replacement: neither leftovers
  // nor lost crops.
  EXPECT_EQ(crop_files(), n);
  for (const auto& row : old_crops) EXPECT_FALSE(fs::exists(row[0]));
  // Commits are counted, not distinct photos, so the same photo done twice gives 2.
  EXPECT_EQ(second->completed, 2);
}

// The interface reloads its tiles when the revision grows, and a tile's URL
// carries the photo's updated_at: a rewritten preview must have its new
// updated_at by the time any reader can see the grown revision. The catalog
// is locked from before the analysis commits until the state is read, so the
// revision the state reports already comes with the new key.
TEST_F(FaceWriter, RewrittenPreviewHasItsNewKeyAtTheReportedRevision) {
  const int64_t before = std::stoll(one("SELECT value FROM settings WHERE key='catalog_revision'"));
  // The fixture writes "t" as updated_at. No real time looks like that, so a later difference
  // means the commit set it.
  ASSERT_EQ(one("SELECT updated_at FROM photos WHERE id=" + std::to_string(photo_)), "t");

  AnalysedPhoto kept = analysed({});
  auto unchanged = commit(kept);
  ASSERT_TRUE(unchanged.ok()) << unchanged.error();
  EXPECT_GT(unchanged->revision, before);
  // The revision grew, yet the tile's key is still "t" and no preview version was recorded,
  // because this analysis did not rewrite the preview.
  EXPECT_EQ(one("SELECT updated_at||'/'||ifnull(thumbnail_version,'none') FROM photos WHERE id=" +
                std::to_string(photo_)),
            "t/none");

  AnalysedPhoto rewritten = analysed({});
  // The one difference from the commit before, so the new updated_at and thumbnail_version come
  // from this flag.
  rewritten.preview_refreshed = true;
  auto refreshed = commit(rewritten);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  EXPECT_GT(refreshed->revision, unchanged->revision);
  // The revision handed back must equal the stored one; a lower number would make a reader think
  // it still has to reload.
  EXPECT_EQ(std::to_string(refreshed->revision), one("SELECT value FROM settings WHERE key='catalog_revision'"));
  EXPECT_NE(one("SELECT updated_at FROM photos WHERE id=" + std::to_string(photo_)), "t");
  EXPECT_EQ(one("SELECT thumbnail_version FROM photos WHERE id=" + std::to_string(photo_)),
            "preview-1024-lanczos-jpeg85-v2");
}

TEST_F(FaceWriter, NamedFaceIsRefoundAndKeepsItsPerson) {
  int64_t ana = known_person(toward(0.2f, 3), "Ana", photo_);
  fs::path old_crop = state().faces_dir / "old.jpg";
  {
    auto lock = state().lock_catalog();
    // No WHERE is needed, since Ana's face is the single row in the table at this point.
    testing::exec_ok(lock.db(), "UPDATE faces SET thumbnail_path='" + old_crop.string() + "'");
  }
  // A real file has to stand at the old path, or the later check that it was deleted would prove
  // nothing.
  ASSERT_TRUE(imaging::write_rgb_jpeg(grey_crop(), old_crop, 90).ok());
  const std::string kept_id = one("SELECT id FROM faces");
  // Two new faces overlap the kept one; the closer takes it, the other is new.
  auto a = analysed(
      {face_at({0.13f, 0.1f, 0.2f, 0.2f}, axis(0)), face_at({0.11f, 0.1f, 0.2f, 0.2f}, axis(1), 0.95f)});
  auto r = commit(a);
  ASSERT_TRUE(r.ok()) << r.error();
  // The kept row is older and sorts first. So the analysis's second face is faces[0] and its first
  // face is faces[1], which is why the subject check at the end expects the ids in reverse.
  auto faces = q("SELECT id,person_id,box_x,confidence FROM faces ORDER BY id");
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0][0], kept_id);
  EXPECT_EQ(faces[0][1], std::to_string(ana));
  // The kept row takes over the new detection's box. The tolerance is there because 0.11f widened
  // to double is not exactly 0.11.
  EXPECT_NEAR(std::stod(faces[0][2]), 0.11, 1e-6);
  EXPECT_NE(faces[1][1], std::to_string(ana));
  EXPECT_FALSE(fs::exists(old_crop));
  // The kept face's new embedding joined Ana's group after the commit.
  ASSERT_EQ(groups_[0].person_id, ana);
  EXPECT_EQ(groups_[0].samples.size(), 2u);
  EXPECT_EQ(one("SELECT representative_face_id FROM people WHERE id=" + std::to_string(ana)), kept_id);
  // Subjects point at the face rows each face ended up with.
  EXPECT_EQ(one("SELECT group_concat(face_id) FROM (SELECT face_id FROM photo_subjects ORDER BY id)"),
            faces[1][0] + "," + faces[0][0]);
}

TEST_F(FaceWriter, IdentificationRules) {
  // Bea, Cal and Dan are loaded in this order, and the check on groups_[0] at the end relies on
  // Bea being first.
  int64_t bea = known_person(toward(0.95f, 3));
  int64_t cal = known_person(axis(9));
  int64_t dan = known_person(axis(10));
  // Face 1 matches Bea; face 2 also resembles Bea but she is already in the
  // photo, so it starts a new person; face 3 lies between two people.
  std::vector<float> between(recognition::kEmbeddingSize, 0.0f);
  // 0.5 + 0.5 = 1, so the vector has unit length, with about 0.707 on axis 9 and the same on axis
  // 10. It is equally like Cal and Dan, and neither may win.
  between[9] = between[10] = std::sqrt(0.5f);
  auto a = analysed({face_at(kLeft, axis(0)), face_at(kRight, toward(0.96f, 4)),
                     face_at({0.3f, 0.6f, 0.2f, 0.2f}, between)});
  const std::string people_before = one("SELECT COUNT(*) FROM people");
  ASSERT_TRUE(commit(a).ok());
  // Filtered by photo because the three known people have faces on photos of their own; ordered by
  // id to follow the order of the analysis.
  auto persons = q("SELECT person_id FROM faces WHERE photo_id=" + std::to_string(photo_) + " ORDER BY id");
  ASSERT_EQ(persons.size(), 3u);
  EXPECT_EQ(persons[0][0], std::to_string(bea));
  EXPECT_NE(persons[1][0], std::to_string(bea));
  EXPECT_NE(persons[2][0], std::to_string(cal));
  EXPECT_NE(persons[2][0], std::to_string(dan));
  // Two more people: one for face 2 and one for face 3. Face 1 went to Bea, so the three known
  // people become five.
  EXPECT_EQ(std::stoi(one("SELECT COUNT(*) FROM people")), std::stoi(people_before) + 2);
  // The people started here are in the groups for the rest of the run.
  EXPECT_EQ(groups_.size(), 5u);
  // Bea's group holds her stored sample and face 1. Face 2 resembles her too but must not be
  // added.
  EXPECT_EQ(groups_[0].samples.size(), 2u);
}

TEST_F(FaceWriter, FaceLikeARejectedDetectionIsStoredRejected) {
  {
    auto lock = state().lock_catalog();
    // Stored under the 1280 model version, while known_person uses 640, so a rejection has to
    // count across versions. The assignment "removed" lets the query below pick out the new row by
    // "automatic".
    testing::add_face(lock.db(), {.photo = photo_,
                                  .blob = recognition::encode_embedding(axis(0)),
                                  .model_version = recognition::face_model_version(1280),
                                  .ignored = 1,
                                  .rejected = 1,
                                  .assignment = "removed"});
  }
  ASSERT_TRUE(commit(analysed({face_at(kRight, toward(0.9f, 2))})).ok());
  auto row =
      q("SELECT person_id,thumbnail_path,ignored,rejected FROM faces WHERE assignment_source='automatic'");
  ASSERT_EQ(row.size(), 1u);
  // In column order: no person, no crop path, ignored and rejected. The face is remembered, so it
  // is not lost, but it starts nobody.
  EXPECT_EQ(row[0], (std::vector<std::string>{"NULL", "NULL", "1", "1"}));
  EXPECT_EQ(crop_files(), 0u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM people"), "0");
  // Its subject is left out of the composition.
  EXPECT_EQ(one("SELECT COUNT(*) FROM photo_subjects"), "0");
}

TEST_F(FaceWriter, FailuresKeepTheOldFacesAndCount) {
  ASSERT_TRUE(commit(analysed({face_at(kLeft, axis(0))})).ok());
  const auto before = q("SELECT id,thumbnail_path FROM faces");
  ASSERT_EQ(before.size(), 1u);

  // The worker's failure.
  auto r = commit(FailedPhoto{"Could not decode image: broken"});
  ASSERT_TRUE(r.ok()) << r.error();
  // A failed photo counts as completed too, so completed is 2 with failed at 1.
  EXPECT_EQ(r->completed, 2);
  EXPECT_EQ(r->failed, 1);
  EXPECT_EQ(q("SELECT face_status,face_failure_reason,face_model_version IS NOT NULL FROM photos")[0],
            (std::vector<std::string>{"failed", "Could not decode image: broken", "1"}));

  // The second crop cannot be written: the first one goes too.
  auto bad = analysed({face_at(kLeft, axis(0)), face_at(kRight, axis(1))});
  // Ten bytes are far fewer than width times height times three, so this crop cannot be saved,
  // while faces[0] still has a full buffer.
  bad.faces[1].crop.pixels.resize(10);
  r = commit(bad);
  // A photo that fails is still an ok result: the failure is recorded on the photo and in the
  // counts, and the run can go on.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->failed, 2);
  const std::string reason = one("SELECT face_failure_reason FROM photos");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(reason.rfind("Could not save JPEG: ", 0), 0u) << reason;
  EXPECT_EQ(q("SELECT id,thumbnail_path FROM faces"), before);
  EXPECT_EQ(crop_files(), 1u);
  // Three commits in this test, of which the worker's failure and the unwritable crop make two
  // failures.
  EXPECT_EQ(q("SELECT completed,failed FROM face_index_state")[0], (std::vector<std::string>{"3", "2"}));
}

// A photo analysed before the current crop form: the faces that the analysis
// finds again get its crops and nothing else of the photo changes; a face not
// found again keeps its crop; the crops of new detections are not kept.
TEST_F(FaceWriter, OldCropsAreCutAgainAndNothingElseChanges) {
  int64_t ana = known_person(axis(3), "Ana", photo_);
  ASSERT_TRUE(commit(analysed({face_at(kRight, axis(0))})).ok());
  {
    auto lock = state().lock_catalog();
    // Ana's face has a crop of the earlier form; a rejected face has none.
    testing::exec_ok(lock.db(), "UPDATE faces SET thumbnail_path='" + (state().faces_dir / "1-5-0.jpg").string() +
                                    "' WHERE person_id=" + std::to_string(ana));
    // This rejected row sits at kLeft, x 0.1 to 0.3, and the detection at x 0.11 covers 0.19 of
    // that 0.2 width. It must still end up without a crop.
    testing::add_face(lock.db(), {.photo = photo_, .box = kLeft, .ignored = 1, .rejected = 1});
    // A NULL version marks the photo's crops as being of the earlier form.
    testing::exec_ok(lock.db(), "UPDATE photos SET face_crop_version=NULL");
  }
  ASSERT_TRUE(imaging::write_rgb_jpeg(grey_crop(10), state().faces_dir / "1-5-0.jpg", 90).ok());
  // Leaves out thumbnail_path, the one face column allowed to change, which crops_before keeps
  // apart. hex() turns the embedding blob into text that can be compared.
  const std::string faces_sql =
      "SELECT id,photo_id,box_x,box_y,box_width,box_height,hex(embedding),model_version,person_id,"
      "assignment_source,ignored,rejected,confidence FROM faces ORDER BY id";
  const auto faces_before = q(faces_sql);
  const auto people_before = q("SELECT * FROM people ORDER BY id");
  const auto subjects_before = q("SELECT * FROM photo_subjects ORDER BY id");
  const auto crops_before = q("SELECT id,thumbnail_path FROM faces ORDER BY id");
  const int64_t revision = std::stoll(one("SELECT value FROM settings WHERE key='catalog_revision'"));
  const size_t groups_before = groups_.size();

  struct Case {
    const char* name;
    PhotoAnalysis analysis;
    // The failing case must come first: it leaves face_crop_version NULL and the crops alone, so
    // the second case starts from the same state.
    bool refreshed;
  } cases[] = {
      {"not analysed", FailedPhoto{"Could not read image: gone"}, false},
      // Ana's face (the known face's box) moved a little, the automatic one at
      // kRight is not found, and one more detection is new.
      {"analysed", analysed({face_at({0.11f, 0.1f, 0.2f, 0.2f}, axis(7)), face_at({0.4f, 0.6f, 0.2f, 0.2f}, axis(8))}),
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a new crop stamp
    // Calls commit_analysis directly because commit cannot set the last field, which here asks for
    // new crops in place of a full re-indexing.
    PendingPhoto p{photo_, "/lib/a.jpg", std::nullopt, true};
    // Taken afresh in each round, since progress_ already counts the earlier commits.
    const int64_t completed = progress_.completed, failed = progress_.failed;
    auto r = commit_analysis(job_, groups_, p, c.analysis, progress_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(progress_.completed, completed + 1);
    EXPECT_EQ(progress_.failed, failed) << "not a failure of face indexing";
    EXPECT_EQ(q(faces_sql), faces_before);
    EXPECT_EQ(q("SELECT * FROM people ORDER BY id"), people_before);
    EXPECT_EQ(q("SELECT * FROM photo_subjects ORDER BY id"), subjects_before);
    EXPECT_EQ(groups_.size(), groups_before);
    EXPECT_EQ(one("SELECT face_status FROM photos WHERE id=" + std::to_string(photo_)), "complete");
    const auto crops = q("SELECT id,thumbnail_path FROM faces ORDER BY id");
    ASSERT_EQ(crops.size(), crops_before.size());
    if (!c.refreshed) {
      EXPECT_EQ(crops, crops_before);
      EXPECT_EQ(one("SELECT face_crop_version IS NULL FROM photos WHERE id=" + std::to_string(photo_)), "1");
      EXPECT_EQ(crop_files(), 2u);
      continue;
    }
    EXPECT_EQ(one("SELECT face_crop_version FROM photos WHERE id=" + std::to_string(photo_)), kFaceCropVersion);
    EXPECT_GT(std::stoll(one("SELECT value FROM settings WHERE key='catalog_revision'")), revision);
    for (size_t i = 0; i < crops.size(); ++i) {
      // Column 8 of faces_sql is person_id. Both lists are ordered by id and no row was added or
      // removed, so index i is the same face in each.
      const bool ana_face = faces_before[i][8] == std::to_string(ana);
      if (ana_face) {
        EXPECT_NE(crops[i][1], crops_before[i][1]) << "Ana's face has the new crop";
        EXPECT_TRUE(fs::exists(crops[i][1]));
        EXPECT_FALSE(fs::exists(crops_before[i][1])) << "its old crop is gone";
      } else {
        EXPECT_EQ(crops[i][1], crops_before[i][1]) << "not found again: kept";
      }
    }
    EXPECT_EQ(crop_files(), 2u) << "Ana's new crop and the kept one; the new detection's went";
  }
}

TEST_F(FaceWriter, TransactionFailureRollsBackAndDeletesItsCrops) {
  ASSERT_TRUE(commit(analysed({face_at(kLeft, axis(0))})).ok());
  const auto before = q("SELECT id,person_id,thumbnail_path FROM faces");
  const size_t groups_before = groups_.size();
  {
    auto lock = state().lock_catalog();
    // Makes SQLite refuse the subject rows, so the commit fails in the database although both
    // crops are valid. RAISE(ABORT) undoes just the failing statement, so the rest goes only if
    // the writer rolls back its transaction.
    testing::exec_ok(lock.db(),
                     "CREATE TRIGGER no_subjects BEFORE INSERT ON photo_subjects "
                     "BEGIN SELECT RAISE(ABORT, 'subjects are read-only'); END;");
  }
  auto r = commit(analysed({face_at(kLeft, axis(5)), face_at(kRight, axis(6))}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->failed, 1);
  // The reason is on the photo row although the face changes were undone, so it is written outside
  // the transaction that rolled back.
  EXPECT_EQ(one("SELECT face_failure_reason FROM photos"),
            "Could not save composition: subjects are read-only");
  EXPECT_EQ(q("SELECT id,person_id,thumbnail_path FROM faces"), before);
  EXPECT_EQ(one("SELECT COUNT(*) FROM people"), "1");
  // The two new faces resemble nobody known. Had their people stayed in the groups, later photos
  // could be matched to people who are not in the catalog.
  EXPECT_EQ(groups_.size(), groups_before);
  EXPECT_EQ(crop_files(), 1u);
}

TEST_F(FaceWriter, NoFacesLeavesOnlyPreservedOnes) {
  int64_t named = known_person(axis(3), "Eve", photo_);
  (void)named;
  ASSERT_TRUE(commit(analysed({face_at(kRight, axis(0))})).ok());
  ASSERT_EQ(one("SELECT COUNT(*) FROM faces"), "2");
  AnalysedPhoto empty;
  // A person seen without a usable face: its face index is never set, and the row is expected with
  // a NULL face_id.
  recognition::Subject faceless;
  faceless.confidence = 0.9f;
  faceless.face_pixels = 100;
  faceless.detail = 0.5f;
  empty.subjects.push_back(faceless);
  ASSERT_TRUE(commit(empty).ok());
  EXPECT_EQ(q("SELECT p.name FROM faces f JOIN people p ON p.id=f.person_id"),
            (std::vector<std::vector<std::string>>{{"Eve"}}));
  // The automatic face went together with its crop, and Eve's seeded face never had a file.
  EXPECT_EQ(crop_files(), 0u);
  EXPECT_EQ(one("SELECT face_status FROM photos WHERE id=" + std::to_string(photo_)), "complete");
  EXPECT_EQ(one("SELECT COUNT(*) FROM photo_subjects WHERE face_id IS NULL"), "1");
}

TEST_F(FaceWriter, PeopleEditReloadsGroupsAndCountsAreCached) {
  ASSERT_TRUE(commit(analysed({face_at(kLeft, axis(0))})).ok());
  // One face is stored now. The last check expects this same number although a second face has
  // been added by then.
  const int64_t faces_first = progress_.cached_counts->faces;
  // A people edit moves the face to someone else; the next photo must see it.
  int64_t fay = 0;
  {
    auto lock = state().lock_catalog();
    fay = testing::add_person(lock.db(), "Fay");
    testing::exec_ok(lock.db(),
                     "UPDATE faces SET person_id=" + std::to_string(fay) + ", assignment_source='moved'");
    // The edit above was made in plain SQL, so the generation is raised by hand. Without it the
    // commit would go on using groups_, where the face still belongs to the first person.
    state().edit_generation->fetch_add(1);
  }
  int64_t other = 0;
  {
    auto lock = state().lock_catalog();
    other = testing::add_photo(lock.db(), folder_, "/lib/other.jpg");
  }
  auto r = commit(analysed({face_at(kLeft, toward(0.99f, 2))}), other);
  ASSERT_TRUE(r.ok()) << r.error();
  // The progress remembers the generation its groups were loaded at; 1 shows that the reload took
  // place.
  EXPECT_EQ(progress_.groups_generation, 1u);
  EXPECT_EQ(one("SELECT person_id FROM faces WHERE photo_id=" + std::to_string(other)), std::to_string(fay));
  // Within the same second the counts are the cached ones.
  EXPECT_EQ(r->faces, faces_first);
}

}  // namespace
}  // namespace kavro::indexing
