// SipHash-1-3: the 64-bit keyed hash behind preview file names and the
// cache-key part of derivative URLs. Both keys are zero there: the hash only
// has to be stable across runs and machines, not secret.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavro::util {

// SipHash with `c` compression and `d` finalisation rounds over `bytes`.
uint64_t siphash(int c, int d, uint64_t k0, uint64_t k1, std::string_view bytes);

inline uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes) {
  return siphash(1, 3, k0, k1, bytes);
}

// The hash of a text as names and URLs use it: SipHash-1-3 with zero keys over
// the text's bytes followed by one 0xFF byte, the terminator that keeps "ab"+"c"
// and "a"+"bc" apart when texts are hashed in sequence.
uint64_t text_hash(std::string_view text);

}  // namespace kavro::util
