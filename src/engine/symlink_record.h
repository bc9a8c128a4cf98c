// SymlinkRecord: the value of a Symlink entry under symlink_key(path). The
// file tree only reads these: it lists symlink children with their target
// and never follows them. Stored in database files: the layout is frozen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/storage_engine.h"

namespace fenndb::engine {

struct SymlinkRecord {
  std::string path;
  std::string target;
  int64_t created_at = 0;  // ms since 1970-01-01 UTC
  int64_t updated_at = 0;  // ms since 1970-01-01 UTC

  bool operator==(const SymlinkRecord&) const = default;
};

// Reads a record stored under `version` (only 0 exists). Bytes after the
// last field are ignored. Errors: InvalidEntryVersion; CorruptEntry at
// offset 0 "SymlinkRecord data too short", "SymlinkRecord data too short for
// path", "Invalid UTF-8 in symlink path", "SymlinkRecord data too short for
// target + timestamps", "Invalid UTF-8 in symlink target".
EngineResult<SymlinkRecord> decode_symlink_record(ByteView value, uint8_t version);

// The live symlink record of `path` (normalised first), or none. Errors of
// the key derivation, the read and the decoder are returned.
EngineResult<std::optional<SymlinkRecord>> get_symlink(StorageEngine& engine,
                                                       std::string_view path);

}  // namespace fenndb::engine
