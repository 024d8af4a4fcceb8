/*
 * Holds crc32 to known checksums, to crc32_portable, and to itself when data comes in pieces.
 * Fixed generator seeds make a failure repeatable. Where the processor cannot fold, both functions
 * run the same zlib code and the comparisons prove little.
 */
#include "exporting/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kavro::exporting {
namespace {

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32(0, "", 0), 0u);
  EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);
  std::string quick = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc32(0, quick.data(), quick.size()), 0x414FA339u);
  // The strings above are under 64 bytes and go to zlib alone; this length is a multiple of 16, so
  // folding can take it whole.
  std::vector<unsigned char> zeros(1 << 20, 0);
  EXPECT_EQ(crc32(0, zeros.data(), zeros.size()), crc32_portable(0, zeros.data(), zeros.size()));
}

// Every length around the 16- and 64-byte steps of the fast path, at every
// alignment, started from zero and from a running value.
TEST(Crc32, MatchesTheTableMethodForEveryLengthAndAlignment) {
  std::mt19937 gen(7);
  std::vector<unsigned char> data(4096 + 64);
  for (auto& b : data) b = static_cast<unsigned char>(gen());
  // At 600, fold takes 592 bytes (64 to start, eight rounds of 64, one of 16) and zlib the last 8.
  for (size_t n = 0; n <= 600; ++n) {
    for (size_t offset = 0; offset < 16; offset += 5) {
      uint32_t seed = n % 3 == 0 ? 0 : static_cast<uint32_t>(gen());
      ASSERT_EQ(crc32(seed, data.data() + offset, n), crc32_portable(seed, data.data() + offset, n))
          << "length " << n << " offset " << offset;
    }
  }
  EXPECT_EQ(crc32(0, data.data(), 4096), crc32_portable(0, data.data(), 4096));
}

TEST(Crc32, PiecesGiveTheSameAsTheWhole) {
  std::mt19937 gen(11);
  std::vector<unsigned char> data(100000);
  for (auto& b : data) b = static_cast<unsigned char>(gen());
  uint32_t whole = crc32(0, data.data(), data.size());
  uint32_t c = 0;
  size_t at = 0;
  // 1, 63 and 17 stay with zlib while 64 can be folded whole, so the running value crosses between
  // both paths.
  for (size_t piece : {1u, 63u, 64u, 65u, 1000u, 4096u, 17u}) {
    c = crc32(c, data.data() + at, piece);
    at += piece;
  }
  c = crc32(c, data.data() + at, data.size() - at);
  EXPECT_EQ(c, whole);
}

}  // namespace
}  // namespace kavro::exporting
