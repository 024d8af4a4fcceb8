/*
 * Checks description folding against literal pairs, and match keys against a hash recomputed from
 * a default filter.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "search/description.h"
#include "util/siphash.h"

namespace kavro::search {
namespace {

TEST(DescribeFold, ArabicAndSpacing) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"أَحْمَد", "احمد"},
      {"إسلام", "اسلام"},
      {"مدرسة", "مدرسه"},
      {"مستشفى", "مستشفي"},
      {"ـــ", ""},
      {"Red  Car", "Red Car"},
      {" \t red\u00a0\ncar \u3000", "red car"},
      {"ٱلآن", "الان"},
  };
  for (const auto& k : cases) EXPECT_EQ(fold(k.in), k.out) << k.in;
}

TEST(DescribeMatchKey, ReachWordHashOfTheRestAndFoldedDescription) {
  search::FilterSpec f;
  f.description = "  red   car ";
  f.description_reach = search::DescriptionReach::Fewer;
  search::FilterSpec rest;
  // A default filter already has an empty description and the usual reach, so its JSON is exactly
  // what match_key hashes for f.
  const std::string hash = fmt::format("{:016x}", util::text_hash(rest.to_json_text()));
  EXPECT_EQ(match_key(f), "fewer|" + hash + "|red car");

  auto more = f;
  more.description_reach = search::DescriptionReach::More;
  more.description = "blue";
  EXPECT_EQ(match_key(more), "more|" + hash + "|blue");

  // A changed folder must alter the hash but not the key's length, as the hash is padded to 16
  // digits; "fewer|" fills indexes 0 to 5, so the digits start at 6.
  auto other_folder = f;
  other_folder.folders = {{3, std::nullopt}};
  const auto key = match_key(other_folder);
  EXPECT_EQ(key.substr(0, 6), "fewer|");
  EXPECT_NE(key.substr(6, 16), hash);
  EXPECT_EQ(key.size(), match_key(f).size());
}

}  // namespace
}  // namespace kavro::search
