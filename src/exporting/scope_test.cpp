/*
 * Checks how an export scope is read from JSON, which photos it selects and in what order, and
 * what the plan says about folders that cannot be reached. The argument tests call the parser
 * alone; the others fill a fixture catalog with folders, photos, people and albums and then either
 * resolve a scope directly or run the whole prepare_export command. Failure sentences are compared
 * word for word, so rewording one in the code breaks a test here. Folder trouble is produced by
 * the fake environment or by removing directories, and the deadline test moves a manual clock
 * instead of waiting.
 */
#include "exporting/scope.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "support/export_fixture.h"
#include "support/library_rows.h"

namespace kavro::exporting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The accepted forms come first, then a table of refusals. The extra key `other` shows that
// unknown keys are ignored, and the list 3, 1, 3 shows that reading neither sorts nor removes
// repeats.
TEST(ExportScopeArg, ReadsEveryVariantAndRefusesTheRest) {
  auto person = ExportScope::from_arg(json{{"type", "person"}, {"personId", 4}, {"other", true}});
  ASSERT_TRUE(person.ok());
  EXPECT_EQ(std::get<PersonScope>(person->kind).person_id, 4);
  auto album = ExportScope::from_arg(json{{"type", "album"}, {"albumId", 9}});
  ASSERT_TRUE(album.ok());
  EXPECT_EQ(std::get<AlbumScope>(album->kind).album_id, 9);
  auto filter = ExportScope::from_arg(json{{"type", "filter"}, {"filter", {{"text", "beach"}}}});
  ASSERT_TRUE(filter.ok());
  EXPECT_EQ(std::get<FilterScope>(filter->kind).filter.text, "beach");
  auto photos = ExportScope::from_arg(json{{"type", "photos"}, {"photoIds", {3, 1, 3}}});
  ASSERT_TRUE(photos.ok());
  EXPECT_EQ(std::get<PhotosScope>(photos->kind).photo_ids, (std::vector<int64_t>{3, 1, 3}));

  struct Bad {
    json arg;
    std::string error;
  };
  // The rows follow the order of the parser's checks: not an object, no type, unknown type,
  // missing payload key, then payloads of the wrong JSON type. In the list with 2.5 the message
  // names the offending element, not the list.
  const std::vector<Bad> bad = {
      {json("person"), "invalid type: string \"person\", expected internally tagged enum ExportScope"},
      {json::object(), "missing field `type`"},
      {json{{"type", "people"}}, "unknown variant `people`, expected one of `person`, `album`, `filter`, `photos`"},
      {json{{"type", "person"}}, "missing field `personId`"},
      {json{{"type", "album"}, {"albumId", "9"}}, "invalid type: string \"9\", expected i64"},
      {json{{"type", "photos"}, {"photoIds", 3}}, "invalid type: integer `3`, expected a sequence"},
      {json{{"type", "photos"}, {"photoIds", {1, 2.5}}}, "invalid type: floating point `2.5`, expected i64"},
      {json{{"type", "filter"}, {"filter", 1}}, "invalid type: integer `1`, expected struct FilterSpec"},
  };
  for (const auto& b : bad) {
    auto r = ExportScope::from_arg(b.arg);
    ASSERT_FALSE(r.ok()) << b.arg.dump();
    EXPECT_EQ(r.error(), b.error);
  }
}

