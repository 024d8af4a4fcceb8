#include "util/trim.h"

#include <gtest/gtest.h>

namespace kavro::util::text {
namespace {

using namespace std::string_literals;

TEST(CleanName, ControlCharactersCountAsWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\0"s, ""},
      {"\0\0\x01\x1f\x7f"s, ""},
      {" \t\n\r\v\f"s, ""},
      {"\xC2\x85\xC2\x9F"s, ""},  // NEL and the last C1 control
      {"Ann\0Lee"s, "Ann Lee"},
      {"Ann\r\n\tLee\x1b"s, "Ann Lee"},
      {"\0 Ann \x07"s, "Ann"},
      {"  Ann  Lee \u3000", "Ann  Lee"},  // other white space inside stays
      {"\u0639\u0644\u064A\u200C", "\u0639\u0644\u064A\u200C"},  // a joiner is no control character
      {"caf\xE9"s, "caf\xE9"s},  // invalid UTF-8 stays as it was
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavro::util::text
