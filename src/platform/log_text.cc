/*
 * Writes text in quotes by decoding one code point at a time and either escaping it or copying its
 * bytes unchanged.
 */
#include "platform/log_text.h"

#include <fmt/format.h>

namespace fenndb {
namespace {

// One UTF-8 code point at `s[i]`; a malformed byte stands for itself with
// `len` 1.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; 0 marks a stray continuation byte or an impossible
  // lead.
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  len = 1;
  if (n == 0 || i + n > s.size()) return b;
  // The mask keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29
  // gives 0xE9.
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 0x2) return b;
    c = (c << 6) | (cb & 0x3F);
  }
  len = static_cast<size_t>(n);
  return c;
}

}  // namespace

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const char32_t c = decode_at(s, i, len);
    // Tested first, as a lone byte 0x9B would otherwise pass for the control character U+009B.
    const bool malformed = len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    if (malformed) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace fenndb
