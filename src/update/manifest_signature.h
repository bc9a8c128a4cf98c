// Whether an update service's signed manifest is genuine: signed with
// Ed25519 by a trusted key (trusted_keys.h) over the manifest's canonical
// form (canonical_json.h), and vouching for the version announced beside it.
//
// verify_signed_manifest checks, in this order, and answers the first
// failure:
//   1 "response lacks signed_manifest"   2 "response lacks key_id"
//   3 "response lacks signature"         4 "unknown key_id: {id}"
//   5 "malformed trusted public key: {reason}"
//   6 "canonicalize envelope: {reason}"
//   7 "decode signature: {reason}"       (strict standard Base64)
//   8 "signature wrong length: expected 64, got {n}"
//   9 "ed25519 verification failed"
//  10 "parse signed envelope: {reason}"  11 "envelope lacks version field"
//  12 "envelope version {envelope} != announced {announced}"
// Key ids are compared byte for byte; the first trusted key of that id is
// used, so a built-in key wins over a test key of the same id.
//
// Thread safety: pure functions (the trusted list is copied under its lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"
#include "records/record.h"

namespace fenndb::update {

Result<void, std::string> verify_signed_manifest(const std::optional<records::JsonValue>& signed_manifest,
                                                 const std::optional<std::string>& key_id,
                                                 const std::optional<std::string>& signature,
                                                 std::string_view announced_version);

// Ed25519 (RFC 8032) over `message`. Errors: "malformed trusted public key:
// {reason}" when the key cannot be loaded, "ed25519 verification failed".
Result<void, std::string> ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace fenndb::update
