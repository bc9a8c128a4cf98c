// Text from outside the process (server paths, request fields, local names)
// as log lines and messages show it, so that it can never forge a line or
// send the terminal an escape sequence.
#pragma once

#include <string>
#include <string_view>

namespace fenndb {

// `text` in double quotes with backslash and quote escaped, "\n", "\r" and
// "\t" as such, other control characters (C0, DEL, C1) and the Unicode line
// and paragraph separators as "\u{1b}", and a byte that is not UTF-8 as
// "\xFF". Never fails.
std::string quoted_text(std::string_view text);

}  // namespace fenndb
