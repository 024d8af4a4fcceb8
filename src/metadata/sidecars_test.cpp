/*
 * Runs apply_sidecars against a catalog file holding four photo rows in two folders, then reads
 * the sidecar columns back as text to compare. The first test is one sequence of calls on the same
 * rows: every call starts from what the one before left, so their order matters to the expected
 * counts. The second test makes one row's update fail through a trigger and checks that no sidecar
 * was recorded and that the connection is usable again.
 */
#include "metadata/sidecars.h"

#include <gtest/gtest.h>

#include "catalog/open.h"
#include "catalog/revision.h"
#include "support/catalog_file.h"
#include "support/catalog_fixture.h"
#include "support/temp_dir.h"

namespace kavro::metadata {
namespace {

using testing::rows;

// googletest builds a new fixture object per test, so the rows one test changes are not seen by
// the other. db_ is declared after temp_ and is therefore destroyed before it.
class Sidecars : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing::open_catalog(temp_ / "catalog.sqlite", temp_ / "backups");
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = std::move(*db);
    // Photo 4 sits in folder 2, so it shows whether a call for folder 1 reaches into another
    // source.
    ASSERT_TRUE(db_.exec("INSERT INTO folders(id,path,created_at) VALUES(1,'/lib','t'),(2,'/other','t');"
                         "INSERT INTO photos(id,folder_id,path,file_name,status,created_at,updated_at) VALUES"
                         "(1,1,'/lib/IMG_1.JPG','IMG_1.JPG','complete','t','t'),"
                         "(2,1,'/lib/IMG_2.jpg','IMG_2.jpg','complete','t','t'),"
                         "(3,1,'/lib/IMG_3.png','IMG_3.png','complete','t','t'),"
                         "(4,2,'/other/IMG_4.jpg','IMG_4.jpg','complete','t','t');")
                    .ok());
  }
  // Ordered by id, so photo n is at index n - 1; an unset column reads as the text "NULL".
  std::vector<std::vector<std::string>> columns() {
    return rows(db_, "SELECT id, sidecar_path, sidecar_signature FROM photos ORDER BY id");
  }

  testing::TempDir temp_;
  catalog::Database db_;
};

TEST_F(Sidecars, RecordsChangesAndClearsRemovedOnes) {
  auto before = catalog::catalog_revision(db_);
  SidecarMap first{{"/lib/IMG_1.JPG", {"/lib/IMG_1.JPG.xmp", "10:1"}},
                   {"/lib/IMG_1", {"/lib/IMG_1.xmp", "20:2"}},  // the full-name sidecar wins
                   {"/lib/IMG_2", {"/lib/IMG_2.XMP", "30:3"}},
                   {"/lib/img_3", {"/lib/img_3.xmp", "40:4"}},  // keys compare with case
                   {"/other/IMG_4", {"/other/IMG_4.xmp", "50:5"}}};
  // Photos 1 and 2 find an entry. Photo 3 does not, because "img_3" differs in case, and photo 4
  // has an entry but belongs to folder 2, hence a count of 2.
  auto n = apply_sidecars(db_, 1, first);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(columns(), (std::vector<std::vector<std::string>>{{"1", "/lib/IMG_1.JPG.xmp", "10:1"},
                                                              {"2", "/lib/IMG_2.XMP", "30:3"},
                                                              {"3", "NULL", "NULL"},
                                                              {"4", "NULL", "NULL"}}));

  // The same map again changes nothing; a new signature and a deleted
  // sidecar count one each.
  EXPECT_EQ(*apply_sidecars(db_, 1, first), 0);
  SidecarMap second{{"/lib/IMG_1.JPG", {"/lib/IMG_1.JPG.xmp", "11:1"}}};
  EXPECT_EQ(*apply_sidecars(db_, 1, second), 2);
  EXPECT_EQ(columns()[0], (std::vector<std::string>{"1", "/lib/IMG_1.JPG.xmp", "11:1"}));
  EXPECT_EQ(columns()[1], (std::vector<std::string>{"2", "NULL", "NULL"}));
  // `before` was read ahead of the first call, so this covers all three calls above.
  EXPECT_EQ(catalog::catalog_revision(db_).value(), before.value());

  // With no sidecar found at all, the source's photos that still record one
  // are cleared, whichever of the two they record, and those of another
  // source are left.
  ASSERT_TRUE(db_.exec("UPDATE photos SET sidecar_signature='9:9' WHERE id=3;"
                       "UPDATE photos SET sidecar_path='/other/IMG_4.xmp',sidecar_signature='5:5' WHERE id=4")
                  .ok());
  // Photo 1 records both columns and photo 3 a signature alone; photo 2 is already clear and is
  // not counted.
  EXPECT_EQ(*apply_sidecars(db_, 1, {}), 2);
  EXPECT_EQ(columns(), (std::vector<std::vector<std::string>>{{"1", "NULL", "NULL"},
                                                              {"2", "NULL", "NULL"},
                                                              {"3", "NULL", "NULL"},
                                                              {"4", "/other/IMG_4.xmp", "5:5"}}));
  EXPECT_EQ(*apply_sidecars(db_, 1, {}), 0);
}

TEST_F(Sidecars, AFailureKeepsNothingAndNamesItself) {
  // RAISE(ABORT) undoes the refused statement but leaves the transaction open, so an update
  // already made to photo 1 goes away only if apply_sidecars rolls back itself.
  ASSERT_TRUE(db_.exec("CREATE TRIGGER refuse BEFORE UPDATE OF sidecar_path ON photos WHEN NEW.id = 2 "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .ok());
  SidecarMap map{{"/lib/IMG_1", {"/lib/IMG_1.xmp", "1:1"}}, {"/lib/IMG_2", {"/lib/IMG_2.xmp", "2:2"}}};
  auto n = apply_sidecars(db_, 1, map);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "Could not record XMP sidecars: refused");
  EXPECT_EQ(columns()[0], (std::vector<std::string>{"1", "NULL", "NULL"}));
  // A transaction left open by the failed call would still hold the connection here.
  EXPECT_FALSE(db_.in_transaction());
}

}  // namespace
}  // namespace kavro::metadata
