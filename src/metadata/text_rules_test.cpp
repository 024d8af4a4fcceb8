/*
 * Checks the text rules with tables of inputs and expected results, where std::nullopt means the
 * input must be refused, and with direct comparisons for the cleaning functions. The functions
 * under test are pure, so the cases do not depend on one another. Non-ASCII characters are written
 * as UTF-8 byte escapes, which makes the byte and character counts explicit.
 */
#include "metadata/text_rules.h"

#include <gtest/gtest.h>

namespace kavro::metadata {
namespace {

struct IsoCase {
  std::string input;
  std::optional<LocalTime> want;
};

TEST(MetadataTextRules, ParseIsoDate) {
  // Accepted forms come first, then the refused ones. Several refusals differ from an accepted
  // form in one detail, such as a space or a small "t" in place of "T", or an offset without
  // minutes.
  const IsoCase cases[] = {
      {"2021-07-04", LocalTime{"2021-07-04", std::nullopt}},
      {"  2021-07-04\n", LocalTime{"2021-07-04", std::nullopt}},
      {"2021-07-04T18:30", LocalTime{"2021-07-04T18:30:00", std::nullopt}},
      {"2021-07-04T18:30:05.250+02:00", LocalTime{"2021-07-04T18:30:05", 120}},
      {"2021-07-04T18:30:05Z", LocalTime{"2021-07-04T18:30:05", 0}},
      {"2021-07-04T18:30:05-05:30", LocalTime{"2021-07-04T18:30:05", -330}},
      {"2021-07-04T18:30:05+0200", LocalTime{"2021-07-04T18:30:05", 120}},
      {"2021-07-04T23:59:60", LocalTime{"2021-07-04T23:59:60", std::nullopt}},
      {"2021-07-04T8:5:1", LocalTime{"2021-07-04T08:05:01", std::nullopt}},
      {"2020-02-29", LocalTime{"2020-02-29", std::nullopt}},
      {"2021-07-04 18:30:05", std::nullopt},
      {"2021-07-04t18:30:05", std::nullopt},
      {"2021-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"1799-12-31", std::nullopt},
      {"0000-00-00", std::nullopt},
      {"2021-07-04T24:00:00", std::nullopt},
      {"2021-07-04T18:60", std::nullopt},
      {"2021-07-04T18:30:05+02", std::nullopt},
      {"2021-07-04T18", std::nullopt},
      {"2021-07-04T18:30:05:01", std::nullopt},
      {"2021-07-04T18::05", std::nullopt},
      {"2021-07", std::nullopt},
      {"2021/07/04", std::nullopt},
      {"", std::nullopt},
      {"2021-0a-04", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_date(c.input), c.want) << c.input;
}

TEST(MetadataTextRules, ParseOffset) {
  // The entries with NUL bytes pass a length, because a std::string built from a plain literal
  // would end at the first NUL.
  const std::pair<std::string, std::optional<int32_t>> cases[] = {
      {"+09:00", 540},
      {"-05:30", -330},
      {"+0530", 330},
      {"Z", 0},
      {" +01:00 ", 60},
      {std::string("+09:00\0", 7), 540},
      {std::string("+09:00\0\0", 8), 540},
      {"+14:00", 840},
      {"+15:00", std::nullopt},
      {"+05:60", std::nullopt},
      {"+05", std::nullopt},
      {"   :  ", std::nullopt},
      {"", std::nullopt},
      {"05:00", std::nullopt},
      {"+:30", std::nullopt},
      {"+05:", std::nullopt},
      {"+05:30:00", std::nullopt},
      {"+05\xC3\xA9", std::nullopt},
      {"+0\xff:00", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_offset(in), want) << in;
}

TEST(MetadataTextRules, CleanTag) {
  EXPECT_EQ(clean_tag("  New\t\nYork"), "New York");
  EXPECT_EQ(clean_tag("   "), "");
  EXPECT_EQ(clean_tag(""), "");
  // No-break space and ideographic space are white space too.
  EXPECT_EQ(clean_tag("\xC2\xA0" "Caf\xC3\xA9\xE3\x80\x80" "Bar\xE2\x80\xA8"), "Caf\xC3\xA9 Bar");
  EXPECT_EQ(clean_tag(std::string(250, 'a')), std::string(200, 'a'));
  // 200 characters, not bytes: each é is two bytes.
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  // 200 characters of two bytes make 400 bytes.
  EXPECT_EQ(clean_tag(accents).size(), 400u);
}

TEST(MetadataTextRules, CleanKeywords) {
  // " Paris " repeats the first keyword once trimmed, and the empty text is dropped.
  EXPECT_EQ(clean_keywords({"Paris", "paris", " Paris ", "", "Lyon"}), (std::vector<std::string>{"Paris", "Lyon"}));
  // Full Unicode lower-casing: Ä and ä, Σ and σ are the same keyword.
  EXPECT_EQ(clean_keywords({"\xC3\x84pfel", "\xC3\xA4pfel", "\xCE\xA3", "\xCF\x83"}),
            (std::vector<std::string>{"\xC3\x84pfel", "\xCE\xA3"}));
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("k" + std::to_string(i));
  auto out = clean_keywords(many);
  // Stops the test on a wrong size, since front() and back() need a list that is not empty.
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(out.front(), "k0");
  EXPECT_EQ(out.back(), "k99");
}

}  // namespace
}  // namespace kavro::metadata
