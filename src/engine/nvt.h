// Normalized value table: [0, 1] cut into N equal buckets, each naming
// where its slice's entries start in its owner's sorted list and how many
// there are. Field indexes keep one over their entries; the key index uses
// its bucket arithmetic (bucket_for) for its pages.
//
//   nvt := version:u8 (1) conv_len:u32 converter bucket_count:u32
//          bucket{bucket_count}
//   bucket := start:u64 count:u32
//
// Exactly 9 + C + 12 N bytes; bytes after the last bucket are ignored.
// Frozen: stored inside index files.
//
// Thread safety: a value; bucket_for is pure.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine_error.h"
#include "engine/value_converter.h"
#include "platform/bytes.h"

namespace fenndb::engine {

struct NvtBucket {
  uint64_t start = 0;  // first entry of the bucket; 0 when it has none
  uint32_t count = 0;
  bool operator==(const NvtBucket&) const = default;
};

struct Nvt {
  uint8_t version = 1;
  Converter converter;
  std::vector<NvtBucket> buckets;
  bool operator==(const Nvt&) const = default;
};

inline constexpr uint32_t kFieldIndexBuckets = 1024;

Nvt new_empty_buckets(const Converter& converter, uint32_t bucket_count);

// floor(scalar * N), saturated to u64 (NaN and negatives 0), at most N - 1
// (0 when N is 0). In doubles: the key index's pages were placed by it.
uint64_t bucket_for(double scalar, uint64_t bucket_count);
inline uint64_t bucket_for(const Nvt& table, double scalar) {
  return bucket_for(scalar, table.buckets.size());
}

Bytes encode_nvt(const Nvt& table);

// CorruptEntry at offset 0: "NVT data is empty", "NVT data too short for
// header", "... for converter section", "... for bucket count", "NVT data
// too short: expected {} bytes for {} buckets, got {}"; InvalidEntryVersion
// for a first byte other than 1; the converter's own errors. Allocates
// only for buckets that are there.
EngineResult<Nvt> decode_nvt(ByteView data);

// A converter of its own for a table: the encoding round trip, which every
// converter survives.
Converter copy_converter(const Converter& converter);

}  // namespace fenndb::engine
