// Change counts of the tables that album members are gathered from: one row
// per table in table_changes, bumped by triggers on every insert, update and
// delete of that table, whichever connection or process writes it. A reader
// that kept something it derived from some tables can tell, from the counts it
// read before deriving it, whether those tables have changed since; the
// catalog revision moves with every change the interface sees, these only
// with a change of their own table.
//
// Thread-safety: the functions use the connection they are given, under the
// catalog lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::catalog {

// What has a change count: a table, every change of its rows, or (with
// columns) only the rows' insertion, deletion and the updates that name one of
// those columns.
struct Counted {
  std::string_view name;  // the row of table_changes; the table's own name when it counts every change
  std::string_view table;
  std::string_view columns;  // empty: every update
  bool records_row = false;  // whether the row also names the last row changed (its id before and after)
  // The column named as the row's id: the row's own id, or for a table of
  // rows hung on photos the photo the row belongs to.
  std::string_view row_column = "id";
};

// The counts, in the order of their bits. "photos(listed)" counts the changes
// of what tells whether a photo is listed and how: its folder, scan status,
// capture key and whether it has a thumbnail; "photos(walked)" those of what
// a search that tests every photo reads of it (see search::KeptSearches);
// "people(merge)" those of what the face run keeps of a person beside its
// faces (see indexing::KeptGroups): whether it is named, its cover and where
// the cover came from.
inline constexpr std::array<Counted, 12> kCounted = {{
    {"photos", "photos", ""},
    {"photos(listed)", "photos", "id,folder_id,status,capture_key,thumbnail_path", true},
    {"folders", "folders", ""},
    {"album_photos", "album_photos", "", true, "photo_id"},
    {"album_exclusions", "album_exclusions", ""},
    {"faces", "faces", "", true, "photo_id"},
    {"photo_keywords", "photo_keywords", "", true, "photo_id"},
    {"photo_metadata", "photo_metadata", "", true, "photo_id"},
    {"photo_composition_overrides", "photo_composition_overrides", "", true, "photo_id"},
    {"photo_subjects", "photo_subjects", "", true, "photo_id"},
    {"photos(walked)", "photos", "id,folder_id,status,capture_key,file_name,composition_status", true},
    {"people(merge)", "people", "id,name,representative_face_id,representative_source", true},
}};

// A set of counts, one bit each in kCounted order.
using TableSet = uint32_t;

// The bit of a count by its name; 0 for any other name.
TableSet table_bit(std::string_view name);

// The counts of the tables a statement's text reads, every change of them:
// every name after FROM or JOIN (outside quotes), or none when one of them is
// not a table counted so.
std::optional<TableSet> tables_read(std::string_view sql);

// The counts as read at one moment, in kCounted order.
struct TableChanges {
  std::array<int64_t, kCounted.size()> counts{};
  // For a count that records its row: the id of the last row changed before
  // and after the change (the same id but for an update of the id; for the
  // tables of rows hung on photos, the photo's id); 0 when nothing was
  // changed yet. A reader that holds rows as of one count and finds the next
  // can read just that row, or what that photo has, again.
  std::array<std::array<int64_t, 2>, kCounted.size()> last_rows{};
  // Whether every table of `tables` has the same count in both.
  bool same(const TableChanges& other, TableSet tables) const;
  bool operator==(const TableChanges&) const = default;
};

// How many of the latest changes of a count that records its row keep that
// row, in table_change_rows: one slot per change number modulo this, so that
// a reader some changes behind (a scan or an analysis writes a batch of
// photos at a time) can read just the rows they touched again.
inline constexpr int64_t kRowsKept = 256;

// The tables, their rows and the triggers that keep them, created where
// missing, and triggers an earlier build made otherwise made again;
// idempotent (an opening that finds them as they should be writes nothing
// of them), run by the catalog opening after every counted table exists.
// Every insert, update and delete of a counted table adds one to its counts,
// whichever connection or process makes it. Failure: "Database migration
// failed: {}".
Status migrate_table_changes(Database& db);

// The current counts and last rows; none when one of the rows is missing (then nothing
// derived may be reused). Failure: "Could not read the table changes: {}"
// (also when the table is missing).
Result<std::optional<TableChanges>> read_table_changes(Database& db);

// The rows named by every change of the counts of `tables` after `then` up
// to `now` (each change's row before and after, as last_rows names them),
// sorted and without repeats; none when one of those counts moved but does
// not record its row, moved back, moved by more than kRowsKept, or has a
// change whose slot no longer holds it (written over by later changes, or
// missing) or names no row. A count that moved by one is answered from `now`
// alone. Failure: "Could not read the table changes: {}".
Result<std::optional<std::vector<int64_t>>> rows_changed(Database& db, const TableChanges& then,
                                                        const TableChanges& now, TableSet tables);

}  // namespace kavro::catalog
