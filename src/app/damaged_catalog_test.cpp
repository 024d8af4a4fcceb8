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

struct Damage {
  const char* name;
  std::function<void(const fs::path& data)> make;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"cut short by 1,000 bytes",
       [](const fs::path& data) {
         real_catalog(data);
         const auto size = fs::file_size(data / "catalog.sqlite");
         fs::resize_file(data / "catalog.sqlite", size - 1000);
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
      {"zero bytes beside the backups of an earlier catalog",
       [](const fs::path& data) {
         real_catalog(data);
         fs::create_directories(data / "backups");
         fs::copy_file(data / "catalog.sqlite", data / "backups" / "catalog-v4-20261214T183012.123Z.sqlite");
         fs::resize_file(data / "catalog.sqlite", 0);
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

TEST(DamagedCatalog, EachKindOfDamageGivesTheErrorScreenAndLeavesTheFileAsItWas) {
  for (const auto& damage : damages()) {
    SCOPED_TRACE(damage.name);
    TempDir t;
    const fs::path data = t / "data";
    damage.make(data);
    const std::string before = file_bytes(data / "catalog.sqlite");
    const std::string expected = damaged_catalog_message(data / "backups");
    {
      auto shell = std::make_unique<shell::HeadlessShell>(data);
      auto app = shell->handle();
      ASSERT_TRUE(setup(app).ok());
      // The check of the pages runs beside the window; its end is awaited here.
      if (auto check = app.state<CatalogCheck>()) check->wait();
      // The page's first reads, a page, an edit and a scan: each refused with
      // the sentence that names the backups folder.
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
      // A window already open hears of it (one whose catalog the open itself
      // found damaged reads the sentence from its first reads).
      if (auto state = app.state<core::AppState>()) {
        auto told = shell->events().named(kCatalogDamagedEvent);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].payload, (Json{{"message", expected}}));
      }
    }
    // Also once every connection closed: nothing was folded into the file.
    EXPECT_EQ(file_bytes(data / "catalog.sqlite"), before);
    EXPECT_TRUE(expected.ends_with((data / "backups").native())) << expected;
  }
}

TEST(DamagedCatalog, ASoundCatalogPassesItsCheckAndWorksAsBefore) {
  TempDir t;
  const fs::path data = t / "data";
  real_catalog(data);
  auto shell = std::make_unique<shell::HeadlessShell>(data);
  auto app = shell->handle();
  ASSERT_TRUE(setup(app).ok());
  auto check = app.state<CatalogCheck>();
  ASSERT_TRUE(check);
  check->wait();
  EXPECT_FALSE(check->check->found_damage());
  ASSERT_TRUE(call(app, "get_library_state").ok());
  auto named = call(app, "name_person", {{"personId", 1}, {"name", "Bea"}});
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_TRUE(shell->events().named(kCatalogDamagedEvent).empty());
  // Checkpoints run again once the file passed its check.
  auto lock = app.state<core::AppState>()->lock_catalog();
  EXPECT_EQ(testing::scalar(lock.db(), "PRAGMA wal_autocheckpoint"), "1000");
}

// The close waits for the check to end, and whoever closes may hold the
// catalog lock: the check must end without ever waiting for that lock. Here
// the lock is taken as soon as the program started (long before the check of
// a few thousand photos ends), the check is awaited and the program closed
// with it held; the next holder lets checkpoints run again.
TEST(DamagedCatalog, TheCheckEndsAndTheProgramClosesWhileTheCatalogLockIsHeld) {
  TempDir t;
  const fs::path data = t / "data";
  real_catalog(data);
  auto shell = std::make_unique<shell::HeadlessShell>(data);
  auto app = shell->handle();
  ASSERT_TRUE(setup(app).ok());
  auto state = app.state<core::AppState>();
  auto check = app.state<CatalogCheck>();
  ASSERT_TRUE(state && check);
  {
    auto held = state->lock_catalog();
    check->wait();
    EXPECT_FALSE(check->check->found_damage());
  }
  EXPECT_EQ(testing::scalar(state->lock_catalog().db(), "PRAGMA wal_autocheckpoint"), "1000");
  auto held = state->lock_catalog();
  shell.reset();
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
  app.state<CatalogCheck>()->wait();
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
    if (count.ok()) EXPECT_FALSE(count->step().ok());
  }
  EXPECT_TRUE(state->catalog_damage->damaged());
  ASSERT_EQ(shell->events().named(kCatalogDamagedEvent).size(), 1u);
  auto edit = call(app, "create_album", {{"name", "Trip"}, {"photoIds", nlohmann::json::array()}});
  ASSERT_FALSE(edit.ok());
  EXPECT_EQ(edit.error(), damaged_catalog_message(data / "backups"));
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
