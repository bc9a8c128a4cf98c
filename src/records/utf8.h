// Well-formed UTF-8, shared by the writers and the readers of text that comes
// from outside as raw bytes (query strings, folder paths).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fenndb::records {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF included).
// REQUIRES: i < s.size().
size_t utf8_sequence_length(std::string_view s, size_t i);

// `s` with every byte that is not part of a well-formed sequence replaced by
// U+FFFD; well-formed text comes back unchanged.
std::string to_utf8_lossy(std::string_view s);

}  // namespace fenndb::records
