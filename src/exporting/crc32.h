// CRC-32 (the ZIP and gzip checksum, reflected polynomial 0xEDB88320) at the
// speed of a disk copy: the export checks every byte it copies, and zlib's
// table method alone would make the checksum, not the disk, the limit. Where
// the processor multiplies without carries (PCLMULQDQ), 64-byte blocks are
// folded four lanes at a time; zlib does the rest and serves other machines.
//
// Thread-safety: pure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro::exporting {

// The checksum of `data` continued from `crc` (0 to start), as zlib's crc32.
uint32_t crc32(uint32_t crc, const void* data, size_t n);

// The same through zlib alone, for checking the fast path.
uint32_t crc32_portable(uint32_t crc, const void* data, size_t n);

}  // namespace kavro::exporting
