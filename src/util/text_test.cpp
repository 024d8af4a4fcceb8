#include "util/text.h"

#include <gtest/gtest.h>

namespace kavro::text {
namespace {

TEST(TextTest, CodePointsCountCharactersNotBytes) {
  struct Case {
    std::string_view text;
    size_t expected;
  };
  const Case cases[] = {
      {"", 0},
      {"Lisbon", 6},
      {"\xc3\xa9t\xc3\xa9", 3},                  // été: two 2-byte letters
      {"\xd9\x84\xd8\xb4\xd8\xa8\xd9\x88\xd9\x86\xd8\xa9", 6},  // لشبونة
      {"\xf0\x9f\x93\xb7!", 2},                  // a 4-byte emoji
      {"a\xff" "b", 3},                          // a stray byte counts once
      {"\xe2\x82", 1},                           // a sequence cut short counts once
  };
  for (const auto& c : cases) EXPECT_EQ(code_points(c.text), c.expected) << c.text;
}

TEST(TextTest, LossyUtf8ReplacesOnlyInvalidBytes) {
  EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(is_valid_utf8(lossy_utf8("\xe2\x82")));
}

}  // namespace
}  // namespace kavro::text
