// Chunk names and chunk bytes as they travel: a chunk is named by the BLAKE3
// digest of the server's chunk hash prefix followed by its bytes, written as
// 64 lower-case hexadecimal characters.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"

namespace fenndb::sync {

// The name of a chunk: hex(BLAKE3(prefix || data)), with the prefix as
// the server's BlobConfig gives it.
std::string chunk_hash_hex(std::string_view prefix, ByteView data);

// The plain BLAKE3 digest of a file's whole content, as hex text.
std::string content_hash_hex(ByteView data);

// True when two hash texts name the same digest (hex digits compared
// without regard to case).
bool same_hash(std::string_view a, std::string_view b);

}  // namespace fenndb::sync
