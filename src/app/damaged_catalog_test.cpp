// A damaged catalog, made in the test from a real one, is never used as if it
// were sound: start-up (or the check of the pages that follows it) finds the
// damage, every command answers the damaged catalog's sentence, the interface
// is told, and the file keeps its bytes. A zero-byte catalog beside what an
// earlier catalog left is damage too; without anything beside it, it is a
// first start.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/dispatch.h"
#include "app/setup.h"
#include "catalog/open.h"
#include "core/state.h"
#include "support/catalog_file.h"
#include "support/catalog_fixture.h"
#include "support/folder_state.h"
#include "support/library_rows.h"

namespace kavro::app {
namespace damaged_catalog {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr size_t kPage = 4096;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, size_t offset, const std::string& bytes) {
  std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::string bytes(n, '\0');
  for (char& c : bytes) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return bytes;
}

// A catalog as a library of a few thousand photos leaves it: a source, photos,
// people and their faces, all folded into the file (no write-ahead log).
void real_catalog(const fs::path& data) {
  fs::create_directories(data);
  auto db = testing::open_catalog(data / "catalog.sqlite", data / "backups");
  ASSERT_TRUE(db.ok()) << db.error();
  namespace lib = testing::library;
  lib::run(*db, "BEGIN");
  const int64_t folder = lib::folder(*db, "/home/me/Pictures");
  const int64_t ann = lib::person(*db, "Ann");
  for (int i = 0; i < 3000; ++i) {
    const int64_t photo = lib::photo(*db, {.folder = folder, .relative = "2024/IMG_" + std::to_string(i) + ".jpg"});
    if (i % 3 == 0) lib::face(*db, photo, ann);
  }
  lib::run(*db, "COMMIT");
  ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
}

Result<Json> call(const shell::AppHandle& app, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  auto answer = call_command(app, name, args);
  if (!answer) return fail("no answer");
  return std::move(*answer);
}

// The first page of the table or index `name` of the given kind ('internal'
// or 'leaf'), or of any kind when `kind` is empty, read with dbstat.
size_t page_of(const fs::path& catalog, const std::string& name, const std::string& kind = "") {
  auto db = catalog::Database::open(catalog.native(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return 0;
  std::string sql = "SELECT pageno FROM dbstat WHERE name='" + name + "'";
  if (!kind.empty()) sql += " AND pagetype='" + kind + "'";
  const std::string page = testing::scalar(*db, sql + " ORDER BY pageno LIMIT 1");
  EXPECT_NE(page, "<no row>") << name << " " << kind;
  return page == "<no row>" ? 0 : std::stoul(page);
}

void overwrite_page(const fs::path& catalog, size_t page, uint32_t seed) {
  ASSERT_GT(page, 0u);
  write_bytes(catalog, (page - 1) * kPage, random_bytes(kPage, seed));
}

// Runs `sql` on the catalog without the program's checks (foreign keys off),
// and folds the log into the file.
void alter(const fs::path& catalog, const std::string& sql) {
  auto db = catalog::Database::open(catalog.native(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys=OFF;" + sql).ok()) << sql;
  ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
}

struct Damage {
  const char* name;
  std::function<void(const fs::path& data)> make;
  bool copies = false;  // a whole copy of the catalog lies in the backups folder
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"cut short by 1,000 bytes",
       [](const fs::path& data) {
         real_catalog(data);
         const auto size = fs::file_size(data / "catalog.sqlite");
         fs::resize_file(data / "catalog.sqlite", size - 1000);
       }},
      {"cut to half its length",
       [](const fs::path& data) {
         real_catalog(data);
         const auto pages = fs::file_size(data / "catalog.sqlite") / kPage;
         fs::resize_file(data / "catalog.sqlite", (pages / 2) * kPage);
       }},
      {"a middle page overwritten by random bytes",
       [](const fs::path& data) {
         real_catalog(data);
         const size_t pages = fs::file_size(data / "catalog.sqlite") / kPage;
         write_bytes(data / "catalog.sqlite", (pages / 2) * kPage, random_bytes(kPage, 2463534242u));
       }},
      {"the last page zeroed",
       [](const fs::path& data) {
         real_catalog(data);
         const size_t pages = fs::file_size(data / "catalog.sqlite") / kPage;
         write_bytes(data / "catalog.sqlite", (pages - 1) * kPage, std::string(kPage, '\0'));
       }},
      {"an interior page of photos overwritten",
       [](const fs::path& data) {
         real_catalog(data);
         overwrite_page(data / "catalog.sqlite", page_of(data / "catalog.sqlite", "photos", "internal"), 11u);
       }},
      {"an interior page of faces overwritten",
       [](const fs::path& data) {
         real_catalog(data);
         overwrite_page(data / "catalog.sqlite", page_of(data / "catalog.sqlite", "faces", "internal"), 12u);
       }},
      {"a leaf of photos overwritten",
       [](const fs::path& data) {
         real_catalog(data);
         overwrite_page(data / "catalog.sqlite", page_of(data / "catalog.sqlite", "photos", "leaf"), 13u);
       }},
      {"a page of an index overwritten",
       [](const fs::path& data) {
         real_catalog(data);
         overwrite_page(data / "catalog.sqlite", page_of(data / "catalog.sqlite", "photos_folder_id"), 14u);
       }},
      {"the first page after the header overwritten",
       [](const fs::path& data) {
         real_catalog(data);
         write_bytes(data / "catalog.sqlite", 100, random_bytes(kPage - 100, 15u));
       }},
      {"the freelist trunk overwritten",
       [](const fs::path& data) {
         real_catalog(data);
         alter(data / "catalog.sqlite", "DELETE FROM faces");
         const std::string header = file_bytes(data / "catalog.sqlite").substr(32, 4);
         const size_t trunk = (uint8_t(header[0]) << 24) | (uint8_t(header[1]) << 16) | (uint8_t(header[2]) << 8) |
                              uint8_t(header[3]);
         overwrite_page(data / "catalog.sqlite", trunk, 16u);
       }},
      {"a halved page count in the header",
       [](const fs::path& data) {
         real_catalog(data);
         const uint32_t pages = static_cast<uint32_t>(fs::file_size(data / "catalog.sqlite") / kPage) / 2;
         write_bytes(data / "catalog.sqlite", 28,
                     std::string{char(pages >> 24), char(pages >> 16), char(pages >> 8), char(pages)});
       }},
      {"a current catalog without its faces",
       [](const fs::path& data) {
         real_catalog(data);
         alter(data / "catalog.sqlite", "DROP TABLE faces");
       }},
      {"a current catalog without its album members",
       [](const fs::path& data) {
         real_catalog(data);
         alter(data / "catalog.sqlite", "DROP TABLE album_photos");
       }},
      {"zero bytes beside the backups of an earlier catalog",
       [](const fs::path& data) {
         real_catalog(data);
         fs::create_directories(data / "backups");
         fs::copy_file(data / "catalog.sqlite", data / "backups" / "catalog-v4-20261214T183012.123Z.sqlite");
         fs::resize_file(data / "catalog.sqlite", 0);
       },
       true},
      {"cut short beside backups that are no whole copies",
       [](const fs::path& data) {
         real_catalog(data);
         const fs::path backups = data / "backups";
         fs::create_directories(backups);
         const auto size = fs::file_size(data / "catalog.sqlite");
         fs::copy_file(data / "catalog.sqlite", backups / "catalog-v4-20261214T183012.123Z.sqlite");
         fs::resize_file(backups / "catalog-v4-20261214T183012.123Z.sqlite", size / 2);
         testing::write_file(backups / "catalog-v4-20261215T090000.000Z.sqlite", "");
         fs::create_directories(backups / "catalog-v4-20261216T090000.000Z.sqlite");
         fs::resize_file(data / "catalog.sqlite", size - 1000);
       }},
      {"zero bytes beside the previews of an earlier catalog",
       [](const fs::path& data) {
         fs::create_directories(data / "thumbnails");
         testing::write_file(data / "thumbnails" / "0123456789abcdef.jpg", "a preview");
         testing::write_file(data / "catalog.sqlite", "");
       }},
      {"text where the catalog should be",
       [](const fs::path& data) {
         fs::create_directories(data);
         testing::write_file(data / "catalog.sqlite", "these are my notes, not a catalog\n");
       }},
  };
  return all;
}

// Each kind of damage, made in a real catalog: start-up refuses the file with
// the damaged catalog's sentence, which names the backups folder only when it
// holds a copy, and nothing in the data folder changes (not the file, nor a
// log or an index beside it, nor a backup).
TEST(DamagedCatalog, EachKindOfDamageGivesTheErrorScreenAndLeavesTheFileAsItWas) {
  for (const auto& damage : damages()) {
    SCOPED_TRACE(damage.name);
    TempDir t;
    const fs::path data = t / "data";
    damage.make(data);
    fs::create_directories(data / "thumbnails");
    const auto before = testing::folder_state(data);
    const std::string expected = damaged_catalog_message(data);
    if (damage.copies)
      EXPECT_TRUE(expected.ends_with("in the backups folder: " + (data / "backups").native())) << expected;
    else
      EXPECT_EQ(expected, "The catalog is damaged, so Kavro stopped using it and left the file as it is. There is "
                          "no copy of it yet; to start a new catalog, move the file out of the data folder: " +
                              (data / "catalog.sqlite").native());
    {
      auto shell = std::make_unique<shell::HeadlessShell>(data);
      auto app = shell->handle();
      ASSERT_TRUE(setup(app).ok());
      // The page's first reads, a page, an edit and a scan: each refused with
      // the sentence.
      for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
               {"get_library_state", nlohmann::json::object()},
               {"get_face_index_state", nlohmann::json::object()},
               {"get_people_page", {{"includeSingles", true}, {"search", ""}}},
               {"name_person", {{"personId", 1}, {"name", "Bea"}}},
               {"create_album", {{"name", "Trip"}, {"photoIds", nlohmann::json::array()}}},
               {"begin_library_index", nlohmann::json::object()},
           }) {
        auto answer = call(app, name, args);
        ASSERT_FALSE(answer.ok()) << name;
        EXPECT_EQ(answer.error(), expected) << name;
      }
      EXPECT_FALSE(app.state<core::AppState>());
    }
    EXPECT_EQ(testing::folder_state(data), before);
  }
}

TEST(DamagedCatalog, ASoundCatalogPassesItsCheckAndWorksAsBefore) {
  TempDir t;
  const fs::path data = t / "data";
  real_catalog(data);
  auto shell = std::make_unique<shell::HeadlessShell>(data);
  auto app = shell->handle();
  ASSERT_TRUE(setup(app).ok());
  ASSERT_TRUE(app.state<core::AppState>());
  ASSERT_TRUE(call(app, "get_library_state").ok());
  auto named = call(app, "name_person", {{"personId", 1}, {"name", "Bea"}});
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_TRUE(shell->events().named(kCatalogDamagedEvent).empty());
}

TEST(DamagedCatalog, AZeroByteCatalogWithNothingBesideItIsAFirstStart) {
  TempDir t;
  const fs::path data = t / "data";
  fs::create_directories(data / "thumbnails");
  fs::create_directories(data / "backups");  // a folder with nothing in it
  testing::write_file(data / "catalog.sqlite", "");
  auto shell = std::make_unique<shell::HeadlessShell>(data);
  auto app = shell->handle();
  ASSERT_TRUE(setup(app).ok());
  auto library = call(app, "get_library_state");
  ASSERT_TRUE(library.ok()) << library.error();
  EXPECT_EQ((*library)["folders"], Json::array());
}

// Damage met later by any statement, of any connection to the file, counts
// as the check's would: here a second connection of the kind a scan's
// discovery opens reads a page damaged after the window opened.
TEST(DamagedCatalog, DamageMetByAnyStatementLaterStopsEverything) {
  TempDir t;
  const fs::path data = t / "data";
  real_catalog(data);
  auto shell = std::make_unique<shell::HeadlessShell>(data);
  auto app = shell->handle();
  ASSERT_TRUE(setup(app).ok());
  auto state = app.state<core::AppState>();
  ASSERT_TRUE(call(app, "get_library_state").ok());

  const size_t pages = fs::file_size(data / "catalog.sqlite") / kPage;
  for (size_t page = 2; page < pages; ++page) write_bytes(data / "catalog.sqlite", page * kPage, std::string(kPage, '\0'));
  const std::string before = file_bytes(data / "catalog.sqlite");
  {
    auto reader = catalog::Database::open(state->catalog_path.native(), SQLITE_OPEN_READONLY, state->catalog_damage);
    ASSERT_TRUE(reader.ok());
    // (The schema itself may lie on a damaged page: then preparing meets it.)
    auto count = reader->prepare("SELECT COUNT(*) FROM photos p JOIN faces f ON f.photo_id=p.id");
    if (count.ok()) {
      EXPECT_FALSE(count->step().ok());
    }
  }
  EXPECT_TRUE(state->catalog_damage->damaged());
  ASSERT_EQ(shell->events().named(kCatalogDamagedEvent).size(), 1u);
  auto edit = call(app, "create_album", {{"name", "Trip"}, {"photoIds", nlohmann::json::array()}});
  ASSERT_FALSE(edit.ok());
  EXPECT_EQ(edit.error(), damaged_catalog_message(data));
  {
    // The shared connection refuses at once, without reaching the file.
    auto lock = state->lock_catalog();
    auto st = lock->exec("UPDATE folders SET availability='unknown'");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), catalog::kDamagedText);
  }
  shell.reset();
  state.reset();
  EXPECT_EQ(file_bytes(data / "catalog.sqlite"), before);
}

}  // namespace
}  // namespace damaged_catalog
}  // namespace kavro::app
