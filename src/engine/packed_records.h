// Index records whose keys lie in one buffer, for the large in-memory passes
// of a rebuild (scan, resolution, block layout, void recovery): 100,000
// records are then two allocations instead of 100,000, walked in the order
// they were written, and freed at once.
//
// Plain values; a record's key is valid while its buffer is.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/index_records.h"
#include "platform/bytes.h"

namespace fenndb::engine {

struct PackedKvRecord {
  uint64_t offset = 0;  // file offset of the entry
  uint64_t key_at = 0;  // where its key starts in the buffer
  uint32_t length = 0;  // total length of the entry
  uint32_t key_length = 0;
  uint8_t type_flags = 0;

  bool deleted() const { return (type_flags & kKvDeletedFlag) != 0; }
};

struct PackedKvRecords {
  Bytes keys;
  std::vector<PackedKvRecord> records;

  size_t size() const { return records.size(); }
  ByteView key(size_t i) const {
    return ByteView(keys).subspan(static_cast<size_t>(records[i].key_at), records[i].key_length);
  }
  uint64_t offset(size_t i) const { return records[i].offset; }
  uint32_t length(size_t i) const { return records[i].length; }
  uint8_t type_flags(size_t i) const { return records[i].type_flags; }
  KvEntry entry(size_t i) const {
    const ByteView k = key(i);
    return KvEntry{Bytes(k.begin(), k.end()), offset(i), length(i), type_flags(i)};
  }
};

}  // namespace fenndb::engine
