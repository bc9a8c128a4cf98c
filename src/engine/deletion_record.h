// DeletionRecord: the value of a DeletionRecord entry (entry type 4). A
// deleted file's entry stays in the log; this record lets a key-index rebuild
// replay the deletion. The file tree never reads it back.
//
// The entry that holds it: key = deletion_key(path, deleted_at) of
// entry_keys.h, compression none, entry version kDeletionRecordVersion, flags
// deletion_entry_flags(path).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// Frozen: the only entry version of a deletion record.
constexpr uint8_t kDeletionRecordVersion = 0;
// Frozen: entry header flags of a deletion under a system path.
constexpr uint8_t kDeletionSystemPathFlags = 1;

struct DeletionRecord {
  std::string path;                   // normalised path of the deleted file
  int64_t deleted_at = 0;             // ms since 1970-01-01 UTC
  std::optional<std::string> reason;  // never set by the file tree

  bool operator==(const DeletionRecord&) const = default;
};

// A record stamped now.
DeletionRecord new_deletion_record(std::string path, std::optional<std::string> reason);

// The stored form, exactly 12 + path + reason bytes. A longer path or reason
// than 65535 bytes cannot be held by the u16 lengths and is refused with
// InvalidInput "Path too long: {} bytes exceeds u16 max (65535)" or
// "Reason too long: {} bytes exceeds u16 max (65535)" (path checked first).
// An empty reason is written like an absent one.
EngineResult<Bytes> encode_deletion_record(const DeletionRecord& record);

// Reads a record of entry version 0. Errors: InvalidEntryVersion for any
// other version; UnexpectedEof when the bytes end early; CorruptEntry
// "Invalid UTF-8 string: ..." for a path or reason that is not UTF-8. A
// reason of length 0 is absent; bytes after the reason are ignored.
EngineResult<DeletionRecord> decode_deletion_record(ByteView bytes, uint8_t version);

// kDeletionSystemPathFlags for a system path (is_system_path), otherwise 0.
uint8_t deletion_entry_flags(std::string_view path);

}  // namespace fenndb::engine
