// The log region: where in the database file log entries, voids and index
// records may lie. It runs from wal_start, the end of the KV block, to
// wal_end, the end of the log for the check at hand (the hot tail offset or
// the append writer's position, as the caller says).
#pragma once

#include <cstdint>
#include <limits>

namespace fenndb::engine {

// kv_block_offset + kv_block_length, saturating at 2^64 - 1.
inline uint64_t wal_start_of(uint64_t kv_block_offset, uint64_t kv_block_length) {
  uint64_t sum = kv_block_offset + kv_block_length;
  return sum < kv_block_offset ? std::numeric_limits<uint64_t>::max() : sum;
}

// True when [offset, offset + size) lies in [wal_start, wal_end): size is not
// 0, the region is not inverted, and the end neither overflows nor passes
// wal_end.
inline bool in_log_region(uint64_t offset, uint64_t size, uint64_t wal_start, uint64_t wal_end) {
  if (size == 0 || wal_end < wal_start || offset < wal_start) return false;
  uint64_t end = offset + size;
  return end >= offset && end <= wal_end;
}

}  // namespace fenndb::engine
