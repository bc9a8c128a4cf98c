/*
 * Decides whether a manifest may be acted on, checking its signature before reading any of its
 * typed fields. The key id picks one trusted key, the JSON value is turned into canonical bytes,
 * and these are verified against the decoded signature. Only then is that same value converted to
 * a record and its version compared with the announced one. Loading a key is separate from
 * verifying with it, so an unusable key is reported before the manifest or signature is looked at.
 */
#include "update/manifest_signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "platform/base64.h"
#include "records/update_records.h"
#include "update/canonical_json.h"
#include "update/trusted_keys.h"

namespace fenndb::update {
namespace {

// Reports the oldest queued OpenSSL error and empties the queue, so a later failure on this thread
// cannot pick up a stale reason.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<PkeyPtr, std::string> load_ed25519_key(ByteView public_key) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return "malformed trusted public key: " + openssl_reason();
  return key;
}

Result<void, std::string> verify_with(EVP_PKEY* key, ByteView message, ByteView signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    return "malformed trusted public key: " + openssl_reason();
  }
  // Ed25519 takes the whole message in one call. Only 1 means a match; 0 and negative results both
  // count as failure.
  const int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  ERR_clear_error();
  if (ok != 1) return std::string("ed25519 verification failed");
  return {};
}

// Why the strict decoder refused a text (it answers only that it did).
std::string base64_refusal(std::string_view text) {
  // Padded Base64 comes in groups of four: 64 bytes encode to 88 characters, while a text of 86
  // leaves 2 over and gives "invalid length 86".
  if (text.size() % 4 != 0) return fmt::format("invalid length {}", text.size());
  return "invalid character, padding or trailing bits";
}

}  // namespace

Result<void, std::string> ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  auto key = load_ed25519_key(public_key);
  if (!key) return std::move(key).error();
  return verify_with(key->get(), message, signature);
}

Result<void, std::string> verify_signed_manifest(const std::optional<records::JsonValue>& signed_manifest,
                                                 const std::optional<std::string>& key_id,
                                                 const std::optional<std::string>& signature,
                                                 std::string_view announced_version) {
  if (!signed_manifest) return std::string("response lacks signed_manifest");
  if (!key_id) return std::string("response lacks key_id");
  if (!signature) return std::string("response lacks signature");
  std::optional<TrustedKey> trusted;
  for (auto& k : trusted_keys()) {
    if (k.key_id == *key_id) {
      // The list is a temporary that ends with the loop, so the entry is moved out of it.
      trusted = std::move(k);
      break;
    }
  }
  if (!trusted) return "unknown key_id: " + *key_id;
  auto key = load_ed25519_key(trusted->public_key);
  if (!key) return std::move(key).error();
  auto canonical = canonical_json(*signed_manifest);
  if (!canonical) return "canonicalize envelope: " + canonical.error();
  std::optional<Bytes> sig = decode_base64_strict(*signature);
  if (!sig) return "decode signature: " + base64_refusal(*signature);
  if (sig->size() != 64) return fmt::format("signature wrong length: expected 64, got {}", sig->size());
  if (auto ok = verify_with(key->get(), as_bytes(*canonical), *sig); !ok) return ok;
  auto envelope = records::signed_manifest_from_value(*signed_manifest);
  if (!envelope) return "parse signed envelope: " + envelope.error().to_string();
  if (!envelope->version) return std::string("envelope lacks version field");
  // A correctly signed manifest for another version is refused here, so it cannot stand in for the
  // announced one.
  if (*envelope->version != announced_version) {
    return fmt::format("envelope version {} != announced {}", *envelope->version, announced_version);
  }
  return {};
}

}  // namespace fenndb::update
