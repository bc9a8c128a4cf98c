// The keys an update manifest may be signed with: the build's own table
// (build_settings.h) and, for tests against a local update service, keys
// registered at start-up from FENNDB_TEST_PUBLIC_KEY.
//
// FENNDB_TEST_PUBLIC_KEY is "<key-id>:<64 hex digits>" (either case). It is
// read once, by register_test_trust_key in the start mode; never from a
// file or a route. Its warnings (target fenndb_client_lib::update):
//   "FENNDB_TEST_PUBLIC_KEY: expected <key-id>:<hex32>, got {} — ignoring"
//   "FENNDB_TEST_PUBLIC_KEY: hex decode failed: {} — ignoring"
//   "FENNDB_TEST_PUBLIC_KEY: expected 32 bytes, got {} — ignoring"
//   "FENNDB_TEST_PUBLIC_KEY: registered loopback trust key {} — DO NOT USE IN PRODUCTION"
//
// Thread safety: the test key store is guarded by a mutex; it only grows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/result.h"

namespace fenndb::update {

inline constexpr const char* kTestPublicKeyEnv = "FENNDB_TEST_PUBLIC_KEY";
inline constexpr const char* kUpdateLogTarget = "fenndb_client_lib::update";

struct TrustedKey {
  std::string key_id;
  std::array<uint8_t, 32> public_key{};
};

// The built-in entries of exactly 32 bytes in table order, then the test
// keys in the order they were first added. A new list each call.
std::vector<TrustedKey> trusted_keys();

// Replaces the key of a test entry with the same id, or appends the pair.
void add_test_trust_key(std::string key_id, const std::array<uint8_t, 32>& key);

// Reads FENNDB_TEST_PUBLIC_KEY and registers its key, or warns and ignores
// it; unset or empty: nothing, not even a log line.
void register_test_trust_key();

// Hexadecimal text to bytes: two digits a byte, "0"-"9", "a"-"f", "A"-"F".
// Errors: "odd number of hex digits: {n}", "invalid hex digit at position {i}".
Result<Bytes, std::string> decode_hex_text(std::string_view text);

}  // namespace fenndb::update
