// Small arithmetic and checksum helpers that several engine sources share.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace fenndb::engine {

// a + b, or UINT64_MAX when the sum would wrap.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// The CRC-32 (zlib's) of `n` bytes at `data`.
inline uint32_t crc_of(const uint8_t* data, size_t n) {
  return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(n)));
}

}  // namespace fenndb::engine
