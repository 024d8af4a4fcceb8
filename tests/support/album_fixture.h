// A fixture for album tests: the real application on a fresh catalog file,
// rows written through the library row writers, commands called through the
// real dispatcher, and the catalog's revision and rows read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/catalog_fixture.h"
#include "support/library_rows.h"

namespace kavro::testing {

class AlbumFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    folder_ = with_db([&](catalog::Database& db) { return library::folder(db, "/lib"); });
  }

  int64_t folder() const { return folder_; }

  // A complete photo of the library folder with an optional capture time.
  int64_t photo(const std::string& name, std::optional<std::string> captured = std::nullopt,
                const std::string& status = "complete", std::optional<int64_t> in_folder = std::nullopt) {
    return with_db([&](catalog::Database& db) {
      library::PhotoRow row;
      row.folder = in_folder.value_or(folder_);
      row.relative = name;
      row.status = status;
      const int64_t id = library::photo(db, row);
      if (captured) library::details(db, id, captured);
      return id;
    });
  }

  int64_t album(const std::string& name, std::optional<std::string> rule = std::nullopt,
                const std::string& kind = "album") {
    return with_db([&](catalog::Database& db) { return library::album(db, name, rule, kind); });
  }
  void member(int64_t album, int64_t photo) {
    with_db([&](catalog::Database& db) {
      library::album_photo(db, album, photo);
      return 0;
    });
  }

  int64_t revision() { return std::stoll(q("SELECT COALESCE((SELECT value FROM settings WHERE key='catalog_revision'),0)")); }

  // Calls a command that must succeed.
  core::Json ok(const std::string& name, const nlohmann::json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : core::Json();
  }
  // Calls a command that must fail and returns its sentence.
  std::string refused(const std::string& name, const nlohmann::json& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok()) << name << " succeeded: " << (r.ok() ? r->dump() : "");
    return r.ok() ? "" : r.error();
  }

  // Every row of `sql`, columns joined by "|".
  std::vector<std::string> lines(const std::string& sql) {
    return with_db([&](catalog::Database& db) {
      std::vector<std::string> out;
      for (const auto& row : rows(db, sql)) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
        out.push_back(line);
      }
      return out;
    });
  }

  // A snapshot of every album table and the revision, to compare before and
  // after a refused command.
  std::vector<std::string> album_state() {
    std::vector<std::string> all;
    for (const char* sql :
         {"SELECT id,name,kind,event_start,event_end,location,rule,rule_broken,cover_photo_id,created_at,updated_at "
          "FROM albums ORDER BY id",
          "SELECT rowid,album_id,photo_id,added_at FROM album_photos ORDER BY rowid",
          "SELECT album_id,photo_id,created_at FROM album_exclusions ORDER BY album_id,photo_id",
          "SELECT id,album_id,rule,replaced_at FROM album_rule_history ORDER BY id",
          "SELECT album_id,kind,ref_id FROM album_rule_refs ORDER BY album_id,kind,ref_id",
          "SELECT value FROM settings WHERE key='catalog_revision'"}) {
      for (auto& l : lines(sql)) all.push_back(l);
      all.push_back("--");
    }
    return all;
  }

  static std::vector<int64_t> ids(const core::Json& photos) {
    std::vector<int64_t> out;
    for (const auto& p : photos) out.push_back(p["id"].get<int64_t>());
    return out;
  }

  int64_t folder_ = 0;
};

}  // namespace kavro::testing
