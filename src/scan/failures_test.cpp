/*
 * Checks the failure list against a catalog filled by plain SQL inserts. The fixture's helpers
 * write the rows, taking the catalog lock for one statement at a time; one test then compares the
 * command's JSON for a mix of stages, and the other calls photo_failures directly to check the
 * order and the cut at 200.
 */
#include "scan/failures.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/catalog_fixture.h"

namespace kavro::scan {
namespace {

class FailureList : public testing::AppFixture {
 protected:
  // ASSERT_TRUE leaves only this helper: a failed insert marks the test as failed, but the test's
  // body runs on.
  void sql(const std::string& s) {
    auto lock = state().lock_catalog();
    auto r = lock.db().exec(s);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // The two reasons go into the statement as raw SQL, so a caller passes NULL or a text with its
  // own quotes, as in "'x'"; path and status are quoted here. The folder id is fixed at 1, and the
  // query joins folders, so that row must exist for the photo to be listed.
  void photo(int id, const std::string& path, const std::string& status, const std::string& reason,
             const std::string& face_status = "pending", const std::string& face_reason = "NULL") {
    sql(fmt::format("INSERT INTO photos(id,folder_id,path,file_name,status,failure_reason,face_status,"
                    "face_failure_reason,created_at,updated_at) VALUES({},1,'{}','x','{}',{},'{}',{},'t','t')",
                    id, path, status, reason, face_status, face_reason));
  }
};

TEST_F(FailureList, EveryStageByPath) {
  sql("INSERT INTO folders(id,path,created_at) VALUES(1,'/lib','t')");
  photo(1, "/lib/d.jpg", "failed", "'Could not decode image: bad'");
  photo(2, "/lib/b.jpg", "failed", "NULL");
  photo(3, "/lib/c.jpg", "complete", "NULL", "failed", "NULL");
  photo(4, "/lib/a.jpg", "complete", "NULL", "failed", "'No face model'");
  photo(5, "/lib/e.jpg", "complete", "NULL");
  // Failed in both stages, yet only its scan line is expected, since the face branch wants a
  // complete photo.
  photo(6, "/lib/f.jpg", "failed", "'x'", "failed", "'not listed: the scan failed'");
  // Only photo 4 gives a line, with the default reason: photo 5's row is under another model
  // version, and photo 3 has a vector, which counts as described whatever its bytes are.
  sql("INSERT INTO photo_descriptions(photo_id,model_version,vector,failure_reason,described_at) VALUES"
      "(4,'embeddinggemma-2-q8-1/140',NULL,NULL,'t'),"
      "(5,'embeddinggemma-2-q8-1/139',NULL,'an older model','t'),"
      "(3,'embeddinggemma-2-q8-1/140',x'00',NULL,'t')");
  sql("INSERT INTO scan_issues(folder_id,path,stage,reason) VALUES(1,'/lib/locked','Discovery','Could not read')");
  // Details that could not be read: listed as the details summary counts them
  // (this version only), and a read photo is not.
  sql("INSERT INTO photo_metadata(photo_id,version,status,failure_reason,read_at) VALUES"
      "(5,1,'failed','/lib/e.jpg is not a JPEG, PNG, or HEIF file','t'),(3,1,'complete',NULL,'t'),"
      "(4,0,'failed','an older details version','t'),(1,1,'failed',NULL,'t')");

  auto r = call("get_photo_failures");
  ASSERT_TRUE(r.ok()) << r.error();
  core::Json expected = core::Json::array();
  auto line = [&](const char* stage, const char* path, const char* reason) {
    core::Json j;
    j["stage"] = stage;
    j["path"] = path;
    j["reason"] = reason;
    expected.push_back(j);
  };
  line("Face indexing", "/lib/a.jpg", "No face model");
  line("Search by description", "/lib/a.jpg", "Could not describe this photo");
  line("Photo scan", "/lib/b.jpg", "Could not read this photo");
  line("Face indexing", "/lib/c.jpg", "Could not index faces in this photo");
  line("Photo scan", "/lib/d.jpg", "Could not decode image: bad");
  line("Photo scan", "/lib/f.jpg", "x");
  line("Discovery", "/lib/locked", "Could not read");
  line("Photo details", "/lib/e.jpg", "/lib/e.jpg is not a JPEG, PNG, or HEIF file");
  line("Photo details", "/lib/d.jpg", "Could not read the details of this photo");
  // Lines with the same path come in no fixed order.
  ASSERT_EQ(r->size(), expected.size());
  // Compares the lists as sorted texts, so the order in which lines were added to `expected` does
  // not matter.
  auto sorted = [](core::Json a) {
    std::vector<std::string> v;
    for (auto& x : a) v.push_back(x.dump());
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(*r), sorted(expected));
  // The two lines of a.jpg fill places 0 and 1 in either order, so place 2 is certain to be b.jpg
  // if the list is ordered by path.
  EXPECT_EQ(r->at(2).dump(), expected[2].dump());
}

TEST_F(FailureList, CutAtTwoHundred) {
  sql("INSERT INTO folders(id,path,created_at) VALUES(1,'/lib','t')");
  // Names run from 249 down to 000, so rows returned in the order of insertion would not pass for
  // rows sorted by path.
  std::string batch = "BEGIN;";
  for (int i = 0; i < 250; ++i)
    batch += fmt::format("INSERT INTO photos(folder_id,path,file_name,status,failure_reason,created_at,updated_at) "
                         "VALUES(1,'/lib/{:03}.jpg','x','failed','r','t','t');",
                         249 - i);
  sql(batch + "COMMIT;");
  auto lock = state().lock_catalog();
  auto list = photo_failures(lock.db());
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().path, "/lib/000.jpg");
  // Three padded digits make text order equal number order: the first 200 of 000 to 249 end at
  // 199.
  EXPECT_EQ(list->back().path, "/lib/199.jpg");
}

}  // namespace
}  // namespace kavro::scan
