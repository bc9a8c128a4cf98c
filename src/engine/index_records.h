// The two record types of the key index, shared by bucket pages, the hot tail,
// the hot buffer and the void map.
#pragma once

#include <cstdint>

#include "platform/bytes.h"

namespace fenndb::engine {

// type_flags: bits 0-3 the key-index type code (kv_type_code), bit 5 deleted.
constexpr uint8_t kKvTypeMask = 0x0F;
constexpr uint8_t kKvDeletedFlag = 0x20;

// One index record: where the entry stored under `key` lies in the log.
// `key` is the entry's key (for example the file_key of a path), H bytes long;
// it is what the on-disk formats call the record's hash.
struct KvEntry {
  Bytes key;
  uint64_t offset = 0;  // file offset of the entry
  uint32_t length = 0;  // total length of the entry
  uint8_t type_flags = 0;

  uint8_t type_code() const { return type_flags & kKvTypeMask; }
  bool deleted() const { return (type_flags & kKvDeletedFlag) != 0; }
  bool operator==(const KvEntry&) const = default;
};

// Where a record's entry lies and what it is, without the key: what a
// lookup hands on, so that finding a record copies nothing.
struct KvPlace {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t type_flags = 0;

  bool deleted() const { return (type_flags & kKvDeletedFlag) != 0; }
};

// A free region of the log that a later chunk may reuse.
struct Void {
  uint64_t offset = 0;
  uint32_t size = 0;
  bool operator==(const Void&) const = default;
};

}  // namespace fenndb::engine
