// Big-endian integers in a block of bytes, as the JPEG, IPTC and HEIF
// structures store them. The caller checks that the bytes are there.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavro::metadata {

inline uint32_t be16(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 8) | static_cast<uint8_t>(b[at + 1]);
}
inline uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

}  // namespace kavro::metadata
