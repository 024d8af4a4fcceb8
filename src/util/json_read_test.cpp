/*
 * Compares what the readers return, and the exact text of their refusals, for parsed and built
 * values, so a changed wording fails here just as a changed range does.
 */
#include "util/json_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::util::json_read {
namespace {

using nlohmann::json;

TEST(JsonRead, IntegersWithinTheSignedRangeAndTheWordingOfRefusals) {
  struct Case {
    std::string text;  // the value as JSON text
    std::string outcome;  // the integer, or the failure
  };
  // 9223372036854775807 is the largest value accepted; one more is still an integer, hence
  // "invalid value", while 1.0 is refused by type although it is whole.
  for (const auto& c : std::vector<Case>{
           {"0", "0"},
           {"-1", "-1"},
           {"9223372036854775807", "9223372036854775807"},
           {"-9223372036854775808", "-9223372036854775808"},
           {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
           {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
           {"1.0", "invalid type: floating point `1.0`, expected i64"},
           {"-0.5", "invalid type: floating point `-0.5`, expected i64"},
           {"\"7\"", "invalid type: string \"7\", expected i64"},
           {"\"a \\\"b\\\"\\n\"", "invalid type: string \"a \\\"b\\\"\\n\", expected i64"},
           {"true", "invalid type: boolean `true`, expected i64"},
           {"false", "invalid type: boolean `false`, expected i64"},
           {"null", "invalid type: null, expected i64"},
           {"[1]", "invalid type: sequence, expected i64"},
           {"{}", "invalid type: map, expected i64"},
       }) {
    // Parsing lets the library choose the storage: "0" becomes unsigned and "-1" signed, so both
    // branches of i64 are run.
    auto r = i64(json::parse(c.text));
    EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error(), c.outcome) << c.text;
  }
}

TEST(JsonRead, TextsBooleansAndLists) {
  EXPECT_EQ(*string(json("x")), "x");
  EXPECT_EQ(string(json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(*boolean(json(false)), false);
  EXPECT_EQ(boolean(json("true")).error(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(*optional_string(json(nullptr)), std::nullopt);
  // The first * opens the Result, the second the optional: an empty text stays a text and does not
  // become none.
  EXPECT_EQ(**optional_string(json("")), "");
  EXPECT_EQ(optional_string(json::array()).error(), "invalid type: sequence, expected a string");

  EXPECT_EQ(*i64_list(json::parse("[3,1,3]")), (std::vector<int64_t>{3, 1, 3}));
  // Reading stops at "2", so the null after it is not reported.
  EXPECT_EQ(i64_list(json::parse("[1,\"2\",null]")).error(), "invalid type: string \"2\", expected i64");
  EXPECT_EQ(i64_list(json(1)).error(), "invalid type: integer `1`, expected a sequence");
  EXPECT_EQ(missing_field("name").message, "missing field `name`");
}

// A text built in memory need not be valid UTF-8; naming it must not throw.
TEST(JsonRead, AStringThatIsNotUtf8IsNamedWithReplacementCharacters) {
  // The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literals are
  // split before b, which would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(describe(json(std::string("a\xff" "b"))), "string \"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace kavro::util::json_read
