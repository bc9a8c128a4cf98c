// Decoding of answer bodies to UTF-8 text: the character set comes from the
// "charset" parameter of the Content-Type, resolved through the WHATWG label
// table; a byte-order mark overrides it and is removed; malformed sequences
// become U+FFFD. Labels this table does not know read as UTF-8. Known here:
// UTF-8, UTF-16LE, UTF-16BE and windows-1252 (with its latin1/ascii labels);
// the other legacy single-byte and CJK encodings read as UTF-8.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenndb::remote {

enum class Charset { kUtf8, kUtf16Le, kUtf16Be, kWindows1252 };

// The encoding a Content-Type value names (UTF-8 when absent, unusable or
// unknown).
Charset charset_of(std::optional<std::string_view> content_type);

std::string decode_body(std::string_view bytes, Charset charset);

}  // namespace fenndb::remote
