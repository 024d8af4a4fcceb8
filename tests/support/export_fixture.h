// The application with a fake file system for export tests, and writers of
// the catalog rows an export reads: folders, photos with their sizes and
// capture times, and originals on disk.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/catalog_fixture.h"
#include "support/fake_env.h"

namespace kavro::testing {

class ExportFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    env_ = std::make_shared<FakeEnv>();
    app().manage<util::env::Env>(env_);
    dest_ = temp_.path() / "dest";
    std::filesystem::create_directories(dest_);
  }
  void TearDown() override {
    env_->release();
    wait_until_idle();
    AppFixture::TearDown();
  }

  // A library folder (created on disk unless told otherwise).
  int64_t folder(const std::string& name, const std::string& label = "", bool create = true) {
    std::filesystem::path p = temp_.path() / name;
    if (create) std::filesystem::create_directories(p);
    return with_db([&](catalog::Database& db) {
      auto st = db.prepare("INSERT INTO folders(path,volume_label,availability,created_at) VALUES(?1,?2,'available','t')");
      EXPECT_TRUE(st.ok());
      st->bind(1, p.string()).bind(2, label);
      EXPECT_TRUE(st->run().ok());
      return db.last_insert_rowid();
    });
  }
  std::filesystem::path folder_path(int64_t id) {
    return q("SELECT path FROM folders WHERE id=" + std::to_string(id));
  }

  // A catalogued photo; its original holds `content` unless `write` is false.
  // The catalogued size is the content's unless given.
  int64_t photo(int64_t folder_id, const std::string& file_name, const std::string& content,
                std::optional<std::string> capture_key = std::nullopt,
                std::optional<std::string> captured_local = std::nullopt, std::optional<int64_t> size = std::nullopt,
                const std::string& status = "complete", bool write = true, const std::string& rel = "") {
    std::filesystem::path dir = folder_path(folder_id);
    std::string relative = rel.empty() ? file_name : rel;
    std::filesystem::path path = dir / relative;
    if (write) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << content;
    }
    return with_db([&](catalog::Database& db) {
      auto st = db.prepare(
          "INSERT INTO photos(folder_id,path,source_relative_path,file_name,size_bytes,status,capture_key,"
          "created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,'t','t')");
      EXPECT_TRUE(st.ok());
      st->bind(1, folder_id).bind(2, path.string()).bind(3, relative).bind(4, file_name);
      st->bind(5, size ? *size : static_cast<int64_t>(content.size())).bind(6, status);
      st->bind(7, capture_key.value_or("~"));
      auto r = st->run();
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
      int64_t id = db.last_insert_rowid();
      if (captured_local) {
        auto m = db.prepare(
            "INSERT INTO photo_metadata(photo_id,version,status,captured_local,read_at) VALUES(?1,1,'complete',?2,'t')");
        EXPECT_TRUE(m.ok());
        m->bind(1, id).bind(2, *captured_local);
        EXPECT_TRUE(m->run().ok());
      }
      return id;
    });
  }
  std::string path_of(int64_t photo_id) { return q("SELECT path FROM photos WHERE id=" + std::to_string(photo_id)); }

  static nlohmann::json photos_scope(std::vector<int64_t> ids) {
    return {{"type", "photos"}, {"photoIds", ids}};
  }

  // Waits (really, for the job's thread) until the busy flag is free again.
  void wait_until_idle(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (state().busy->load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(state().busy->load()) << "the export did not end";
  }

  // The last "export-progress" payload once the job ended.
  nlohmann::ordered_json finished(std::chrono::seconds limit = std::chrono::seconds(60)) {
    wait_until_idle(limit);
    auto events = this->events().named("export-progress");
    EXPECT_FALSE(events.empty());
    return events.empty() ? nlohmann::ordered_json() : events.back().payload;
  }

  std::shared_ptr<FakeEnv> env_;
  std::filesystem::path dest_;
};

}  // namespace kavro::testing
