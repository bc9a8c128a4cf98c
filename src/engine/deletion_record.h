// DeletionRecord: the value of a DeletionRecord entry (entry type 4), written
// when a path is deleted. The log keeps it so that a key index rebuilt from
// the log applies the deletion again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine_error.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// Frozen: the only entry_version a deletion record is written with.
constexpr uint8_t kDeletionRecordVersion = 0;

struct DeletionRecord {
  std::string path;                   // the normalised path as deleted
  int64_t deleted_at = 0;             // ms since 1970-01-01 UTC
  std::optional<std::string> reason;  // absent when empty

  bool operator==(const DeletionRecord&) const = default;
};

// The encoded form, 12 + P + R bytes. InvalidInput "Path too long: {} bytes
// exceeds u16 max (65535)" or "Reason too long: {} bytes exceeds u16 max
// (65535)" when a text does not fit its length field.
EngineResult<Bytes> encode_deletion_record(const DeletionRecord& r);

// Errors: InvalidEntryVersion (the version) when `entry_version` is not 0;
// UnexpectedEof when the bytes end inside a length, a text or deleted_at;
// CorruptEntry "Invalid UTF-8 string: {}" (offset just after the text) for a
// text that is not UTF-8. Bytes after the reason are ignored.
EngineResult<DeletionRecord> decode_deletion_record(ByteView value, uint8_t entry_version);

}  // namespace fenndb::engine
