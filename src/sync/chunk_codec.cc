#include "sync/chunk_codec.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "platform/blake3.h"

namespace fenndb::sync {

std::string chunk_hash_hex(std::string_view prefix, ByteView data) {
  return to_hex(blake3({as_bytes(prefix), data}));
}

std::string content_hash_hex(ByteView data) { return to_hex(blake3(data)); }

bool same_hash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<Bytes, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fmt::format("invalid length {}", text.size());
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return fmt::format("invalid byte {}, offset {}", static_cast<int>(static_cast<unsigned char>(c)), i);
  }
  Bytes out(text.size() / 4 * 3);
  if (text.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::string("invalid padding");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace fenndb::sync
