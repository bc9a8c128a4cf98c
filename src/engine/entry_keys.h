// Keys of the file tree's entries: BLAKE3-256 of a short prefix followed by a
// normalised path or by content bytes. Stored files and directories are
// found by these keys: the prefixes and layouts are frozen.
//
// Only hash algorithm 1 (BLAKE3) is supported; any other id fails with
// InvalidHashAlgorithm carrying it. Paths are used as given: normalise first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/blake3.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// "file:" + path: the current FileRecord of a file.
EngineResult<Hash32> file_key(std::string_view path, uint16_t hash_algorithm);
// "dir:" + path: the pointer to a directory's content.
EngineResult<Hash32> dir_key(std::string_view path, uint16_t hash_algorithm);
// "symlink:" + path: the SymlinkRecord of a path.
EngineResult<Hash32> symlink_key(std::string_view path, uint16_t hash_algorithm);

// "chunk:" + the chunk as the caller stores it (before any compression).
EngineResult<Hash32> chunk_hash(ByteView chunk, uint16_t hash_algorithm);
// "dirc:" + a flat directory content.
EngineResult<Hash32> dir_content_hash(ByteView listing, uint16_t hash_algorithm);
// "filec:" + an encoded FileRecord.
EngineResult<Hash32> file_content_key(ByteView record, uint16_t hash_algorithm);

// "fileid:" + path + 0x00 + content type (nothing when none) + 0x00 + every
// chunk hash in order: what a parent directory holds for a file child. It
// does not change when a file is stored again with the same type and chunks.
EngineResult<Hash32> file_id_key(std::string_view path,
                                 std::optional<std::string_view> content_type,
                                 std::span<const Bytes> chunk_hashes, uint16_t hash_algorithm);

// "del:" + path + ":" + the deletion time in decimal milliseconds.
EngineResult<Hash32> deletion_key(std::string_view path, int64_t deleted_at_ms,
                                  uint16_t hash_algorithm);

}  // namespace fenndb::engine
