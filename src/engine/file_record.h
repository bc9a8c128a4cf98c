// FileRecord: the value of a FileRecord entry (entry type 2), one stored
// version of a file. Version 1 is the only one written; version 0 (without
// the content hash) is still read. The version is the entry_version byte of
// the entry that holds the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// Frozen: record versions as stored in entry_version.
constexpr uint8_t kFileRecordV0 = 0;
constexpr uint8_t kFileRecordV1 = 1;

struct FileRecord {
  std::string path;
  std::optional<std::string> content_type;
  uint64_t size = 0;
  int64_t created_at = 0;           // ms since 1970-01-01 UTC
  int64_t updated_at = 0;           // ms since 1970-01-01 UTC
  Bytes content_hash;               // H bytes once stored; empty for a version-0 record
  Bytes metadata;                   // opaque, empty when none
  std::vector<Bytes> chunk_hashes;  // H bytes each, in file order

  bool operator==(const FileRecord&) const = default;
};

// The version-1 form, or InvalidInput (checked in this order):
//   "Path too long: {} bytes exceeds u16 max (65535)"
//   "Content type too long: {} bytes exceeds u16 max (65535)"
//   "Metadata too large: {} bytes exceeds u32 max"
//   "Too many chunk hashes: {} exceeds u32 max"
//   "Content hash length {} does not match expected hash length {}"
// An absent and an empty content type are both written with length 0.
// REQUIRES: every chunk hash is H bytes (they are written as given).
EngineResult<Bytes> encode_file_record(const FileRecord& record, size_t hash_len);

// Reads a version-0 or version-1 record. Errors: InvalidEntryVersion for any
// other version; UnexpectedEof when the bytes end early; CorruptEntry
// "Invalid UTF-8 string: ..." for a path or content type that is not UTF-8;
// InvalidInput "Invalid FileRecord v{0,1} trailing bytes: {} bytes" when bytes
// are left after the last chunk hash. Memory reserved never exceeds what the
// input can hold. REQUIRES: hash_len > 0.
EngineResult<FileRecord> decode_file_record(ByteView bytes, size_t hash_len, uint8_t version);

// A record stamped now (created_at = updated_at), with empty metadata and an
// empty content hash; the caller sets the content hash before encoding.
FileRecord new_file_record(std::string path, std::optional<std::string> content_type,
                           std::vector<Bytes> chunk_hashes, uint64_t size);

}  // namespace fenndb::engine
