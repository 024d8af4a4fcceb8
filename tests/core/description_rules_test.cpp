// Collections whose rule holds a description hold the photos that a search for
// that description finds, on every road that reads them, whether or not the
// query side has the description's vector when the command starts (after a
// start, or once its cache has been emptied), and however many such
// collections there are. The tiny models rank every test photo close to any
// text, so a rule of a description holds the whole library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/described_library.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DescriptionRules : public testing::DescribedLibrary {
 protected:
  void SetUp() override {
    DescribedLibrary::SetUp();
    if (IsSkipped()) return;
    place_models();
    scan_library(kPhotos);
    first_photo_ = std::stoll(q("SELECT MIN(id) FROM photos"));
  }

  static core::Json collection(const std::string& name, const std::string& description,
                               std::vector<int64_t> photos = {}) {
    return {{"name", name}, {"photoIds", photos}, {"rule", description_filter(description)}};
  }
  int64_t create(const std::string& name, const std::string& description, std::vector<int64_t> photos = {}) {
    auto r = call("create_collection_command", {{"collection", collection(name, description, photos)}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r->at("id").get<int64_t>() : 0;
  }
  core::Json album_in_list(int64_t id, std::optional<int64_t> photo = std::nullopt) {
    auto list = call("list_albums", {{"search", ""}, {"photoId", photo ? core::Json(*photo) : core::Json(nullptr)}});
    EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error());
    if (list.ok())
      for (const auto& a : *list)
        if (a.at("id") == id) return a;
    ADD_FAILURE() << "album " << id << " is not listed";
    return {};
  }
  Result<core::Json> prepare_album_export(int64_t id) {
    return call("prepare_export", {{"scope", {{"type", "album"}, {"albumId", id}}}});
  }

  static constexpr int kPhotos = 4;
  int64_t first_photo_ = 0;
};

// Each road starts with no query vector at hand, as after a start.
TEST_F(DescriptionRules, EveryRoadComputesTheVectorBeforeItReadsTheMatches) {
  ASSERT_EQ(search("a red car at the beach")->at("photos").at("total"), kPhotos);

  queries().reset();
  auto created = call("create_collection_command", {{"collection", collection("Beach", "a red car at the beach")}});
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->at("photoCount"), kPhotos);
  EXPECT_EQ(created->at("ruleProblems"), core::Json::array());
  const int64_t beach = created->at("id");

  queries().reset();
  core::Json listed = album_in_list(beach, first_photo_);
  EXPECT_EQ(listed.at("photoCount"), kPhotos);
  EXPECT_EQ(listed.at("containsPhoto"), true);
  EXPECT_EQ(listed.at("ruleProblems"), core::Json::array());

  queries().reset();
  auto page = call("get_album_page", {{"albumId", beach}});
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->at("photos").at("total"), kPhotos);

  queries().reset();
  auto plan = prepare_album_export(beach);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->at("total"), kPhotos);

  queries().reset();
  fs::path zip = temp_.path() / "Beach.zip";
  auto started = call("begin_export",
                      {{"scope", {{"type", "album"}, {"albumId", beach}}}, {"destination", zip.string()}, {"nameByDate", false}});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->at("total"), kPhotos);
  wait_idle();
  EXPECT_EQ(call("get_export_progress")->at("completed"), kPhotos);

  queries().reset();
  auto preview = call("preview_album_rule", {{"albumId", beach}, {"rule", description_filter("the sea")}});
  ASSERT_TRUE(preview.ok()) << preview.error();
  EXPECT_EQ(preview->at("total"), kPhotos);
  EXPECT_EQ(preview->at("removed"), 0);

  queries().reset();
  auto assignment = call("preview_album_assignment",
                         {{"albumId", beach}, {"scope", {{"type", "filter"}, {"filter", description_filter("a dog")}}}});
  ASSERT_TRUE(assignment.ok()) << assignment.error();
  EXPECT_EQ(assignment->at("total"), kPhotos);
  EXPECT_EQ(assignment->at("alreadyIn"), kPhotos);

  queries().reset();
  auto updated = call("update_album_rule", {{"albumId", beach}, {"rule", description_filter("the sun")}});
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->at("photoCount"), kPhotos);

  // A write whose album record reads the matches: one photo taken out, the
  // rule's other matches stay.
  queries().reset();
  auto removed = call("remove_photos_from_album", {{"albumId", beach}, {"photoIds", {first_photo_}}});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(removed->at("photoCount"), kPhotos - 1);
  EXPECT_EQ(removed->at("excludedCount"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM album_exclusions"), "1");  // written once, not once per run
}

// More collections of a description than the match table keeps keys for:
// every one is counted, covered, previewed and asked about by its own matches.
TEST_F(DescriptionRules, ManyDescriptionCollectionsAreEachBuiltFromTheirOwnMatches) {
  constexpr int kCollections = 20;
  for (int i = 0; i < kCollections; ++i) {
    const std::string description = "at the beach " + std::to_string(i);
    ASSERT_EQ(search(description)->at("photos").at("total"), kPhotos);  // its vector at hand
    create("Described " + std::to_string(i), description);
  }
  auto list = call("list_albums", {{"search", ""}, {"photoId", first_photo_}});
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), size_t(kCollections));
  for (const auto& album : *list) {
    SCOPED_TRACE(album.at("name").get<std::string>());
    EXPECT_EQ(album.at("photoCount"), kPhotos);
    EXPECT_EQ(album.at("containsPhoto"), true);
    EXPECT_EQ(album.at("previewThumbnails").size(), 3u);
    EXPECT_FALSE(album.at("coverThumbnail").is_null());
  }
}

// Where no vector can be had, a collection says why, as for any rule that
// cannot run, and an export of it is refused rather than made smaller.
TEST_F(DescriptionRules, WithoutAVectorTheProblemIsSaidAndNoExportIsSmaller) {
  const int64_t beach = create("Beach", "a red car at the beach", {first_photo_});

  struct Case {
    std::string name;
    std::function<void()> break_it;
    std::string problem_start;
  };
  const fs::path text_model = model_->folder() / "text.gguf";
  const uintmax_t text_size = fs::file_size(text_model);
  for (const Case& c : std::vector<Case>{
           {"a text model that does not load",
            [&] {
              std::ofstream(text_model, std::ios::binary | std::ios::trunc) << "not a model";
              fs::resize_file(text_model, text_size);
            },
            "The description model could not start: "},
           // This copy has no download address: the files are to be placed by hand.
           {"no model files", [&] { fs::remove_all(model_->folder()); },
            std::string(describe::kPlaceModelProblem)},
       }) {
    SCOPED_TRACE(c.name);
    c.break_it();
    queries().reset();
    core::Json listed = album_in_list(beach);
    ASSERT_EQ(listed.at("ruleProblems").size(), 1u) << listed.dump();
    EXPECT_TRUE(listed.at("ruleProblems")[0].get<std::string>().starts_with(c.problem_start)) << listed.dump();
    EXPECT_EQ(listed.at("photoCount"), 1);  // its manual member, shown with the problem

    auto plan = prepare_album_export(beach);
    ASSERT_FALSE(plan.ok());
    EXPECT_TRUE(plan.error().starts_with(c.problem_start)) << plan.error();
  }
}

}  // namespace
}  // namespace kavro
