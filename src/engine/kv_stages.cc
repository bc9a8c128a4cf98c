/*
 * Works out how large a KV block must be for a number of entries and which bucket a hash falls in.
 * Both paths use the page size and slot count fixed in the header.
 */
#include "engine/kv_stages.h"

#include <cmath>
#include <limits>

#include "engine/nvt.h"

namespace fenndb::engine {

namespace {

// Stage 0 is 64 KiB; x8 up to stage 3, x4 for stages 4 and 5, x2 for 6 to 9.
constexpr uint64_t kStageBlockSize[kKvMaxStage + 1] = {
    64ull << 10,  512ull << 10, 4ull << 20, 32ull << 20, 128ull << 20,
    512ull << 20, 1ull << 30,   2ull << 30, 4ull << 30,  8ull << 30,
};

uint64_t block_size_of(unsigned stage) {
  if (stage <= kKvMaxStage) return kStageBlockSize[stage];
  unsigned doublings = stage - kKvMaxStage;
  // 8 GiB is 2^33, so 30 doublings give 2^63 and a 31st would no longer fit in 64 bits.
  if (doublings >= 31) return std::numeric_limits<uint64_t>::max();
  return kStageBlockSize[kKvMaxStage] << doublings;
}

}  // namespace

KvStageCapacity kv_stage_capacity(unsigned stage, size_t page_size) {
  uint64_t block = block_size_of(stage);
  return {block, block / page_size};
}

KvStage kv_stage_for(uint64_t entries, size_t hash_len) {
  const size_t page = kv_page_size(hash_len);
  for (KvStage s = 0; s < kKvMaxStage; ++s) {
    uint64_t capacity = kv_stage_capacity(s, page).bucket_count * kKvPageSlots;
    // Strictly greater: with 32-byte hashes stage 0 has 65536 / 1450 = 45 buckets, 1440 slots, so
    // 1440 entries already take stage 1.
    if (capacity > entries) return s;
  }
  return kKvMaxStage;
}

double hash_unit_value(ByteView hash) {
  if (hash.size() < 8) return 0.0;
  uint64_t x = 0;
  for (size_t i = 0; i < 8; ++i) x = (x << 8) | hash[i];
  return static_cast<double>(x) * 0x1p-64;
}

uint64_t bucket_for_hash(ByteView hash, uint64_t bucket_count) {
  // The value table's bucket of the hash converter's position.
  return bucket_for(hash_unit_value(hash), bucket_count);
}

}  // namespace fenndb::engine