// Offers two depths of testing: `prepare` runs the command with its probes and returns the plan,
// while `names` stops after resolving and shows only the selection and its order. The remaining
// helpers insert catalog rows directly.
class ExportPlan : public testing::ExportFixture {
 protected:
  Result<core::Json> prepare(const json& scope) { return call("prepare_export", {{"scope", scope}}); }
  // The file names the scope resolves to, in export order, or its failure.
  std::vector<std::string> names(const json& scope) {
    auto parsed = ExportScope::from_arg(scope);
    EXPECT_TRUE(parsed.ok());
    auto items = with_db([&](catalog::Database& db) { return resolve(db, *parsed, nullptr); });
    // A failure comes back as a one-element list, so a comparison that expected file names prints
    // the error text when it fails.
    if (!items.ok()) return {"failed: " + items.error()};
    std::vector<std::string> out;
    for (const auto& i : *items) out.push_back(i.file_name);
    return out;
  }
  int64_t person() { return with_db([](catalog::Database& db) { return testing::library::person(db); }); }
  void face(int64_t photo, int64_t person, int ignored = 0) {
    with_db([&](catalog::Database& db) { return testing::library::face(db, photo, person, ignored); });
  }
  int64_t album(const std::string& name, std::optional<std::string> rule = std::nullopt) {
    return with_db([&](catalog::Database& db) { return testing::library::album(db, name, rule); });
  }
  void member(int64_t album, int64_t photo) {
    with_db([&](catalog::Database& db) {
      testing::library::album_photo(db, album, photo);
      return 0;
    });
  }
};

// The photos are inserted out of date order, so b.jpg of January before a.jpg of March proves the
// sorting. b.jpg shows both people and belongs to each one's export, which gives ben b.jpg and
// c.jpg, a total of 2.
TEST_F(ExportPlan, APersonsPhotos) {
  int64_t f = folder("photos");
  int64_t anna = person(), ben = person();
  int64_t a = photo(f, "a.jpg", "a", "2023-03-01");
  int64_t b = photo(f, "b.jpg", "b", "2023-01-01");
  int64_t c = photo(f, "c.jpg", "c", "2023-02-01");
  int64_t d = photo(f, "d.jpg", "d", "2023-04-01");
  int64_t e = photo(f, "e.jpg", "e", "2023-05-01", std::nullopt, std::nullopt, "pending");
  face(a, anna);
  face(b, anna);
  face(b, ben);
  face(c, ben);
  face(d, anna, 1);  // an ignored face does not count
  face(e, anna);     // nor does a photo whose scan is not complete
  EXPECT_EQ(names({{"type", "person"}, {"personId", anna}}), (std::vector<std::string>{"b.jpg", "a.jpg"}));
  auto plan = prepare({{"type", "person"}, {"personId", ben}});
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->at("total"), 2);
  // The scope names a person and not a filter, yet the sentence speaks of a filter, because a
  // person scope is resolved as a filter with one person.
  exec("DELETE FROM people WHERE id=" + std::to_string(ben));
  auto gone = prepare({{"type", "person"}, {"personId", ben}});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "A person in this filter is no longer in the catalog");
}

// The manual album returns its two members by date, not in the order they were added. The
// collection gets no members by hand: its rule finds the two beach names, and the exclusion then
// takes beach 2.jpg away although the rule still matches it.
TEST_F(ExportPlan, AnAlbumsCurrentMembers) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "beach 1.jpg", "a", "2023-03-01");
  int64_t b = photo(f, "city.jpg", "b", "2023-01-01");
  int64_t c = photo(f, "beach 2.jpg", "c", "2023-02-01");
  photo(f, "forest.jpg", "d", "2023-02-02");
  int64_t manual = album("Trip");
  member(manual, a);
  member(manual, b);
  EXPECT_EQ(names({{"type", "album"}, {"albumId", manual}}), (std::vector<std::string>{"city.jpg", "beach 1.jpg"}));
  // A collection exports whatever its rule selects now, with its exclusions.
  int64_t collection = album("Beaches", std::string(R"({"version":2,"text":"beach"})"));
  EXPECT_EQ(names({{"type", "album"}, {"albumId", collection}}),
            (std::vector<std::string>{"beach 2.jpg", "beach 1.jpg"}));
  with_db([&](catalog::Database& db) {
    testing::library::exclusion(db, collection, c);
    return 0;
  });
  EXPECT_EQ(names({{"type", "album"}, {"albumId", collection}}), std::vector<std::string>{"beach 1.jpg"});
  // A deleted album has to be reported as gone, not as an export without photos.
  exec("DELETE FROM albums WHERE id=" + std::to_string(manual));
  auto gone = prepare({{"type", "album"}, {"albumId", manual}});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "This album is no longer in the catalog");
}

