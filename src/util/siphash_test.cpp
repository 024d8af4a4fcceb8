#include "util/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::util {
namespace {

std::string counting_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Reference outputs of SipHash-1-3 with zero keys over the messages 00, 00 01,
// 00 01 02, ... as published with the reference implementation.
TEST(SipHash, MatchesSipHash13ReferenceVectors) {
  const std::pair<size_t, uint64_t> cases[] = {
      {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},
      {3, 0x4d4c9a4a8ef6e0adULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
      {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL},
      {19, 0x091f4a3329f87d19ULL}, {31, 0x169739443111d49bULL}, {32, 0x31ef8061c910629bULL},
      {62, 0xa5c708712b617164ULL}, {63, 0x385d3e39e5f37359ULL},
  };
  for (auto [len, expected] : cases) {
    EXPECT_EQ(siphash13(0, 0, counting_bytes(len)), expected) << "length " << len;
  }
}

// The same core with two and four rounds against the original SipHash-2-4
// vectors (key 00..0f) checks the key schedule, which zero keys cannot.
TEST(SipHash, MatchesSipHash24ReferenceVectorsWithKey) {
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const std::pair<size_t, uint64_t> cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
  };
  for (auto [len, expected] : cases) {
    EXPECT_EQ(siphash(2, 4, k0, k1, counting_bytes(len)), expected) << "length " << len;
  }
}

TEST(SipHash, TextHashAppendsTerminator) {
  EXPECT_EQ(text_hash(""), 0x30406ea523c53defULL);
  EXPECT_EQ(text_hash("/photos/a.jpg"), 0xeef771b2a861afb5ULL);
  EXPECT_EQ(text_hash("key"), 0xd2be9c699e6469d0ULL);
  EXPECT_EQ(text_hash("key"), siphash13(0, 0, std::string("key\xFF")));
}

}  // namespace
}  // namespace kavro::util
