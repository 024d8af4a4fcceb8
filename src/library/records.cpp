/*
 * Each function hands catalog::execute or the connection one SQL statement, with values bound by
 * placeholder number rather than pasted into the text. The two photo writers and the issue writer
 * are upserts, so a repeated scan updates the existing row instead of adding a second. Nothing
 * here opens a transaction, so a caller whose writes must stand or fall together has to open one
 * around them.
 */
#include "library/records.h"

namespace kavro::library {

// On a known path the row keeps its id, so faces that refer to it stay attached, and created_at,
// absent from the update list, keeps its first value. A null size or time overwrites the old one
// here.
Status save_read_photo(catalog::Database& db, const PhotoRow& photo, std::string_view preview_version,
                       std::string_view now) {
  return catalog::execute(
      db,
      "INSERT INTO photos(folder_id,path,source_relative_path,file_name,size_bytes,modified_at,status,"
      "failure_reason,thumbnail_path,thumbnail_version,created_at,updated_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,'complete',NULL,?7,?8,?9,?9) "
      "ON CONFLICT(path) DO UPDATE SET folder_id=excluded.folder_id,"
      "source_relative_path=excluded.source_relative_path,file_name=excluded.file_name,"
      "size_bytes=excluded.size_bytes,modified_at=excluded.modified_at,status='complete',failure_reason=NULL,"
      "thumbnail_path=excluded.thumbnail_path,thumbnail_version=excluded.thumbnail_version,"
      "updated_at=excluded.updated_at",
      [&](catalog::Stmt& st) {
        // Nine values fill twelve columns: status and failure_reason are literals, and ?9 serves
        // both timestamps.
        st.bind(1, photo.folder_id)
            .bind(2, photo.path)
            .bind(3, photo.source_relative_path)
            .bind(4, photo.file_name)
            .bind(5, photo.size_bytes)
            .bind(6, photo.modified_at)
            .bind(7, photo.preview_path)
            .bind(8, preview_version)
            .bind(9, now);
      });
}

Status save_failed_photo(catalog::Database& db, const PhotoRow& photo, std::string_view reason,
                         std::string_view now) {
  // COALESCE takes the new value unless it is null: with 500 stored, an empty size_bytes leaves
  // 500, while 700 replaces it. thumbnail_version is not in the update list, so an existing row
  // keeps its own.
  return catalog::execute(
      db,
      "INSERT INTO photos(folder_id,path,source_relative_path,file_name,size_bytes,modified_at,status,"
      "failure_reason,thumbnail_path,thumbnail_version,created_at,updated_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,'failed',?7,?8,NULL,?9,?9) "
      "ON CONFLICT(path) DO UPDATE SET folder_id=excluded.folder_id,"
      "source_relative_path=excluded.source_relative_path,file_name=excluded.file_name,"
      "size_bytes=COALESCE(excluded.size_bytes,photos.size_bytes),"
      "modified_at=COALESCE(excluded.modified_at,photos.modified_at),status='failed',"
      "failure_reason=excluded.failure_reason,"
      "thumbnail_path=COALESCE(excluded.thumbnail_path,photos.thumbnail_path),updated_at=excluded.updated_at",
      [&](catalog::Stmt& st) {
        // From ?7 on the numbering differs from save_read_photo: here ?7 is the reason and ?8 the
        // preview path.
        st.bind(1, photo.folder_id)
            .bind(2, photo.path)
            .bind(3, photo.source_relative_path)
            .bind(4, photo.file_name)
            .bind(5, photo.size_bytes)
            .bind(6, photo.modified_at)
            .bind(7, reason)
            .bind(8, photo.preview_path)
            .bind(9, now);
      });
}

Status delete_photo(catalog::Database& db, int64_t photo_id) {
  return catalog::execute(db, "DELETE FROM photos WHERE id=?1", [&](catalog::Stmt& st) { st.bind(1, photo_id); });
}

// thumbnail_path is left alone, so the row goes on pointing at the path it already had.
Status save_renewed_preview(catalog::Database& db, int64_t photo_id, std::string_view preview_version,
                            std::string_view now) {
  return catalog::execute(db, "UPDATE photos SET thumbnail_version=?2,updated_at=?3 WHERE id=?1",
                          [&](catalog::Stmt& st) { st.bind(1, photo_id).bind(2, preview_version).bind(3, now); });
}

// Overwrites whatever word is stored, unlike the refresh's write_word, which gives way if the word
// changed meanwhile.
Status save_availability(catalog::Database& db, int64_t folder_id, Availability availability) {
  return catalog::execute(db, "UPDATE folders SET availability=?1 WHERE id=?2", [&](catalog::Stmt& st) {
    st.bind(1, availability_word(availability)).bind(2, folder_id);
  });
}

Status clear_scan_issues(catalog::Database& db) { return catalog::execute(db, "DELETE FROM scan_issues"); }

Status forget_availability(catalog::Database& db) { return db.exec("UPDATE folders SET availability='unknown'"); }

Status save_scan_issue(catalog::Database& db, int64_t folder_id, std::string_view path, std::string_view stage,
                       std::string_view reason) {
  // The conflict key includes the stage, so one file failing at two stages keeps two rows.
  return catalog::execute(db,
                          "INSERT INTO scan_issues(folder_id,path,stage,reason) VALUES(?1,?2,?3,?4) "
                          "ON CONFLICT(folder_id,path,stage) DO UPDATE SET reason=excluded.reason",
                          [&](catalog::Stmt& st) { st.bind(1, folder_id).bind(2, path).bind(3, stage).bind(4, reason); });
}

}  // namespace kavro::library
