/*
 * Folds a byte string, eight little-endian bytes at a time, into four 64-bit words local to the
 * call. text_hash runs the same core over a copy of the text with one terminator byte added.
 */
#include "util/siphash.h"

#include <bit>
#include <string>

namespace kavro::util {

namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
};

uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= uint64_t{p[i]} << (8 * i);
  return m;
}

}  // namespace

uint64_t siphash(int c, int d, uint64_t k0, uint64_t k1, std::string_view bytes) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  auto compress = [&](uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < c; ++i) s.round();
    s.v0 ^= m;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) compress(load_le(p + i, 8));
  // The last block holds the 0 to 7 leftover bytes and, in its top byte, the length modulo 256, so
  // even empty input compresses one block. For 19 bytes three remain and the top byte is 0x13.
  compress(load_le(p + whole, n - whole) | (uint64_t{n & 0xFF} << 56));
  s.v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t text_hash(std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\xFF');
  return siphash13(0, 0, buf);
}

}  // namespace kavro::util