// The search text has capitals and outer spaces, yet it finds both Beach 1.jpg and beach 2.jpg.
// beach 3.jpg matches by name too but is left out because its scan failed.
TEST_F(ExportPlan, AFiltersMatches) {
  int64_t f = folder("photos");
  photo(f, "Beach 1.jpg", "a", "2023-03-01");
  photo(f, "city.jpg", "b", "2023-01-01");
  photo(f, "beach 2.jpg", "c", "2023-02-01");
  photo(f, "beach 3.jpg", "c", "2023-02-02", std::nullopt, std::nullopt, "failed");
  EXPECT_EQ(names({{"type", "filter"}, {"filter", {{"text", "  BEACH "}}}}),
            (std::vector<std::string>{"beach 2.jpg", "Beach 1.jpg"}));
  int64_t anna = person();
  exec("DELETE FROM people WHERE id=" + std::to_string(anna));
  // Both the person and folder 999 are unknown here. Only the person's sentence comes back, since
  // the first problem found is the whole failure.
  auto stale = prepare({{"type", "filter"}, {"filter", {{"people", {anna}}, {"folders", {{{"folderId", 999}}}}}}});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), "A person in this filter is no longer in the catalog");
  // A reversed date range gets its own sentence instead of simply matching nothing.
  auto dates = prepare({{"type", "filter"}, {"filter", {{"dateFrom", "2023-05-01"}, {"dateTo", "2023-01-01"}}}});
  ASSERT_FALSE(dates.ok());
  EXPECT_EQ(dates.error(), "The start date is after the end date");
  // This filter is valid, so resolving succeeds with no items and the refusal comes from plan.
  auto none = prepare({{"type", "filter"}, {"filter", {{"text", "nothing like it"}}}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "There are no photos to export");
}

// Six ids go in and three items come out: the second `a` is the same photo, the pending one is not
// fully scanned, and 999 has no row. The order comes from the capture dates, 2021 before 2023, and
// not from the selection.
TEST_F(ExportPlan, ASelectionInCaptureOrderWithoutRepeats) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", "aaaa", "2023-05-01");
  int64_t b = photo(f, "b.jpg", "bb", "2021-01-01");
  int64_t c = photo(f, "c.jpg", "c", std::nullopt);  // no capture time: last
  int64_t pending = photo(f, "p.jpg", "pp", "2000-01-01", std::nullopt, std::nullopt, "pending");

  auto items = with_db([&](catalog::Database& db) {
    return resolve(db, ExportScope{PhotosScope{{c, a, b, a, pending, 999}}}, nullptr);
  });
  ASSERT_TRUE(items.ok()) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].file_name, "b.jpg");
  EXPECT_EQ((*items)[1].file_name, "a.jpg");
  EXPECT_EQ((*items)[2].file_name, "c.jpg");
  EXPECT_EQ((*items)[1].size, 4u);
  EXPECT_EQ((*items)[1].folder_id, f);

  auto plan = prepare(photos_scope({c, a, b}));
  ASSERT_TRUE(plan.ok()) << plan.error();
  // The total is 4 + 2 + 1 = 7 bytes. Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(plan->dump(), R"({"total":3,"totalBytes":7,"unavailable":[]})");
}

// Ids 9 and 3 belong to no photo of this two-photo catalog. Resolving them succeeds with an empty
// list, because refusing an empty export is left to plan.
TEST_F(ExportPlan, RepeatedIdsGiveOneItem) {
  int64_t f = folder("photos");
  int64_t x = photo(f, "x.jpg", "x", "2023-01-02");
  int64_t y = photo(f, "y.jpg", "y", "2023-01-01");
  (void)x;
  auto items = with_db([&](catalog::Database& db) {
    return resolve(db, ExportScope{PhotosScope{{9, 3, 9}}}, nullptr);
  });
  ASSERT_TRUE(items.ok());
  EXPECT_TRUE(items->empty());
  // The same pattern with real ids gives two items, and y.jpg comes first because it was taken a
  // day before x.jpg.
  items = with_db([&](catalog::Database& db) {
    return resolve(db, ExportScope{PhotosScope{{x, y, x}}}, nullptr);
  });
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].file_name, "y.jpg");
}

