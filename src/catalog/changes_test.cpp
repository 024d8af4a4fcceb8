/*
 * Checks the change counts from both sides: how a statement's text maps to a set of counts, and
 * how writes to a real catalog file move those counts. The fixture opens a new catalog, whose
 * triggers do the counting, and its tests read the counts, run SQL, read them again and compare
 * the two readings or pass them to rows_changed. The migration tests instead rebuild an earlier
 * state of the file, close it and open it again, so that the opening itself has to repair it.
 * Cases in a table run in order on one database, so later ones depend on rows that earlier ones
 * left.
 */
#include "catalog/changes.h"

#include <gtest/gtest.h>

#include <cctype>

#include "catalog/open.h"
#include "support/catalog_file.h"
#include "support/catalog_fixture.h"
#include "support/temp_dir.h"

namespace kavro::catalog {
namespace {

namespace fs = std::filesystem;
using testing::scalar;
using testing::TempDir;

// A name that is not in kCounted adds 0 and so vanishes from the set without an error; a misspelt
// name in an expectation shows up only as a smaller set. bits({"folders", "album_exclusions"}) is
// 1<<2 | 1<<4 = 20.
TableSet bits(std::initializer_list<std::string_view> names) {
  TableSet out = 0;
  for (auto n : names) out |= table_bit(n);
  return out;
}

// Two results must stay apart here: an empty set (the text reads no table) and no set at all (it
// reads something that has no count, so nothing can be said about when it changes).
TEST(TablesRead, NamesAfterFromAndJoin) {
  struct Case {
    std::string sql;
    std::optional<TableSet> read;
  };
  // The names are looked up exactly as scanned. A dot belongs to a name, so
  // temp.description_matches is sought whole; the scan after FROM stops at once on the quote of
  // "photos", and the empty name has no bit. In p.fromage the letters FROM follow a dot and run on
  // into another letter, so they are no keyword. After FROM ( the scan goes on and finds the inner
  // FROM.
  const std::vector<Case> cases = {
      {"SELECT photo_id FROM photo_keywords WHERE keyword IN (?)", bits({"photo_keywords"})},
      {"p.id IN (SELECT photo_id FROM faces WHERE ignored=0 AND person_id=?)", bits({"faces"})},
      {"p.status='complete' AND p.folder_id IN (SELECT id FROM folders) AND p.id NOT IN "
       "(SELECT photo_id FROM album_exclusions WHERE album_id=?)",
       bits({"folders", "album_exclusions"})},
      {"SELECT p.id FROM album_photos ap\n JOIN photos p ON p.id=ap.photo_id", bits({"album_photos", "photos"})},
      {"select x from (select photo_id as x from photo_metadata)", bits({"photo_metadata"})},
      {"p.file_name LIKE 'from people%' AND p.id>0", bits({})},
      {"instr(p.file_name,'join albums')>0", bits({})},
      {"p.id IN (SELECT photo_id FROM temp.description_matches)", std::nullopt},
      {"p.id IN (SELECT photo_id FROM people)", std::nullopt},
      {"SELECT value FROM json_each(?1)", std::nullopt},
      {"SELECT 1 FROM \"photos\"", std::nullopt},
      {"p.fromage=1 AND p.joined=2", bits({})},
  };
  // Comparing the optionals tells 0 from none, which a comparison of the values alone would not.
  for (const auto& c : cases) EXPECT_EQ(tables_read(c.sql), c.read) << c.sql;
  // Several counts can watch one table, but each has its own bit: photos is 1<<0 and
  // photos(listed) is 1<<1, so a statement that reads photos is tied to the count of every change
  // alone.
  EXPECT_EQ(table_bit("photos(listed)") & bits({"photos"}), 0u);
  // The table people is counted only as people(merge), a name no FROM can yield, so a statement
  // reading people comes out as unknown rather than as depending on a partial count.
  EXPECT_EQ(table_bit("people"), 0u);
}

// Gives each test its own catalog with one folder, photo, person and album. These rows are
// inserted after the triggers exist, so some counts are already above 0 when a test starts; tests
// therefore compare readings instead of expecting absolute counts.
class TableChangesTest : public ::testing::Test {
 protected:
  // The folder goes in before the photo that refers to it. The ids are fixed at 1 because the
  // cases name them in their SQL.
  void SetUp() override {
    auto db = testing::open_catalog(t_ / "catalog.sqlite", t_ / "backups");
    ASSERT_TRUE(db.ok()) << db.error();
    db_.emplace(std::move(db).value());
    run("INSERT INTO folders(id,path,created_at) VALUES(1,'/lib','t');"
        "INSERT INTO photos(id,folder_id,path,file_name,status,created_at,updated_at) "
        "VALUES(1,1,'/lib/a.jpg','a.jpg','complete','t','t');"
        "INSERT INTO people(id,created_at,updated_at) VALUES(1,'t','t');"
        "INSERT INTO albums(id,name,created_at,updated_at) VALUES(1,'A','t','t');");
  }
  // ASSERT_TRUE leaves this helper, not the test that called it: after a failed statement the test
  // is marked failed but carries on.
  void run(const std::string& sql) {
    auto st = db_->exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
  }
  // Returns a value, so it cannot use ASSERT, which needs a void function. A reading that fails or
  // is incomplete is recorded as a failure and gives all zeros, which keeps the caller from
  // dereferencing an empty result.
  TableChanges now() {
    auto c = read_table_changes(*db_);
    EXPECT_TRUE(c.ok() && c->has_value());
    return c.ok() && c->has_value() ? **c : TableChanges{};
  }
  // The counts that differ between two readings.
  static TableSet moved(const TableChanges& a, const TableChanges& b) {
    TableSet out = 0;
    // Bit i stands for kCounted[i], the same order as table_bit, so the result can be compared
    // with bits() directly. A count that differs sets its bit once, however many rows the
    // statement changed.
    for (size_t i = 0; i < a.counts.size(); ++i)
      if (a.counts[i] != b.counts[i]) out |= TableSet{1} << i;
    return out;
  }
  // Declared before db_ so that it is destroyed after it: the connection is closed before the
  // directory holding its file goes.
  TempDir t_;
  std::optional<Database> db_;
};

// Each statement moves exactly the counts of what it changes.
TEST_F(TableChangesTest, EachWriteMovesTheCountsOfWhatItChanges) {
  const TableSet photos = bits({"photos"}), listed = bits({"photos(listed)"}), walked = bits({"photos(walked)"});
  struct Case {
    std::string sql;
    TableSet moves;
  };
  // An UPDATE OF trigger fires when a listed column is named in SET, even if its value stays the
  // same: folder_id=1 on photo 2 changes nothing yet moves both partial counts. The order matters
  // too. The keywords are deleted early and person 1 just before the end, so the last case, which
  // deletes the folder, finds no keyword and no person to change and expects neither count to
  // move.
  const std::vector<Case> cases = {
      {"INSERT INTO photos(id,folder_id,path,file_name,created_at,updated_at) VALUES(2,1,'/lib/b.jpg','b.jpg','t','t')",
       photos | listed | walked},
      {"UPDATE photos SET updated_at='u' WHERE id=1", photos},
      {"UPDATE photos SET file_name='c.jpg' WHERE id=2", photos | walked},
      {"UPDATE photos SET status='failed' WHERE id=2", photos | listed | walked},
      {"UPDATE photos SET thumbnail_path='/t/2.jpg' WHERE id=2", photos | listed},
      {"UPDATE photos SET capture_key='2024' WHERE id=2", photos | listed | walked},
      {"UPDATE photos SET folder_id=1 WHERE id=2", photos | listed | walked},
      {"UPDATE photos SET composition_status='complete' WHERE id=2", photos | walked},
      {"INSERT INTO photo_keywords(photo_id,keyword) VALUES(1,'sea')", bits({"photo_keywords"})},
      {"UPDATE photo_keywords SET keyword='lake'", bits({"photo_keywords"})},
      {"DELETE FROM photo_keywords", bits({"photo_keywords"})},
      {"INSERT INTO faces(id,photo_id,box_x,box_y,box_width,box_height,created_at) VALUES(1,1,0,0,1,1,'t')",
       bits({"faces"})},
      {"UPDATE faces SET person_id=1", bits({"faces"})},
      {"INSERT INTO photo_metadata(photo_id,version,status,read_at) VALUES(1,1,'complete','t')",
       bits({"photo_metadata"})},
      {"INSERT INTO album_photos(album_id,photo_id,added_at) VALUES(1,1,'t')", bits({"album_photos"})},
      {"INSERT INTO album_exclusions(album_id,photo_id,created_at) VALUES(1,2,'t')", bits({"album_exclusions"})},
      {"INSERT INTO photo_composition_overrides(photo_id,composition,created_at) VALUES(1,'single','t')",
       bits({"photo_composition_overrides"})},
      {"INSERT INTO photo_subjects(photo_id,box_x,box_y,box_width,box_height,confidence,face_pixels,detail,clear,face_id)"
       " VALUES(1,0,0,1,1,1,1,1,1,1)", bits({"photo_subjects"})},
      // A person's name, cover and its source count; other columns do not.
      {"UPDATE people SET name='Ana' WHERE id=1", bits({"people(merge)"})},
      {"UPDATE people SET representative_face_id=1 WHERE id=1", bits({"people(merge)"})},
      {"UPDATE people SET updated_at='u' WHERE id=1", 0},
      // A person deleted: the faces lose their person by the foreign key.
      {"DELETE FROM people WHERE id=1", bits({"faces", "people(merge)"})},
      {"UPDATE albums SET name='B'", 0},
      {"INSERT INTO settings(key,value) VALUES('x','1')", 0},
      // The folder's photos go with it, and every row of theirs.
      {"DELETE FROM folders WHERE id=1",
       bits({"folders", "photos", "photos(listed)", "photos(walked)", "album_photos", "album_exclusions", "faces", "photo_metadata",
             "photo_composition_overrides", "photo_subjects"})},
  };
  for (const auto& c : cases) {
    // Read again for each case, so that the comparison covers this statement alone. The whole set
    // is compared: a count that moves without being expected fails the case just as a missing one
    // does.
    const TableChanges before = now();
    run(c.sql);
    EXPECT_EQ(moved(before, now()), c.moves) << c.sql;
  }
}

// The counts of what is listed and of what a search that tests every photo
// reads name the photo they last changed, before and after.
TEST_F(TableChangesTest, TheListedCountNamesTheLastPhotoChanged) {
  // __builtin_ctz turns the single bit back into its index in kCounted: photos(listed) is 1<<1,
  // index 1, and photos(walked) is 1<<10, index 10. Its result is undefined for 0, so the name
  // must be one that kCounted holds.
  const size_t listed = static_cast<size_t>(__builtin_ctz(table_bit("photos(listed)")));
  const size_t walked = static_cast<size_t>(__builtin_ctz(table_bit("photos(walked)")));
  struct Case {
    std::string sql;
    std::array<int64_t, 2> last;
  };
  // An insert writes NEW.id to both places and a delete OLD.id to both, as there is only one side
  // to name; an update writes OLD.id, then NEW.id. Since id is among the columns of both counts,
  // moving photo 7 to 9 is recorded as {7, 9}. The update of updated_at fires neither trigger, so
  // that pair stays.
  const std::vector<Case> cases = {
      {"INSERT INTO photos(id,folder_id,path,file_name,created_at,updated_at) VALUES(7,1,'/lib/b.jpg','b.jpg','t','t')",
       {7, 7}},
      {"UPDATE photos SET status='failed' WHERE id=1", {1, 1}},
      {"UPDATE photos SET id=9 WHERE id=7", {7, 9}},
      {"UPDATE photos SET updated_at='u' WHERE id=1", {7, 9}},  // not a listed column: as it was
      {"DELETE FROM photos WHERE id=9", {9, 9}},
  };
  for (const auto& c : cases) {
    run(c.sql);
    EXPECT_EQ(now().last_rows[listed], c.last) << c.sql;
    EXPECT_EQ(now().last_rows[walked], c.last) << c.sql;
  }
  // The person the fixture added is the last row of the people's count.
  const size_t people = static_cast<size_t>(__builtin_ctz(table_bit("people(merge)")));
  EXPECT_EQ(now().last_rows[people], (std::array<int64_t, 2>{1, 1}));
  // The rest stay at {0, 0} for one of two reasons: their triggers never write the ids, as with
  // photos and folders, or no row of their table has been changed, as with faces.
  for (size_t i = 0; i < kCounted.size(); ++i) {
    if (i == listed || i == walked || i == people) continue;
    EXPECT_EQ(now().last_rows[i], (std::array<int64_t, 2>{0, 0})) << kCounted[i].name;
  }
}

// A change written through another connection to the same file moves the counts too.
TEST_F(TableChangesTest, AnotherConnectionsWritesAreCounted) {
  const TableChanges before = now();
  // This connection is opened directly, without the catalog opening and its migration. It still
  // counts, because the triggers are stored in the file's schema and run in whichever connection
  // writes.
  auto other = Database::open((t_ / "catalog.sqlite").native(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.ok());
  // SQLite keeps the foreign_keys setting per connection, so the new one has to set it for itself.
  ASSERT_TRUE(other->exec("PRAGMA foreign_keys=ON; INSERT INTO photo_keywords(photo_id,keyword) VALUES(1,'sea')").ok());
  EXPECT_EQ(moved(before, now()), bits({"photo_keywords"}));
}

// The rows of every change since an earlier reading are named while the
// ring of slots still holds them all, whichever connection made them; a
// count that moved without naming rows, or further than the ring holds,
// names none.
TEST_F(TableChangesTest, TheRowsOfTheLatestChangesAreNamed) {
  // With photo 1 of the fixture this makes four photos, enough for statements that change several
  // rows. The loop below takes its first reading after this insert, so these changes are not in
  // any answer.
  run("INSERT INTO photos(id,folder_id,path,file_name,created_at,updated_at) VALUES"
      "(2,1,'/lib/b.jpg','b.jpg','t','t'),(3,1,'/lib/c.jpg','c.jpg','t','t'),(4,1,'/lib/d.jpg','d.jpg','t','t')");
  auto repeated = [](int64_t n, const std::string& sql) {
    std::string out;
    for (int64_t i = 0; i < n; ++i) out += sql + ";";
    return out;
  };
  using Rows = std::optional<std::vector<int64_t>>;
  struct Case {
    std::string sql;
    TableSet tables;
    Rows rows;
  };
  const TableSet walked = bits({"photos(walked)"});
  // A count that did not move adds nothing and does no harm: updated_at leaves photos(walked)
  // alone and gives an empty list, not none, and folders may be asked about as long as it stays
  // still. Three keyword changes name photos 1, 2 and 1, which sort and merge to {1, 2}. Moving
  // photo 4 to 9 gives both ids. The two repeated cases sit on either side of the limit: 256
  // changes just fill the ring, as change 300 would take slot 300 % 256 = 44, while 257 are
  // refused before the slots are read.
  const std::vector<Case> cases = {
      {"UPDATE photos SET status='failed' WHERE id IN (2,3)", walked, std::vector<int64_t>{2, 3}},
      {"UPDATE photos SET status='complete' WHERE id=3", walked, std::vector<int64_t>{3}},
      {"UPDATE photos SET id=9 WHERE id=4; UPDATE photos SET file_name='e.jpg' WHERE id=2", walked,
       std::vector<int64_t>{2, 4, 9}},
      {"UPDATE photos SET updated_at='u'", walked, std::vector<int64_t>{}},
      {"UPDATE photos SET updated_at='v'", bits({"photos"}), std::nullopt},
      {"INSERT INTO photo_keywords(photo_id,keyword) VALUES(1,'sea'),(2,'sea'); DELETE FROM photo_keywords WHERE photo_id=1",
       bits({"photo_keywords", "photos(walked)"}), std::vector<int64_t>{1, 2}},
      {"INSERT INTO photo_subjects(photo_id,box_x,box_y,box_width,box_height,confidence,face_pixels,detail,clear)"
       " VALUES(3,0,0,1,1,1,1,1,1),(9,0,0,1,1,1,1,1,0);"
       "INSERT INTO photo_composition_overrides(photo_id,composition,created_at) VALUES(1,'single','t')",
       bits({"photo_subjects", "photo_composition_overrides"}), std::vector<int64_t>{1, 3, 9}},
      {repeated(kRowsKept, "UPDATE photos SET capture_key='k' WHERE id=3"), walked, std::vector<int64_t>{3}},
      {repeated(kRowsKept + 1, "UPDATE photos SET capture_key='k' WHERE id=3"), walked, std::nullopt},
      {"UPDATE photos SET capture_key='k'", bits({"photos(walked)", "folders"}), std::vector<int64_t>{1, 2, 3, 9}},
      {"UPDATE folders SET path='/pictures'; UPDATE photos SET capture_key='k'", bits({"photos(walked)", "folders"}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each answer covers the span from this reading to the one taken after the statement, so
    // changes of earlier cases that still lie in the slots are left out by their change number.
    const TableChanges before = now();
    run(c.sql);
    auto rows = rows_changed(*db_, before, now(), c.tables);
    ASSERT_TRUE(rows.ok()) << rows.error();
    // The repeated statements run to thousands of characters, so a failure message shows just
    // their start.
    EXPECT_EQ(*rows, c.rows) << c.sql.substr(0, 200);
  }
  // Through another connection, and read back from a reading before both.
  const TableChanges before = now();
  // One change through each connection makes the count move by two. That is past the shortcut for
  // a single change, so the answer has to come from the slots, including the one the other
  // connection filled.
  run("UPDATE photos SET status='failed' WHERE id=1");
  auto other = Database::open((t_ / "catalog.sqlite").native(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->exec("UPDATE photos SET status='failed' WHERE id=2").ok());
  auto rows = rows_changed(*db_, before, now(), walked);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (Rows{std::vector<int64_t>{1, 2}}));
  // The counts moved back (the catalog was replaced by an older one): none.
  rows = rows_changed(*db_, now(), before, walked);
  // The count moved by a negative number, which is an answer of none and not a failure: the call
  // itself succeeds.
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, std::nullopt);
}

// Without the table (or one of its rows) the counts cannot be read, so nothing
// derived from them is reused.
TEST_F(TableChangesTest, MissingRowsOrTableReadAsUnknown) {
  // A reading is complete only when all 12 bits have been seen, a mask of (1<<12) - 1 = 4095.
  // Without the faces row it gives an empty optional, though the query worked.
  run("DELETE FROM table_changes WHERE name='faces'");
  auto missing_row = read_table_changes(*db_);
  ASSERT_TRUE(missing_row.ok());
  EXPECT_FALSE(missing_row->has_value());
  // Without the slots of a count's latest changes, only the last one is named.
  run("INSERT INTO table_changes(name) VALUES('faces')");
  // With the row back, at the default count of 0, readings are complete again. This one stays the
  // starting point for both calls that follow.
  const TableChanges before = now();
  // With its slots gone the trigger's second UPDATE matches no row, which is no error, so the
  // write succeeds and table_changes still moves by one. A single change is answered from
  // last_rows without looking at the slots.
  run("DELETE FROM table_change_rows WHERE name='photos(walked)'; UPDATE photos SET status='failed' WHERE id=1");
  auto one = rows_changed(*db_, before, now(), table_bit("photos(walked)"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, (std::optional<std::vector<int64_t>>{{1}}));
  // Counted from the same earlier reading, the count has now moved by 3. The slots are searched, 0
  // changes are found, and since 0 is not 3 the answer is none rather than a partial list.
  run("UPDATE photos SET status='complete' WHERE id=1; UPDATE photos SET status='failed' WHERE id=1");
  auto two = rows_changed(*db_, before, now(), table_bit("photos(walked)"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, std::nullopt);
  // The count is still 3 ahead, so rows_changed has to query the dropped table and fails. This
  // table goes first because now() still needs table_changes. No counted table may be written
  // after this point, as its triggers would name a table that is gone.
  run("DROP TABLE table_change_rows");
  EXPECT_FALSE(rows_changed(*db_, before, now(), table_bit("photos(walked)")).ok());
  // A missing table makes the query itself fail, unlike a missing row, which reads as an empty
  // optional.
  run("DROP TABLE table_changes");
  EXPECT_FALSE(read_table_changes(*db_).ok());
}

// The counts of the rows hung on photos name the photo of the row last
// changed, before and after.
TEST_F(TableChangesTest, TheCountsOfRowsOfPhotosNameThePhotoLastChanged) {
  run("INSERT INTO photos(id,folder_id,path,file_name,created_at,updated_at) VALUES(2,1,'/lib/b.jpg','b.jpg','t','t')");
  struct Case {
    std::string_view count;
    std::string sql;
    std::array<int64_t, 2> last;
  };
  // The ids are those of the photo, not of the row: face 5 never appears, only photos 1 and 2.
  // Moving a row from one photo to another names both, {2, 1}, since what each of them has is then
  // out of date. Each statement touches exactly one row, which the check for one more change
  // relies on.
  const std::vector<Case> cases = {
      {"photo_keywords", "INSERT INTO photo_keywords(photo_id,keyword) VALUES(2,'sea')", {2, 2}},
      {"photo_keywords", "UPDATE photo_keywords SET photo_id=1 WHERE photo_id=2", {2, 1}},
      {"photo_keywords", "DELETE FROM photo_keywords WHERE photo_id=1", {1, 1}},
      {"faces", "INSERT INTO faces(id,photo_id,box_x,box_y,box_width,box_height,created_at) VALUES(5,1,0,0,1,1,'t')",
       {1, 1}},
      {"faces", "UPDATE faces SET photo_id=2 WHERE id=5", {1, 2}},
      {"faces", "DELETE FROM faces WHERE id=5", {2, 2}},
      {"album_photos", "INSERT INTO album_photos(album_id,photo_id,added_at) VALUES(1,2,'t')", {2, 2}},
      {"album_photos", "DELETE FROM album_photos", {2, 2}},
      {"photo_metadata", "INSERT INTO photo_metadata(photo_id,version,status,read_at) VALUES(2,1,'complete','t')",
       {2, 2}},
      {"photo_metadata", "UPDATE photo_metadata SET event_name='Trip' WHERE photo_id=2", {2, 2}},
  };
  for (const auto& c : cases) {
    const TableChanges before = now();
    run(c.sql);
    const TableChanges after = now();
    const size_t i = static_cast<size_t>(__builtin_ctz(table_bit(c.count)));
    EXPECT_EQ(after.counts[i], before.counts[i] + 1) << c.sql;
    EXPECT_EQ(after.last_rows[i], c.last) << c.sql;
  }
}

// A catalog whose rows of photos were counted, as an earlier build did, by
// triggers that did not name the photo gets the ones that do when opened:
// each later change of those tables counts once, from the count it had, and
// names its photo; a second opening changes nothing.
TEST(TableChangesMigration, TriggersThatOnlyCountedRowsOfPhotosAreReplacedWhenOpened) {
  TempDir t;
  const fs::path file = t / "catalog.sqlite";
  // The six counts whose row_column is photo_id. Their triggers have photo_ in the name, so they
  // can exist beside the older ones, and the migration has to drop those by name.
  std::vector<std::string> tables;
  for (const Counted& c : kCounted)
    if (c.row_column != "id") tables.emplace_back(c.table);
  {
    auto db = testing::open_catalog(file, t / "backups");
    ASSERT_TRUE(db.ok()) << db.error();
    // The earlier build's triggers and counts, in place of this build's.
    std::string earlier;
    // Puts the catalog back to counting alone: the new triggers go and simpler ones under the
    // shorter names take their place. The block around this closes the connection, so the next
    // opening starts from the file.
    for (const auto& table : tables) {
      for (const std::string event : {"insert", "update", "delete"}) {
        earlier += "DROP TRIGGER " + table + "_counted_photo_" + event + ";";
        std::string when = event;
        for (auto& ch : when) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        earlier += "CREATE TRIGGER " + table + "_counted_" + event + " AFTER " + when + " ON " + table +
                   " BEGIN UPDATE table_changes SET changes=changes+1 WHERE name='" + table + "'; END;";
      }
      // A count other than 0 shows that the migration keeps the row it finds: INSERT OR IGNORE
      // leaves 7 standing.
      earlier += "UPDATE table_changes SET changes=7 WHERE name='" + table + "';";
    }
    ASSERT_TRUE(db->exec(earlier).ok());
  }
  auto db = testing::open_catalog(file, t / "backups");
  ASSERT_TRUE(db.ok()) << db.error();
  // Three triggers for each of 12 counts make 36. Had the old ones stayed beside the new, there
  // would be 18 more.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE '%_counted_%'"),
            std::to_string(3 * kCounted.size()));
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE '%_counted_photo_%'"),
            std::to_string(3 * tables.size()));
  const std::string schema = scalar(*db, "SELECT group_concat(sql,';') FROM sqlite_master");
  db = testing::open_catalog(file, t / "backups");
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(scalar(*db, "SELECT group_concat(sql,';') FROM sqlite_master"), schema);
  ASSERT_TRUE(db->exec("INSERT INTO folders(id,path,created_at) VALUES(1,'/lib','t');"
                       "INSERT INTO photos(id,folder_id,path,file_name,created_at,updated_at) "
                       "VALUES(3,1,'/lib/a.jpg','a.jpg','t','t');"
                       "INSERT INTO albums(id,name,created_at,updated_at) VALUES(1,'A','t','t');"
                       "INSERT INTO album_photos(album_id,photo_id,added_at) VALUES(1,3,'t');"
                       "INSERT INTO faces(photo_id,box_x,box_y,box_width,box_height,created_at) VALUES(3,0,0,1,1,'t');"
                       "INSERT INTO photo_keywords(photo_id,keyword) VALUES(3,'sea');"
                       "INSERT INTO photo_metadata(photo_id,version,status,read_at) VALUES(3,1,'complete','t');"
                       "INSERT INTO photo_composition_overrides(photo_id,composition,created_at) VALUES(3,'single','t');"
                       "INSERT INTO photo_subjects(photo_id,box_x,box_y,box_width,box_height,confidence,face_pixels,"
                       "detail,clear) VALUES(3,0,0,1,1,1,1,1,1)")
                  .ok());
  // One insert into each table must give 7 + 1 = 8. With an old trigger still in place the same
  // insert would count twice and give 9. The ids are both 3, the photo, for an insert names it on
  // both sides.
  EXPECT_EQ(scalar(*db, "SELECT group_concat(name||'='||changes||':'||last_old_id||':'||last_id,' ') FROM "
                        "(SELECT * FROM table_changes WHERE name IN ('album_photos','faces','photo_keywords',"
                        "'photo_metadata','photo_composition_overrides','photo_subjects') ORDER BY name)"),
            "album_photos=8:3:3 faces=8:3:3 photo_composition_overrides=8:3:3 photo_keywords=8:3:3 "
            "photo_metadata=8:3:3 photo_subjects=8:3:3");
}

// A catalog whose counts that record their rows were kept, as an earlier
// build did, by triggers that named the last row alone, without the slots of
// the latest changes, gains the slots and the triggers that fill them when
// opened; the other triggers stay as they were, and a second opening changes
// nothing.
TEST(TableChangesMigration, TriggersThatNamedTheLastRowAloneAreMadeAgainWhenOpened) {
  TempDir t;
  const fs::path file = t / "catalog.sqlite";
  std::string kept_as_they_were;
  {
    auto db = testing::open_catalog(file, t / "backups");
    ASSERT_TRUE(db.ok()) << db.error();
    std::string earlier = "DROP TABLE table_change_rows;";
    // Rewrites each recording trigger from its own stored text, so the test follows the current
    // statements and need not hold a copy of them.
    for (const auto& row : testing::rows(*db, "SELECT name,sql FROM sqlite_master WHERE type='trigger' AND "
                                              "sql LIKE '%table_change_rows%' ORDER BY name")) {
      // Cuts from the second UPDATE up to the closing END and joins what is left, so the body
      // keeps its update of table_changes alone. The stored text has no closing semicolon, which
      // is why one is added.
      const size_t from = row[1].find(" UPDATE table_change_rows"), to = row[1].rfind(" END");
      ASSERT_NE(from, std::string::npos);
      earlier += "DROP TRIGGER " + row[0] + ";" + row[1].substr(0, from) + row[1].substr(to) + ";";
    }
    ASSERT_TRUE(db->exec(earlier).ok());
    // The triggers that do not mention last_id include those of photos, folders and
    // album_exclusions. Their statements already match, so the opening must skip them.
    kept_as_they_were = scalar(*db, "SELECT group_concat(name||':'||sql,';') FROM sqlite_master WHERE type='trigger' "
                                    "AND sql NOT LIKE '%last_id%' ORDER BY name");
  }
  auto db = testing::open_catalog(file, t / "backups");
  ASSERT_TRUE(db.ok()) << db.error();
  size_t recording = 0;
  for (const Counted& c : kCounted) recording += c.records_row;
  // Nine of the counts record their rows, so 9 * 256 = 2304 slots are made, each at -1 because
  // nothing has been counted into them yet.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM table_change_rows WHERE change=-1"),
            std::to_string(recording * static_cast<size_t>(kRowsKept)));
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND sql LIKE '%table_change_rows%'"),
            std::to_string(3 * recording));
  EXPECT_EQ(scalar(*db, "SELECT group_concat(name||':'||sql,';') FROM sqlite_master WHERE type='trigger' "
                        "AND sql NOT LIKE '%last_id%' ORDER BY name"),
            kept_as_they_were);
  const TableChanges before = **read_table_changes(*db);
  // Two inserted photos move the count by two, so the answer {3, 5} can come only from slots that
  // the remade triggers filled; last_rows would name photo 5 alone.
  ASSERT_TRUE(db->exec("INSERT INTO folders(id,path,created_at) VALUES(1,'/lib','t');"
                       "INSERT INTO photos(id,folder_id,path,file_name,created_at,updated_at) VALUES"
                       "(3,1,'/lib/a.jpg','a.jpg','t','t'),(5,1,'/lib/b.jpg','b.jpg','t','t')")
                  .ok());
  auto rows = rows_changed(*db, before, **read_table_changes(*db), table_bit("photos(walked)"));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (std::optional<std::vector<int64_t>>{{3, 5}}));
  const std::string schema = scalar(*db, "SELECT group_concat(sql,';') FROM sqlite_master");
  // Taken after the slots hold real changes: an opening that filled them afresh would put them
  // back to -1 and lose the rows a reader could still ask for.
  const std::string slots = scalar(*db, "SELECT group_concat(name||slot||':'||change||':'||id,' ') FROM table_change_rows");
  db = testing::open_catalog(file, t / "backups");
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(scalar(*db, "SELECT group_concat(sql,';') FROM sqlite_master"), schema);
  EXPECT_EQ(scalar(*db, "SELECT group_concat(name||slot||':'||change||':'||id,' ') FROM table_change_rows"), slots);
}

// A version-5 catalog as the previous build wrote it, without the change
// counts, gains them when it is opened: every count starts at 0, writes move
// them from then on, and a second opening changes nothing.
TEST(TableChangesMigration, APreviousCatalogGainsTheCountsWhenOpened) {
  TempDir t;
  const fs::path file = t / "catalog.sqlite";
  {
    auto db = testing::open_catalog(file, t / "backups");
    ASSERT_TRUE(db.ok()) << db.error();
    std::string drop;
    for (const auto& row : testing::rows(*db, "SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE '%_counted_%'"))
      drop += "DROP TRIGGER " + row[0] + ";";
    // The triggers are dropped before the rows go in. Left in place, they would try to update the
    // dropped table and the inserts would fail.
    ASSERT_TRUE(db->exec(drop + "DROP TABLE table_changes;"
                                "INSERT INTO folders(id,path,created_at) VALUES(1,'/lib','t');"
                                "INSERT INTO photos(id,folder_id,path,file_name,status,created_at,updated_at) "
                                "VALUES(1,1,'/lib/a.jpg','a.jpg','complete','t','t');")
                    .ok());
    // Confirms the starting state, so that what is found after the next opening was made by that
    // opening.
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name='table_changes' OR name LIKE '%_counted_%'"),
              "0");
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), "5");
  }
  auto db = testing::open_catalog(file, t / "backups");
  ASSERT_TRUE(db.ok()) << db.error();
  // Counts start at 0 even though a photo is already stored: they number the changes made since
  // the triggers exist, not the rows of the table.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM table_changes WHERE changes=0"), std::to_string(kCounted.size()));
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE '%_counted_%'"),
            std::to_string(3 * kCounted.size()));
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM photos"), "1");
  // The version is the same before and after, so the opening cannot tell from it whether the
  // counts are there; they are created wherever they are missing.
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), "5");
  ASSERT_TRUE(db->exec("UPDATE photos SET status='failed'").ok());
  // The one photo's status is a column of both partial counts, so three counts go to 1.
  EXPECT_EQ(scalar(*db, "SELECT group_concat(name||'='||changes,' ') FROM table_changes WHERE changes>0"),
            "photos=1 photos(listed)=1 photos(walked)=1");
  const std::string schema = scalar(*db, "SELECT group_concat(sql,';') FROM sqlite_master");
  db = testing::open_catalog(file, t / "backups");
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(scalar(*db, "SELECT group_concat(sql,';') FROM sqlite_master"), schema);
  EXPECT_EQ(scalar(*db, "SELECT group_concat(name||'='||changes,' ') FROM table_changes WHERE changes>0"),
            "photos=1 photos(listed)=1 photos(walked)=1");
}

}  // namespace
}  // namespace kavro::catalog
