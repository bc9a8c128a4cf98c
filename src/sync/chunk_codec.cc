/*
 * Hashes chunks and whole files to hex text; chunk names mix in the prefix, content hashes do not.
 */
#include "sync/chunk_codec.h"

#include "platform/blake3.h"
#include "remote/remote_client.h"

namespace fenndb::sync {

std::string chunk_hash_hex(std::string_view prefix, ByteView data) {
  return remote::chunk_hash_hex(as_bytes(prefix), data);
}

std::string content_hash_hex(ByteView data) { return to_hex(blake3(data)); }

bool same_hash(std::string_view a, std::string_view b) {
  // Two empty texts compare as equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, independent of the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace fenndb::sync
