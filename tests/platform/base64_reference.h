// The first strict Base64 decoder, one character at a time: the reference
// the table-driven decoder is checked against in tests and fuzzing.
#pragma once

#include <optional>
#include <string_view>

#include "platform/bytes.h"

namespace fenndb::testing {

// Gives the six-bit value, 0 to 63, of a character in the standard alphabet. Everything else is
// -1, '=' included, so the caller has to handle padding first.
inline int reference_base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

inline std::optional<Bytes> reference_decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted only in the last two places of the final group. Elsewhere '=' goes on
      // to the lookup and fails there.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = reference_base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // The bits past the data must be zero, so each byte string has just one accepted text. In
    // "QR==" R is 17, and 17 & 0x0F is 1, so it is refused; Q is 16 and passes.
    if (pad == 2 && (v[1] & 0x0F)) return std::nullopt;
    if (pad == 1 && (v[2] & 0x03)) return std::nullopt;
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace fenndb::testing
