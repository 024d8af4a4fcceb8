// Small writers of folders, photos, people and faces for tests of the face
// modules, on the catalog of an AppFixture.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sql.h"
#include "recognition/scene.h"

namespace kavro::testing {

// The assertion returns from this helper alone, so after a failed statement the calling test is
// marked failed but still runs on.
inline void exec_ok(catalog::Database& db, const std::string& sql) {
  auto st = db.exec(sql);
  ASSERT_TRUE(st.ok()) << st.error() << "\n" << sql;
}

inline int64_t add_folder(catalog::Database& db, const std::string& path,
                          const std::string& availability = "available") {
  auto st = db.prepare("INSERT INTO folders(path,availability,created_at) VALUES(?1,?2,'t')");
  EXPECT_TRUE(st.ok());
  st->bind(1, path).bind(2, availability);
  EXPECT_TRUE(st->run().ok());
  // The id belongs to the connection's latest insert, so it has to be read before another row is
  // written.
  return db.last_insert_rowid();
}

inline int64_t add_photo(catalog::Database& db, int64_t folder, const std::string& path,
                         const std::string& face_status = "pending",
                         std::optional<std::string> version = std::nullopt) {
  // Each photo gets the file name 'f.jpg' whatever its path, and counts as 'complete'; only the
  // face columns vary, so a test can choose which photos look already processed.
  auto st = db.prepare(
      "INSERT INTO "
      "photos(folder_id,path,file_name,status,face_status,face_model_version,created_at,updated_at) "
      "VALUES(?1,?2,'f.jpg','complete',?3,?4,'t','t')");
  EXPECT_TRUE(st.ok());
  st->bind(1, folder).bind(2, path).bind(3, face_status).bind(4, version);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return db.last_insert_rowid();
}

inline int64_t add_person(catalog::Database& db, std::optional<std::string> name = std::nullopt) {
  auto st = db.prepare("INSERT INTO people(name,created_at,updated_at) VALUES(?1,'t','t')");
  EXPECT_TRUE(st.ok());
  st->bind(1, name);
  EXPECT_TRUE(st->run().ok());
  return db.last_insert_rowid();
}

// A unit vector whose similarity with unit_axis(0) is exactly `c` (c*e0 + s*e{k}).
inline std::vector<float> toward(float c, size_t k = 1) {
  // With c = 0.6 the second component is sqrt(1 - 0.36) = 0.8, so the length stays 1 and the dot
  // product with axis(0) is 0.6. Two such vectors with different k have a similarity of 0.36, the
  // product of their c values. k must not be 0, which would overwrite c, and must be below
  // kEmbeddingSize.
  std::vector<float> v(recognition::kEmbeddingSize, 0.0f);
  v[0] = c;
  // The clamp keeps a c slightly above 1 from giving the square root of a negative number, which
  // would be NaN.
  v[k] = std::sqrt(std::max(0.0f, 1.0f - c * c));
  return v;
}

// Vectors for different k are orthogonal, so their similarity is 0.
inline std::vector<float> axis(size_t k) {
  std::vector<float> v(recognition::kEmbeddingSize, 0.0f);
  v[k] = 1.0f;
  return v;
}

// Leaves the photo pointing at a folder that is no longer there, as photos of a
// removed folder look to queries that check the folders table.
inline void orphan_photo(catalog::Database& db, int64_t photo) {
  exec_ok(db, "PRAGMA foreign_keys=OFF; UPDATE photos SET folder_id=987654 WHERE id=" +
                  std::to_string(photo) + "; PRAGMA foreign_keys=ON;");
}

// The defaults describe a face that is neither ignored nor rejected and has no person; photo needs
// the id of an existing row.
struct FaceRow {
  int64_t photo = 0;
  std::optional<int64_t> person;
  std::vector<uint8_t> blob;
  std::string model_version;
  recognition::Bounds box{0.1f, 0.1f, 0.2f, 0.2f};
  int ignored = 0;
  int rejected = 0;
  std::string assignment = "automatic";
  double confidence = 0.9;
  std::optional<std::string> thumbnail;
};

inline int64_t add_face(catalog::Database& db, const FaceRow& f) {
  auto st = db.prepare(
      "INSERT INTO faces(photo_id,box_x,box_y,box_width,box_height,embedding,model_version,person_id,"
      "assignment_source,ignored,rejected,confidence,thumbnail_path,created_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,'t')");
  EXPECT_TRUE(st.ok());
  st->bind(1, f.photo);
  // Box elements 0 to 3 fill parameters 2 to 5, so box[2], 0.2 by default, becomes box_width.
  for (int k = 0; k < 4; ++k) st->bind(2 + k, static_cast<double>(f.box[k]));
  // The bytes are stored as given, with no check of their length against kEmbeddingSize.
  st->bind_blob(6, f.blob.data(), f.blob.size());
  st->bind(7, f.model_version)
      .bind(8, f.person)
      .bind(9, f.assignment)
      .bind(10, f.ignored)
      .bind(11, f.rejected);
  st->bind(12, f.confidence).bind(13, f.thumbnail);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return db.last_insert_rowid();
}

}  // namespace kavro::testing
