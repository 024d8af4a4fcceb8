// Writers of library rows for tests of searches and albums: folders, photos
// with their relative paths and capture keys, details, keywords, faces,
// composition subjects and overrides, albums and their members, on the
// catalog of an AppFixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/sql.h"

namespace kavro::testing::library {

// Puts rows straight into the catalog's tables so that a test starts from a known state: run takes
// raw SQL, while the other writers prepare an INSERT with numbered parameters, bind the values and
// run it. Folders, photos, people, faces and albums return their new row id, which later calls
// take as an argument. Write a folder before its photos, because photo reads the folder's path
// from the database. Failures are reported through gtest, and even the ASSERT in run leaves only
// run, so the calling test carries on.
inline void run(catalog::Database& db, const std::string& sql) {
  auto st = db.exec(sql);
  ASSERT_TRUE(st.ok()) << st.error() << "\n" << sql;
}

inline int64_t folder(catalog::Database& db, const std::string& path, const std::string& availability = "available",
                      const std::string& volume_label = "This computer") {
  auto st = db.prepare("INSERT INTO folders(path,volume_label,availability,created_at) VALUES(?1,?2,?3,'t')");
  EXPECT_TRUE(st.ok());
  st->bind(1, path).bind(2, volume_label).bind(3, availability);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  // Read straight after the insert, since another insert on this connection would replace the
  // value. After a failed insert it is not the id of a new row.
  return db.last_insert_rowid();
}

// Set folder to an id returned by folder(). The default capture key "~" sorts after keys that
// start with a digit when compared byte by byte.
struct PhotoRow {
  int64_t folder = 0;
  std::string relative;  // path below the folder; also gives the file name
  std::string status = "complete";
  std::optional<std::string> thumbnail;
  std::string capture_key = "~";
  std::optional<std::string> composition_status;
  std::string updated_at = "2024-01-01T00:00:00Z";
};

// The full path is built in SQL: folder path "/pics" and relative "a/b.jpg" store "/pics/a/b.jpg",
// with the file name "b.jpg". An unknown folder id makes the subquery, and so the whole path,
// NULL.
inline int64_t photo(catalog::Database& db, const PhotoRow& p) {
  const auto slash = p.relative.rfind('/');
  const std::string name = slash == std::string::npos ? p.relative : p.relative.substr(slash + 1);
  auto st = db.prepare(
      "INSERT INTO photos(folder_id,path,source_relative_path,file_name,status,thumbnail_path,capture_key,"
      "composition_status,created_at,updated_at) "
      "VALUES(?1,(SELECT path FROM folders WHERE id=?1)||'/'||?2,?2,?3,?4,?5,?6,?7,'t',?8)");
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
  st->bind(1, p.folder).bind(2, p.relative).bind(3, name).bind(4, p.status).bind(5, p.thumbnail);
  st->bind(6, p.capture_key).bind(7, p.composition_status).bind(8, p.updated_at);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return db.last_insert_rowid();
}

// A details row; a date also sets the photo's capture key as the details pass does.
inline void details(catalog::Database& db, int64_t photo, std::optional<std::string> captured_local,
                    std::optional<std::string> event_name = std::nullopt) {
  std::optional<std::string> date;
  // The first ten characters are the date: "2024-05-06T07:08:09" gives "2024-05-06". Shorter text
  // is kept whole, as nothing checks the format here.
  if (captured_local) date = captured_local->substr(0, 10);
  auto st = db.prepare(
      "INSERT INTO photo_metadata(photo_id,version,status,captured_local,captured_date,event_name,read_at) "
      "VALUES(?1,1,'complete',?2,?3,?4,'t')");
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
  st->bind(1, photo).bind(2, captured_local).bind(3, date).bind(4, event_name);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  // Without a capture time the key written by photo() stays. The photo row must exist already: an
  // UPDATE that matches no row still succeeds, so no failure would show.
  if (captured_local) {
    auto up = db.prepare("UPDATE photos SET capture_key=?2 WHERE id=?1");
    EXPECT_TRUE(up.ok());
    up->bind(1, photo).bind(2, *captured_local);
    EXPECT_TRUE(up->run().ok());
  }
}

inline void keyword(catalog::Database& db, int64_t photo, const std::string& word) {
  auto st = db.prepare("INSERT INTO photo_keywords(photo_id,keyword) VALUES(?1,?2)");
  EXPECT_TRUE(st.ok());
  st->bind(1, photo).bind(2, word);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
}

inline int64_t person(catalog::Database& db, std::optional<std::string> name = std::nullopt) {
  auto st = db.prepare("INSERT INTO people(name,created_at,updated_at) VALUES(?1,'t','t')");
  EXPECT_TRUE(st.ok());
  st->bind(1, name);
  EXPECT_TRUE(st->run().ok());
  return db.last_insert_rowid();
}

// Every face gets the same box, which subject() uses too, so faces differ by photo, person and
// ignored flag but not by position.
inline int64_t face(catalog::Database& db, int64_t photo, std::optional<int64_t> person, int ignored = 0) {
  auto st = db.prepare(
      "INSERT INTO faces(photo_id,box_x,box_y,box_width,box_height,person_id,ignored,created_at) "
      "VALUES(?1,0.1,0.1,0.2,0.2,?2,?3,'t')");
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
  st->bind(1, photo).bind(2, person).bind(3, ignored);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return db.last_insert_rowid();
}

// One subject found by the composition pass, with or without its face.
inline void subject(catalog::Database& db, int64_t photo, std::optional<int64_t> face, bool clear) {
  auto st = db.prepare(
      "INSERT INTO photo_subjects(photo_id,box_x,box_y,box_width,box_height,confidence,face_pixels,detail,clear,"
      "face_id) VALUES(?1,0.1,0.1,0.2,0.2,0.9,100,1,?2,?3)");
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
  // The clear flag is parameter 2 and the face parameter 3, the reverse of the argument order.
  st->bind(1, photo).bind(2, clear ? 1 : 0).bind(3, face);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
}

// Inserts only the override; the statement does not touch the photo's own composition_status.
inline void override_composition(catalog::Database& db, int64_t photo, const std::string& composition) {
  auto st = db.prepare(
      "INSERT INTO photo_composition_overrides(photo_id,composition,created_at) VALUES(?1,?2,'t')");
  EXPECT_TRUE(st.ok());
  st->bind(1, photo).bind(2, composition);
  EXPECT_TRUE(st->run().ok());
}

// Stores the rule text as given and adds no members. To pass a kind, pass the rule as well,
// std::nullopt if there is none.
inline int64_t album(catalog::Database& db, const std::string& name, std::optional<std::string> rule = std::nullopt,
                     const std::string& kind = "album") {
  auto st = db.prepare(
      "INSERT INTO albums(name,created_at,updated_at,kind,rule) VALUES(?1,'t','t',?2,?3)");
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
  st->bind(1, name).bind(2, kind).bind(3, rule);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return db.last_insert_rowid();
}

inline void album_photo(catalog::Database& db, int64_t album, int64_t photo) {
  auto st = db.prepare("INSERT INTO album_photos(album_id,photo_id,added_at) VALUES(?1,?2,'t')");
  EXPECT_TRUE(st.ok());
  st->bind(1, album).bind(2, photo);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
}

// Writes only the exclusion; an album_photos row for the same pair is not removed here.
inline void exclusion(catalog::Database& db, int64_t album, int64_t photo) {
  auto st = db.prepare("INSERT INTO album_exclusions(album_id,photo_id,created_at) VALUES(?1,?2,'t')");
  EXPECT_TRUE(st.ok());
  st->bind(1, album).bind(2, photo);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
}

}  // namespace kavro::testing::library
