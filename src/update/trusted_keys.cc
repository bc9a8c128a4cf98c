/*
 * Gathers trusted keys from the build's table and from a process-wide store that an environment
 * variable can fill. Registration checks the variable's value step by step and stores a key only
 * when every check passes. Each listing copies the store under its mutex, so a new key appears in
 * later lists but not in those already handed out.
 */
#include "update/trusted_keys.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/log.h"
#include "records/utf8.h"
#include "update/build_settings.h"

namespace fenndb::update {
namespace {

struct TestKeyStore {
  std::mutex mu;
  std::vector<TrustedKey> keys;  // guarded by mu
};

TestKeyStore& test_key_store() {
  static TestKeyStore* store = new TestKeyStore();  // never destroyed: read until the process ends
  return *store;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::vector<TrustedKey> trusted_keys() {
  std::vector<TrustedKey> out;
  for (const auto& [id, bytes] : builtin_key_table()) {
    // The copy below writes into a fixed 32-byte array, so an entry of any other length is left
    // out.
    if (bytes.size() != 32) continue;
    TrustedKey k{id, {}};
    std::copy(bytes.begin(), bytes.end(), k.public_key.begin());
    out.push_back(std::move(k));
  }
  TestKeyStore& store = test_key_store();
  std::lock_guard g(store.mu);
  out.insert(out.end(), store.keys.begin(), store.keys.end());
  return out;
}

void add_test_trust_key(std::string key_id, const std::array<uint8_t, 32>& key) {
  TestKeyStore& store = test_key_store();
  std::lock_guard g(store.mu);
  // Replacing in place keeps one store entry per id and its original position.
  for (auto& k : store.keys) {
    if (k.key_id == key_id) {
      k.public_key = key;
      return;
    }
  }
  store.keys.push_back({std::move(key_id), key});
}

Result<Bytes, std::string> decode_hex_text(std::string_view text) {
  // Both checks come before from_hex, whose outcome is not examined: "abc" stops here with 3, and
  // "0g" stops in the loop at position 1.
  if (text.size() % 2 != 0) return fmt::format("odd number of hex digits: {}", text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_hex_digit(text[i])) return fmt::format("invalid hex digit at position {}", i);
  }
  Bytes out;
  from_hex(text, out);
  return out;
}

void register_test_trust_key() {
  const char* raw = std::getenv(kTestPublicKeyEnv);
  if (raw == nullptr || *raw == '\0') return;
  const std::string value(raw);
  // A value that the conversion would change is dropped without a warning.
  if (records::to_utf8_lossy(value) != value) return;
  auto logger = log::get(kUpdateLogTarget);
  // The first colon splits the value, so an id cannot contain one: "a:b:00" leaves "b:00", refused
  // at position 1.
  const size_t colon = value.find(':');
  if (colon == std::string::npos) {
    logger->warn("FENNDB_TEST_PUBLIC_KEY: expected <key-id>:<hex32>, got {} — ignoring", value);
    return;
  }
  auto key = decode_hex_text(std::string_view(value).substr(colon + 1));
  if (!key) {
    logger->warn("FENNDB_TEST_PUBLIC_KEY: hex decode failed: {} — ignoring", key.error());
    return;
  }
  if (key->size() != 32) {
    logger->warn("FENNDB_TEST_PUBLIC_KEY: expected 32 bytes, got {} — ignoring", key->size());
    return;
  }
  std::array<uint8_t, 32> bytes{};
  std::copy(key->begin(), key->end(), bytes.begin());
  const std::string key_id = value.substr(0, colon);
  add_test_trust_key(key_id, bytes);
  logger->warn("FENNDB_TEST_PUBLIC_KEY: registered loopback trust key {} — DO NOT USE IN PRODUCTION", key_id);
}

}  // namespace fenndb::update
