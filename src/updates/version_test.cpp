/*
 * Checks which texts parse and how parsed versions sort. The ordering test goes through cmp, which
 * parses both texts before it compares them.
 */
#include "updates/version.h"

#include <gtest/gtest.h>

namespace kavro::updates {
namespace {

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
  // "1.-2.3" fails because the hyphen ends the core, leaving "1." with two parts; the last entry
  // has 20 digits and does not fit in 64 bits.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+",
                          "1.2.3-a..b", "1.2.3-01", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.-2.3", "1.2.x",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  for (const char* good : {"0.13.1", "1.0.0-alpha", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0+20130313144700",
                           "1.0.0-beta+exp.sha.5114f85", "1.0.0-x-y-z.--"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
}

int cmp(const char* a, const char* b) {
  auto x = parse_semver(a), y = parse_semver(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  return compare(*x, *y);
}

TEST(SemVer, OrdersByPrecedence) {
  // Each sorts before the next.
  const char* chain[] = {"0.9.99",     "0.13.1",      "0.13.2",     "0.14.0",      "1.0.0-alpha",
                         "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                         "1.0.0-rc.1", "1.0.0",       "2.0.0",      "10.0.0"};
  // Each neighbouring pair is compared in both directions, so a compare that is not antisymmetric
  // would fail.
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(cmp(chain[i], chain[i + 1]), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(cmp(chain[i + 1], chain[i]), 0) << chain[i + 1] << " > " << chain[i];
  }
  // Versions that differ only in build metadata must tie, or check would offer a rebuild as newer.
  EXPECT_EQ(cmp("1.2.3+build.1", "1.2.3+build.2"), 0);
  EXPECT_EQ(cmp("1.2.3", "1.2.3"), 0);
  EXPECT_LT(cmp("1.0.0-2", "1.0.0-10"), 0);  // numbers as numbers
  EXPECT_LT(cmp("1.0.0-10", "1.0.0-a"), 0);  // a number before a word
}

}  // namespace
}  // namespace kavro::updates
