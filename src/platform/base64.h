// Standard Base64 (RFC 4648, "+/" alphabet, "=" padding): the encoder of
// the engine's emergency spill and the strict decoder of the chunks a
// server sends.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace fenndb {

// Padded to a multiple of four characters.
std::string encode_base64(ByteView data);

// The two halves of encode_base64 for a caller that owns the buffer.
// encode_base64_to: REQUIRES `out` holds base64_encoded_size(data.size())
// characters. Writes exactly those, the same text encode_base64 returns.
constexpr size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }
void encode_base64_to(ByteView data, char* out);

// None unless `text` is canonical: padding present and only at the end,
// and the bits past the data in the last character zero. So each byte
// string has exactly one text that decodes to it.
std::optional<Bytes> decode_base64_strict(std::string_view text);

// The two halves of decode_base64_strict for a caller that owns the buffer.
// base64_decoded_size: the bytes a valid `text` decodes to (from its length
// and its trailing "="; 0 for a length that is no multiple of four).
// decode_base64_strict_to: REQUIRES `out` holds base64_decoded_size(text)
// bytes. Writes them and returns true when `text` is canonical as above;
// false otherwise, with `out` holding anything.
size_t base64_decoded_size(std::string_view text);
bool decode_base64_strict_to(std::string_view text, uint8_t* out);

}  // namespace fenndb
