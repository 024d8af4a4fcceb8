#include "scan/previews.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace kavro::scan {
namespace {

TEST(PreviewFiles, FindsEveryListedNameAndNoOther) {
  PreviewFiles files;
  std::vector<std::string> listed;
  // Enough preview names to grow the table several times (the first is the
  // one whose number is 0), and names that are not preview names.
  for (uint64_t i = 0; i < 5000; ++i) listed.push_back(fmt::format("{:016x}.jpg", i * 0x9e3779b97f4a7c15ULL));
  for (const char* other : {"ABCDEF0123456789.jpg", "cover.jpg", "12345.jpg",
                            "0123456789abcdef.jpeg", "0123456789abcdeg.jpg"})
    listed.emplace_back(other);
  for (const auto& n : listed) files.add(n);
  files.add(listed[7]);  // twice is once
  EXPECT_EQ(files.size(), listed.size());
  for (const auto& n : listed) EXPECT_TRUE(files.contains(n)) << n;
  for (const char* absent : {"0000000000000001.jpg", "abcdef0123456789.jpg", "Cover.jpg", "", ".jpg",
                             "0123456789abcdef.jpg.tmp", "ffffffffffffffff.jpg"})
    EXPECT_FALSE(files.contains(absent)) << absent;
  EXPECT_FALSE(PreviewFiles().contains("0000000000000000.jpg"));
  EXPECT_FALSE(PreviewFiles().contains("0123456789abcdef.jpg"));
}

}  // namespace
}  // namespace kavro::scan
