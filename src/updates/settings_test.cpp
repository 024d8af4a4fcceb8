/*
 * Checks the time parser and the due rule with fixed times, so neither the real clock nor a
 * catalog is involved. Both tests build their expected instants with at().
 */
#include "updates/settings.h"

#include <gtest/gtest.h>

namespace kavro::updates {
namespace {

using namespace std::chrono;

// The cast is needed because the system clock's tick may be coarser than a nanosecond, which does
// not convert implicitly.
system_clock::time_point at(int64_t seconds_since_epoch, int64_t nanos = 0) {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(seconds_since_epoch) + nanoseconds(nanos)));
}

TEST(UpdateSettings, LastCheckedReadsRfc3339WithAnyOffset) {
  // 2026-12-14T18:30:12Z is 1797273012 seconds after the epoch.
  const std::pair<const char*, system_clock::time_point> good[] = {
      {"2026-12-14T18:30:12+00:00", at(1797273012)},
      {"2026-12-14T18:30:12Z", at(1797273012)},
      {"2026-12-14t18:30:12z", at(1797273012)},
      {"2026-12-14T20:30:12+02:00", at(1797273012)},
      {"2026-12-14T13:00:12-05:30", at(1797273012)},
      {"2026-12-14T18:30:12.5+00:00", at(1797273012, 500000000)},
      {"2026-12-14T18:30:12.123456789Z", at(1797273012, 123456789)},
  };
  for (const auto& [text, want] : good) {
    auto got = parse_rfc3339(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // Each text breaks one rule, such as no offset, a space for the T, a day that February lacks, an
  // offset without its colon or a dot without digits.
  for (const char* bad : {"", "2026-12-14", "2026-12-14T18:30:12", "2026-12-14 18:30:12Z", "2026-02-30T18:30:12Z",
                          "2026-12-14T18:30:12+0000", "2026-12-14T18:30:12Z trailing", "2026-12-14T25:30:12Z",
                          "2026-12-14T18:30:12.Z", "yesterday"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(UpdateSettings, ACheckIsDueAfterADayNeverOrFromTheFuture) {
  auto now = at(1797273012);
  EXPECT_TRUE(check_due(std::nullopt, now));
  EXPECT_TRUE(check_due(now - seconds(86400), now));
  EXPECT_TRUE(check_due(now - seconds(200000), now));
  EXPECT_FALSE(check_due(now - seconds(86399), now));
  // This is 100 ms short of a day, so rounding to whole seconds before comparing would fail here.
  EXPECT_FALSE(check_due(now - milliseconds(86399900), now));
  EXPECT_FALSE(check_due(now, now));
  EXPECT_TRUE(check_due(now + seconds(1), now));
}

}  // namespace
}  // namespace kavro::updates
