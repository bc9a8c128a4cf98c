/*
 * Converts bytes to and from hexadecimal text; both encoders share hex_with and differ only in
 * their digit table.
 */
#include "platform/bytes.h"

namespace fenndb {
namespace {

std::string hex_with(ByteView b, const char* digits) {
  std::string s;
  s.resize(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    // High nibble first: 0x3F becomes '3' then 'F'.
    s[2 * i] = digits[b[i] >> 4];
    s[2 * i + 1] = digits[b[i] & 0x0F];
  }
  return s;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(ByteView b) { return hex_with(b, "0123456789abcdef"); }
std::string to_hex_upper(ByteView b) { return hex_with(b, "0123456789ABCDEF"); }

bool from_hex(std::string_view hex, Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  // Decoding fills a local buffer, so `out` keeps its old content on failure. Empty text succeeds
  // and yields no bytes.
  Bytes r(hex.size() / 2);
  for (size_t i = 0; i < r.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    r[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out = std::move(r);
  return true;
}

}  // namespace fenndb
