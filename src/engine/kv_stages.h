// Geometry of the KV block: its ten stages, the bucket page size, and the rule
// that places a hash in a bucket. Everything here is stored in database files
// (a stage number in the header, pages at computed offsets): frozen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

namespace fenndb::engine {

// A stage number as the file header stores it (one byte). Stages 0 to 9 are
// the sizes a KV block takes; larger numbers only appear in arithmetic.
using KvStage = uint8_t;

constexpr KvStage kKvMaxStage = 9;
constexpr size_t kKvPageSlots = 32;       // slots per bucket page
constexpr size_t kKvPageHeaderSize = 10;  // magic, CRC, slot count

// Bytes of one slot: hash, type/flags, offset, length.
constexpr size_t kv_slot_size(size_t hash_len) { return hash_len + 13; }
// P: 1450 bytes for 32-byte hashes, 2474 for 64-byte hashes.
constexpr size_t kv_page_size(size_t hash_len) {
  return kKvPageHeaderSize + kKvPageSlots * kv_slot_size(hash_len);
}

struct KvStageCapacity {
  uint64_t block_size = 0;    // bytes of the KV block
  uint64_t bucket_count = 0;  // floor(block_size / page_size)
  bool operator==(const KvStageCapacity&) const = default;
};

// Block size and bucket count of `stage` with pages of `page_size` bytes.
// Stages above 9 double the 8 GiB of stage 9 per step, saturating at 2^64 - 1.
// REQUIRES: page_size > 0.
KvStageCapacity kv_stage_capacity(unsigned stage, size_t page_size);

// The smallest of stages 0 to 8 whose slot capacity is strictly greater than
// `entries`; 9 when none is.
KvStage kv_stage_for(uint64_t entries, size_t hash_len);

// The bucket, 0 to bucket_count - 1, of `hash` among `bucket_count` buckets
// (0 when there are none). The arithmetic is in doubles on purpose: the pages
// on disk were placed with it, and an exact integer formula disagrees for
// some hashes.
uint64_t bucket_for_hash(ByteView hash, uint64_t bucket_count);

// The leading eight bytes of `hash`, big-endian, as a double in [0, 1]
// (0.0 for a hash shorter than 8 bytes).
double hash_unit_value(ByteView hash);

}  // namespace fenndb::engine
