/*
 * Exercises the list that trusted_keys() returns, first for the built-in entry and then for keys
 * added through an environment variable. Each table row sets the variable, calls
 * register_test_trust_key() and compares both the log output and the resulting list. The list is
 * read again after each call that should register a key, so a row depends on the call having run
 * first.
 */
#include "update/trusted_keys.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/log.h"
#include "test_util/scoped_env.h"
#include "update/build_settings.h"

namespace fenndb::update {
namespace {

std::optional<TrustedKey> trusted(std::string_view id) {
  // The optional holds its own copy of the entry, so a caller can keep it after the list is gone.
  for (auto& k : trusted_keys())
    if (k.key_id == id) return k;
  return std::nullopt;
}

TEST(TrustedKeys, TheBuiltInKeyComesFirst) {
  const auto keys = trusted_keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front().key_id, builtin_key_table().at(0).first);
  EXPECT_EQ(keys.front().key_id.size(), 17u);
  EXPECT_TRUE(keys.front().key_id.starts_with("fenn-"));
}

TEST(RegisterTestTrustKey, WhatTheVariableMayHold) {
  const std::string hex64 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string upper = hex64;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    std::optional<std::string> value;
    std::string registered;  // the key id trusted afterwards, "" for none
    std::string warning;     // "" for no log line at all
  };
  // The malformed rows are cut from 64 good digits. Dropping one leaves 63, an odd count; dropping
  // two leaves 62, which is 31 bytes; adding "zz" to those 62 puts the first bad digit at index
  // 62. In "tk:colon:" the key part starts with "colon:", where "c" is a hex digit and "o" at
  // index 1 is not.
  const Case cases[] = {
      {std::nullopt, "", ""},
      {"", "", ""},
      {"no-colon" + hex64, "",
       "FENNDB_TEST_PUBLIC_KEY: expected <key-id>:<hex32>, got no-colon" + hex64 + " — ignoring"},
      {"tk-odd:" + hex64.substr(1), "", "FENNDB_TEST_PUBLIC_KEY: hex decode failed: odd number of hex digits: 63 — ignoring"},
      {"tk-bad:" + hex64.substr(2) + "zz", "",
       "FENNDB_TEST_PUBLIC_KEY: hex decode failed: invalid hex digit at position 62 — ignoring"},
      {"tk-short:" + hex64.substr(2), "", "FENNDB_TEST_PUBLIC_KEY: expected 32 bytes, got 31 — ignoring"},
      {"tk-upper:" + upper, "tk-upper",
       "FENNDB_TEST_PUBLIC_KEY: registered loopback trust key tk-upper — DO NOT USE IN PRODUCTION"},
      // Split at the first ":", the rest taken as it stands.
      {"tk:colon:" + hex64, "", "FENNDB_TEST_PUBLIC_KEY: hex decode failed: invalid hex digit at position 1 — ignoring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    fenndb::test::ScopedEnv env;
    env.set(kTestPublicKeyEnv, c.value);
    log::TEST_Capture capture;
    register_test_trust_key();
    const auto lines = capture.matching("FENNDB_TEST_PUBLIC_KEY", kUpdateLogTarget);
    // A silent row is searched without a log target, so a line logged elsewhere fails it too.
    if (c.warning.empty()) {
      EXPECT_TRUE(capture.matching("FENNDB_TEST_PUBLIC_KEY").empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, c.warning);
      EXPECT_EQ(lines[0].level, spdlog::level::warn);
    }
    if (!c.registered.empty()) {
      auto key = trusted(c.registered);
      ASSERT_TRUE(key);
      EXPECT_EQ(to_hex(key->public_key), hex64);
    }
  }
  EXPECT_FALSE(trusted("tk-short"));
  EXPECT_FALSE(trusted("tk-odd"));
}

}  // namespace
}  // namespace fenndb::update