// The two refusals arise at different steps: an empty selection is turned down before any query
// runs, while unknown ids resolve to nothing and are refused by plan.
TEST_F(ExportPlan, RefusalsOfTheSelection) {
  auto r = prepare(photos_scope({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Choose at least one photo");
  r = prepare(photos_scope({41, 42}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "There are no photos to export");
}

// The catalogued sizes are 4, -50 and NULL. A total of 4 shows that the negative one neither
// lowers the sum nor wraps to a huge number.
TEST_F(ExportPlan, SizesMissingOrNegativeCountNothing) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", "aaaa", "1");
  int64_t b = photo(f, "b.jpg", "bb", "2", std::nullopt, -50);
  int64_t c = photo(f, "c.jpg", "c", "3");
  exec("UPDATE photos SET size_bytes=NULL WHERE id=" + std::to_string(c));
  auto plan = prepare(photos_scope({a, b, c}));
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->at("totalBytes"), 4);
}

TEST_F(ExportPlan, PhotosOfARemovedFolderAreLeftOut) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", "a", "1");
  int64_t b = photo(f, "b.jpg", "b", "2");
  // With foreign keys enforced, SQLite would refuse a folder id that has no row, so enforcement is
  // off just for this update. The photo is then left pointing at a folder the catalog does not
  // know.
  exec("PRAGMA foreign_keys=OFF; UPDATE photos SET folder_id=987654 WHERE id=" + std::to_string(b) +
       "; PRAGMA foreign_keys=ON;");
  auto plan = prepare(photos_scope({a, b}));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->at("total"), 1);
}

// Two photos on an unplugged drive and one on this computer's disk.
TEST_F(ExportPlan, UnreachableSourcesAreListedWithTheirPhotos) {
  int64_t local = folder("local", "This computer");
  int64_t drive = folder("media/Trip Drive/DCIM", "Trip Drive", false);
  int64_t gone = folder("gone", "Old Disk");
  int64_t a = photo(drive, "a.jpg", "aaa", "2023-01-01", std::nullopt, std::nullopt, "complete", false);
  int64_t b = photo(local, "b.jpg", "bbbbb", "2023-01-02");
  int64_t c = photo(gone, "c.jpg", "cc", "2023-01-03");
  int64_t d = photo(drive, "d.jpg", "dddd", "2023-01-04", std::nullopt, std::nullopt, "complete", false);
  // Only the directory goes; the folder's row still says available. The plan can therefore learn
  // of the loss only from the live probe.
  fs::remove_all(folder_path(gone));
  auto plan = prepare(photos_scope({a, b, c, d}));
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->at("total"), 4);
  // 3 + 5 + 2 + 4 = 14: photos on unreachable folders count in the total as well.
  EXPECT_EQ(plan->at("totalBytes"), 14);
  auto unavailable = plan->at("unavailable");
  // Three photos are affected but only two folders. Trip Drive is listed first because a.jpg is
  // the earliest item, and d.jpg joins its entry although c.jpg of the other folder lies between
  // them.
  ASSERT_EQ(unavailable.size(), 2u);
  EXPECT_EQ(unavailable[0].dump(), core::Json({{"volumeLabel", "Trip Drive"},
                                          {"path", folder_path(drive).string()},
                                          {"availability", "missing"},
                                          {"count", 2}})
                                       .dump());
  EXPECT_EQ(unavailable[1].at("volumeLabel"), "Old Disk");
  EXPECT_EQ(unavailable[1].at("count"), 1);
  // Nothing was written back to the folder rows.
  EXPECT_EQ(q("SELECT availability FROM folders WHERE id=" + std::to_string(gone)), "available");
}

