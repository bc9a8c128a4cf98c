// Chunk names and chunk bytes as they travel: a chunk is named by the BLAKE3
// digest of the server's chunk hash prefix followed by its bytes, written as
// 64 lower-case hexadecimal characters; its bytes travel as standard Base64
// (RFC 4648, with "=" padding).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"

namespace fenndb::sync {

// The name of a chunk: hex(BLAKE3(prefix || data)).
std::string chunk_hash_hex(std::string_view prefix, ByteView data);

// The plain BLAKE3 digest of a file's whole content, as hex text.
std::string content_hash_hex(ByteView data);

// True when two hash texts name the same digest (hex digits compared
// without regard to case).
bool same_hash(std::string_view a, std::string_view b);

// Decodes standard Base64. Strict: the length must be a multiple of 4, only
// the alphabet and trailing "=" (at most two) are allowed. The error text
// says what was wrong.
Result<Bytes, std::string> base64_decode(std::string_view text);

}  // namespace fenndb::sync
