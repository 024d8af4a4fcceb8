/*
 * Checks page building without a database: rows go through from_overfetch, then through map and
 * to_json, and cursor texts go through id_cursor. Tables of cases hold the boundaries, and the
 * JSON is compared as whole text, so key order counts too.
 */
#include "catalog/pages.h"

#include <gtest/gtest.h>

namespace kavro::catalog {
namespace {

// Values are ten times the position, so a cursor shows which row it came from: "30" is the third,
// "40" would be the extra one.
std::vector<int64_t> ids(int n) {
  std::vector<int64_t> v;
  for (int i = 1; i <= n; ++i) v.push_back(i * 10);
  return v;
}

TEST(FromOverfetch, TheExtraRowAloneDecidesTheNextPage) {
  struct Case {
    int received;
    size_t limit;
    size_t kept;
    std::optional<std::string> cursor;
  };
  const Case cases[] = {
      {3, 3, 3, std::nullopt},  // exactly the limit: last page
      {4, 3, 3, "30"},          // one more: cursor from the last kept row, not the extra one
      {2, 3, 2, std::nullopt},  // fewer: last page, whatever the total says
      {1, 0, 0, std::nullopt},  // limit 0 keeps nothing and has no cursor
  };
  for (const auto& c : cases) {
    // The total of 99 matches no row count here, which shows that it is passed through and plays
    // no part in choosing the cursor.
    auto page = from_overfetch<int64_t>(ids(c.received), 99, c.limit,
                                        [](const int64_t& v) { return std::to_string(v); });
    EXPECT_EQ(page.items.size(), c.kept) << c.received << "/" << c.limit;
    EXPECT_EQ(page.next_cursor, c.cursor) << c.received << "/" << c.limit;
    EXPECT_EQ(page.total, 99);
    EXPECT_EQ(page.revision, 0);
  }
}

TEST(ResultPageJson, KeysInOrderAndNullCursorOnTheLastPage) {
  auto page = from_overfetch<int64_t>(ids(2), 2, 5, [](const int64_t& v) { return std::to_string(v); });
  page.revision = 7;
  EXPECT_EQ(to_json(page).dump(), R"({"items":[10,20],"total":2,"nextCursor":null,"revision":7})");
  // Changing the item type from integer to string adds the quotes in the JSON; total, cursor and
  // revision must survive the mapping.
  auto mapped = map(page, [](int64_t v) { return std::to_string(v); });
  EXPECT_EQ(to_json(mapped).dump(), R"({"items":["10","20"],"total":2,"nextCursor":null,"revision":7})");
}

TEST(IdCursor, AcceptsSignedDecimalWithinRangeOnly) {
  // An empty second value means the input must be refused. An absent cursor starts at 0, while an
  // empty string is an error.
  const std::vector<std::pair<std::optional<std::string>, std::optional<int64_t>>> cases = {
      {std::nullopt, 0},
      {"42", 42},
      {"+42", 42},
      {"0042", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4a", std::nullopt},
      {"4.0", std::nullopt},
      {"+-4", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto r = id_cursor(in);
    if (want) {
      ASSERT_TRUE(r.ok()) << in.value_or("<null>");
      EXPECT_EQ(*r, *want);
    } else {
      ASSERT_FALSE(r.ok()) << in.value_or("<null>");
      EXPECT_EQ(r.error(), "Invalid page cursor");
    }
  }
}

}  // namespace
}  // namespace kavro::catalog