TEST_F(ExportPlan, AFolderWithoutALabelIsOnThisComputer) {
  int64_t f = folder("nolabel", "");
  int64_t a = photo(f, "a.jpg", "a", "1");
  // The folder exists but may not be listed, which has to give a word different from the one for a
  // folder that is missing.
  env_->fail_listing(folder_path(f), {EACCES, EACCES, EACCES});
  auto plan = prepare(photos_scope({a}));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->at("unavailable")[0].at("volumeLabel"), "This computer");
  EXPECT_EQ(plan->at("unavailable")[0].at("availability"), "permissionDenied");
}

// Three hung shares answer "unresponsive" together after one 8-second
// deadline, and the catalog is free while they hang.
TEST_F(ExportPlan, HungSourcesShareOneDeadline) {
  // From here on time moves only through advance, so the eight seconds of the deadline are not
  // really waited for.
  env_->use_manual_clock();
  std::vector<int64_t> ids;
  std::vector<fs::path> shares;
  for (int i = 0; i < 3; ++i) {
    int64_t f = folder("share" + std::to_string(i), "Share " + std::to_string(i));
    shares.push_back(folder_path(f));
    // The capture keys 0, 1 and 2 keep the photos, and with them the unavailable entries, in the
    // order of `shares`, which the checks by index below rely on.
    ids.push_back(photo(f, "p" + std::to_string(i) + ".jpg", "x", std::to_string(i)));
    env_->hang_listing(shares.back());
  }
  int64_t ok = folder("ok");
  ids.push_back(photo(ok, "ok.jpg", "y", "9"));

  // The command blocks on its probes, so it runs on another thread while this one moves the clock.
  auto pending = std::async(std::launch::async, [&] { return prepare(photos_scope(ids)); });
  // Three listings hanging at once prove that the probes run side by side. It also means the
  // deadline has already been read, so the whole advance below counts against it.
  ASSERT_TRUE(env_->wait_hanging(3));
  EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "4");  // the catalog lock is not held
  // After 7 of the 8 seconds the command must still be waiting. One more second ends the wait for
  // all three shares together; a separate deadline for each in turn would need 24.
  env_->advance(7s);
  ASSERT_TRUE(env_->wait_deadlines_ahead());
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  env_->advance(1s);
  // These 60 seconds are real time and only keep a stuck command from blocking the test here.
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto plan = pending.get();
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto unavailable = plan->at("unavailable");
  ASSERT_EQ(unavailable.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(unavailable[i].at("availability"), "unresponsive");
    EXPECT_EQ(unavailable[i].at("path"), shares[i].string());
  }
  // The command has answered without the hung listings, and they are let go only now.
  env_->release();
}

// Listing calls stand for probes: one for the folder with the selected photo, none for the other,
// although that folder also holds a photo.
TEST_F(ExportPlan, OnlyFoldersHoldingSelectedPhotosAreProbed) {
  int64_t used = folder("used");
  int64_t unused = folder("unused");
  int64_t a = photo(used, "a.jpg", "a", "1");
  photo(unused, "b.jpg", "b", "2");
  ASSERT_TRUE(prepare(photos_scope({a})).ok());
  EXPECT_EQ(env_->listing_calls(folder_path(used)), 1);
  EXPECT_EQ(env_->listing_calls(folder_path(unused)), 0);
}

// The flag is set as a running job would set it, and planning must succeed regardless. It is
// cleared before the check, so a failed expectation does not leave it set.
TEST_F(ExportPlan, RunsWhileAnotherJobHoldsTheBusyFlag) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", "a", "1");
  state().busy->store(true);
  auto plan = prepare(photos_scope({a}));
  state().busy->store(false);
  EXPECT_TRUE(plan.ok());
}

}  // namespace
}  // namespace kavro::exporting
