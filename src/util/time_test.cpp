/*
 * Checks the RFC 3339 text of fixed nanosecond counts from the Unix epoch, so the result depends
 * on neither the clock nor the local time zone.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavro::util::timefmt {
namespace {

SysTime at(int64_t nanos) { return SysTime(std::chrono::nanoseconds(nanos)); }

TEST(Rfc3339, WritesUtcWithTheShortestFractionOfThreeSixOrNineDigits) {
  struct Case {
    int64_t nanos;
    std::string text;
  };
  const int64_t s = 1'000'000'000;
  // 120 ms must keep its trailing zero, and 1 ns needs all nine digits. The count -1 must land on
  // the day before the epoch, and INT64_MAX is the latest time a 64-bit nanosecond count can hold.
  for (const auto& c : std::vector<Case>{
           {0, "1970-01-01T00:00:00+00:00"},
           {1797272412 * s, "2026-12-14T18:20:12+00:00"},
           {1797272412 * s + 123'000'000, "2026-12-14T18:20:12.123+00:00"},
           {1797272412 * s + 120'000'000, "2026-12-14T18:20:12.120+00:00"},
           {1797272412 * s + 123'456'000, "2026-12-14T18:20:12.123456+00:00"},
           {1797272412 * s + 1, "2026-12-14T18:20:12.000000001+00:00"},
           {951782400 * s, "2000-02-29T00:00:00+00:00"},
           {-1, "1969-12-31T23:59:59.999999999+00:00"},
           {-2208988800 * s, "1900-01-01T00:00:00+00:00"},
           {INT64_MAX, "2262-04-11T23:47:16.854775807+00:00"},
       })
    EXPECT_EQ(rfc3339(at(c.nanos)), c.text) << c.nanos;
}

}  // namespace
}  // namespace kavro::util::timefmt
