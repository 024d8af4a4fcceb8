// File names that are not UTF-8, as old archives carry them ("caf\xe9.jpg" in
// Latin-1 beside "caf\xe8.jpg"): every file is catalogued under a path that
// opens it again, no two files share a row, each road that reads a photo
// finds it (previews, details, faces, export, the original), and the
// interface shows the name with U+FFFD where the bytes are not UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "library/originals.h"
#include "scan/commands.h"
#include "scan/scan.h"
#include "library/folders.h"
#include "library/refresh.h"
#include "support/catalog_fixture.h"
#include "support/images.h"
#include "support/zip_readers.h"
#include "util/text.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace kavro::testing;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

const std::string kShown = "caf\xef\xbf\xbd.jpg";  // "caf�.jpg"

class NonUtf8Names : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    fs::create_directories(temp_ / "lib");
    lib_ = fs::canonical(temp_ / "lib");
    // Four photos of four sizes, so each file's pixels tell it apart.
    files_ = {lib_ / "caf\xe9.jpg", lib_ / "caf\xe8.jpg", lib_ / "caf\xc3\xa9.jpg", lib_ / "d\xe9p\xf4t" / "x.jpg"};
    for (size_t i = 0; i < files_.size(); ++i)
      save_image(pattern_image(40 + 10 * int(i), 30, 3).get(), files_[i]);
    auto added = call("set_library_folder", {{"folder", lib_.string()}});
    ASSERT_TRUE(added.ok()) << added.error();
  }

  void scan(scan::AfterScan after) {
    auto started = scan::begin_library_index(app(), after);
    ASSERT_TRUE(started.ok()) << started.error();
    wait_idle();
  }
  void wait_idle() {
    for (int i = 0; i < 12000 && state().busy->load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(state().busy->load()) << "the job did not end";
  }
  Rows all(const std::string& sql) {
    return with_db([&](catalog::Database& db) { return rows(db, sql); });
  }

  fs::path lib_;
  std::vector<fs::path> files_;
};

TEST_F(NonUtf8Names, EveryFileIsCataloguedApartAndEveryRoadOpensIt) {
  scan(scan::AfterScan::Analyse);
  auto library = call("get_library_state");
  ASSERT_TRUE(library.ok());
  const auto& s = library->at("scan");
  EXPECT_EQ(s.at("status"), "complete") << s.dump();
  EXPECT_EQ(s.at("total"), 4);
  EXPECT_EQ(s.at("completed"), 4);
  EXPECT_EQ(s.at("failed"), 0);

  Rows photos = all(
      "SELECT p.path, p.file_name, p.status, p.thumbnail_path, p.face_status, m.status FROM photos p "
      "LEFT JOIN photo_metadata m ON m.photo_id = p.id ORDER BY p.id");
  ASSERT_EQ(photos.size(), 4u);
  std::set<fs::path> opened;
  std::set<std::string> previews;
  for (const auto& p : photos) {
    SCOPED_TRACE(util::text::shown_path(p[0]));
    EXPECT_TRUE(util::text::is_valid_utf8(p[0]));
    opened.insert(util::text::path_from_text(p[0]));
    previews.insert(p[3]);
    EXPECT_EQ(p[2], "complete");
    EXPECT_EQ(p[4], "complete");  // the face pass read its pixels
    EXPECT_EQ(p[5], "complete");  // and the details pass its bytes
  }
  EXPECT_EQ(opened, std::set<fs::path>(files_.begin(), files_.end()));
  EXPECT_EQ(previews.size(), 4u) << "each photo has its own preview";
  // A UTF-8 name is stored byte for byte as it always was.
  EXPECT_EQ(all("SELECT file_name FROM photos WHERE path = '" + lib_.string() + "/caf\xc3\xa9.jpg'"),
            (Rows{{"caf\xc3\xa9.jpg"}}));
  EXPECT_EQ(all("SELECT COUNT(*) FROM photos WHERE file_name = '" + kShown + "'"), (Rows{{"2"}}));
  EXPECT_EQ(all("SELECT source_relative_path FROM photos WHERE file_name = 'x.jpg'"),
            (Rows{{util::text::path_bytes_text("d\xe9p\xf4t/x.jpg")}}));

  // The interface sees readable names.
  auto page = call("search_photos", {{"filter", nlohmann::json::object()}, {"limit", 10}});
  ASSERT_TRUE(page.ok()) << page.error();
  std::multiset<std::string> shown;
  for (const auto& item : page->at("photos").at("items")) {
    shown.insert(item.at("path").get<std::string>());
    EXPECT_TRUE(util::text::is_valid_utf8(item.at("path").get<std::string>()));
  }
  EXPECT_EQ(shown, (std::multiset<std::string>{lib_.string() + "/" + kShown, lib_.string() + "/" + kShown,
                                                lib_.string() + "/caf\xc3\xa9.jpg",
                                                lib_.string() + "/d\xef\xbf\xbdp\xef\xbf\xbdt/x.jpg"}));
  auto failures = call("get_photo_failures");
  ASSERT_TRUE(failures.ok());
  EXPECT_TRUE(failures->empty()) << failures->dump();

  // The original of each opens where it lies.
  std::vector<library::LibraryFolder> folders = with_db([](catalog::Database& db) {
    auto list = library::library_folders(db);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<library::LibraryFolder>{};
  });
  for (const auto& p : photos) {
    auto original = library::library_original_in_folders(folders, p[0], library::source_env(app()));
    ASSERT_TRUE(original.ok()) << original.error();
    EXPECT_EQ(*original, util::text::path_from_text(p[0]));
  }

  // An export holds all four, under the names shown.
  const fs::path zip = temp_ / "all.zip";
  auto exported = call("begin_export", {{"scope", {{"type", "filter"}, {"filter", nlohmann::json::object()}}},
                                        {"destination", zip.string()},
                                        {"nameByDate", false}});
  ASSERT_TRUE(exported.ok()) << exported.error();
  wait_idle();
  auto progress = call("get_export_progress");
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress->at("status"), "complete") << progress->dump();
  EXPECT_TRUE(progress->at("skipped").empty()) << progress->dump();
  std::multiset<std::string> entries;
  const auto view = python_zip(zip);
  for (const auto& e : view["entries"]) entries.insert(e["name"].get<std::string>());
  EXPECT_EQ(entries, (std::multiset<std::string>{kShown, "caf\xef\xbf\xbd 2.jpg", "caf\xc3\xa9.jpg", "x.jpg"}));

  // Nothing changed, so a rescan writes nothing and loses nothing.
  Rows before = all("SELECT id, path, updated_at FROM photos ORDER BY id");
  scan(scan::AfterScan::Nothing);
  EXPECT_EQ(all("SELECT id, path, updated_at FROM photos ORDER BY id"), before);
}

}  // namespace
}  // namespace kavro
