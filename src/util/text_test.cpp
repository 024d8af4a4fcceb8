#include "util/text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kavro::util::text {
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

TEST(TextTest, AsciiLowerLowersAsciiLettersAlone) {
  EXPECT_EQ(ascii_lower("IMG_0001.JPG"), "img_0001.jpg");
  EXPECT_EQ(ascii_lower("Ärger ÉTÉ"), "Ärger ÉtÉ");  // as SQLite's lower(): other bytes stay
  EXPECT_EQ(ascii_lower(std::string("A\xffZ", 3)), std::string("a\xffz", 3));
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(TextTest, LossyUtf8ReplacesOnlyInvalidBytes) {
  EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(is_valid_utf8(lossy_utf8("\xe2\x82")));
}


TEST(TextTest, PathTextKeepsUtf8NamesAndEveryOtherNameApart) {
  const std::string e9 = "\xf4\x8f\xbf\xa9";  // the stand-in of the byte 0xE9
  const std::string e8 = "\xf4\x8f\xbf\xa8";
  struct Case {
    std::string bytes, text, shown;
  };
  const Case cases[] = {
      {"/home/anna/Photos/caf\xc3\xa9.jpg", "/home/anna/Photos/caf\xc3\xa9.jpg", "/home/anna/Photos/caf\xc3\xa9.jpg"},
      {"", "", ""},
      {"/p/\xf0\x9f\x93\xb7.png", "/p/\xf0\x9f\x93\xb7.png", "/p/\xf0\x9f\x93\xb7.png"},
      // Latin-1 names from an old archive: two files, two texts, one shown name.
      {"/p/caf\xe9.jpg", "/p/caf" + e9 + ".jpg", "/p/caf\xef\xbf\xbd.jpg"},
      {"/p/caf\xe8.jpg", "/p/caf" + e8 + ".jpg", "/p/caf\xef\xbf\xbd.jpg"},
      // A sequence cut short: a stand-in for each of its bytes.
      {"a\xe2\x82", "a\xf4\x8f\xbf\xa2\xf4\x8f\xbe\x82", "a\xef\xbf\xbd"},
      // A name that holds a stand-in itself keeps apart from the byte it stands for.
      {"/p/" + e9, "/p/\xf4\x8f\xbf\xb4\xf4\x8f\xbe\x8f\xf4\x8f\xbe\xbf\xf4\x8f\xbe\xa9", "/p/" + e9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_bytes_text(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(path_text(std::filesystem::path(c.bytes)), c.text) << c.bytes;
    EXPECT_EQ(path_from_text(c.text).native(), c.bytes) << c.bytes;
    EXPECT_EQ(shown_path(c.text), c.shown) << c.bytes;
  }
  // Every name of up to two bytes, and each after a stand-in's first three
  // bytes: valid UTF-8 text, read back as the same name, no two alike.
  std::set<std::string> names, texts;
  for (const std::string& prefix : {std::string(), std::string("\xf4\x8f\xbf")})
    for (int a = -1; a < 256; ++a)
      for (int b = -1; b < 256; ++b) {
        std::string name = prefix;
        if (a >= 0) name.push_back(static_cast<char>(a));
        if (b >= 0) name.push_back(static_cast<char>(b));
        std::string text = path_bytes_text(name);
        ASSERT_TRUE(is_valid_utf8(text)) << name;
        ASSERT_EQ(path_from_text(text).native(), name);
        ASSERT_TRUE(is_valid_utf8(shown_path(text)));
        names.insert(name);
        texts.insert(text);
      }
  EXPECT_EQ(texts.size(), names.size());
}

}  // namespace
}  // namespace kavro::util::text
