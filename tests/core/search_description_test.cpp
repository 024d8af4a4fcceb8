// A filter with a description while the description model is missing: the
// compiler's reference check and the search command show the description
// search's own sentence, which describe/ gives them through
// search::DescriptionMatches.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "describe/prepare.h"
#include "search/compile.h"
#include "support/catalog_fixture.h"
#include "support/library_rows.h"

namespace kavro::search {
namespace {

namespace lib = testing::library;
using nlohmann::json;

class DescriptionProblems : public testing::AppFixture {
 protected:
  std::vector<std::string> problems(const FilterSpec& f) {
    return with_db([&](catalog::Database& db) {
      auto r = reference_problems(db, f);
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
      return r.ok() ? *r : std::vector<std::string>{};
    });
  }
};

TEST_F(DescriptionProblems, DescriptionProblemComesLast) {
  FilterSpec f;
  f.people = {900};
  f.description = "red car";
  EXPECT_EQ(problems(f), (std::vector<std::string>{std::string(kMissingPersonProblem),
                                                   std::string(describe::missing_model_problem(app()))}));
  f.people.clear();
  f.description = " \n\t ";
  EXPECT_TRUE(problems(f).empty());
}

class DescriptionSearchPage : public testing::AppFixture {
 protected:
  // n photos named p000.jpg.. with capture keys in name order.
  void add_photos(int n) {
    with_db([&](catalog::Database& db) {
      const int64_t folder = lib::folder(db, "/lib");
      for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%03d.jpg", i);
        char key[32];
        std::snprintf(key, sizeof key, "2024-01-01T00:%02d:%02d", i / 60, i % 60);
        lib::photo(db, {.folder = folder, .relative = name, .capture_key = key});
      }
      return 0;
    });
  }

  core::Json ok(const json& filter) {
    auto r = call("search_photos", json{{"filter", filter}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : core::Json();
  }
};

TEST_F(DescriptionSearchPage, DescriptionWithoutModelsIsAProblem) {
  add_photos(2);
  const auto page = ok({{"description", "a red car"}});
  EXPECT_EQ(page["problems"], json::array({std::string(describe::missing_model_problem(app()))}));
  EXPECT_EQ(page["photos"]["items"].size(), 0u);
  EXPECT_EQ(page["photos"]["total"], 0);
  // Only white space is no description at all.
  EXPECT_EQ(ok({{"description", " \n "}})["photos"]["total"], 2);
}

}  // namespace
}  // namespace kavro::search
