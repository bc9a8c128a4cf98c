/*
 * Drives verify_signed_manifest with one input altered at a time and checks the exact step that
 * turns it down, after a published vector has checked ed25519_verify by itself. The fixture trusts
 * a freshly made key before each test body. Signatures are made over the canonical form of a
 * manifest, so a test can pair a manifest with its own signature or with that of another one.
 */
#include "update/manifest_signature.h"

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "records/json_form.h"
#include "test_util/update_signer.h"
#include "update/build_settings.h"
#include "update/canonical_json.h"
#include "update/trusted_keys.h"

namespace fenndb::update {
namespace {

using nlohmann::json;

Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  EXPECT_TRUE(from_hex(hex, out));
  return out;
}

// RFC 8032, section 7.1, TEST 1: the empty message.
TEST(Ed25519, Rfc8032FirstTestVector) {
  const Bytes key = hex_bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig = hex_bytes(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(key, {}, sig));
  Bytes other = sig;
  // One bit of the signature changes (e5 becomes e4); its length stays right.
  other[0] ^= 1;
  EXPECT_EQ(ed25519_verify(key, {}, other).error(), "ed25519 verification failed");
}

class ManifestSignature : public ::testing::Test {
 protected:
  // Each test has its own fixture object and so its own key pair. Without this call its key id
  // would be answered with "unknown key_id".
  void SetUp() override { signer_.trust(); }

  // A signature whose bytes are `sig`, in strict Base64.
  static std::string b64(const Bytes& sig) { return encode_base64(sig); }

  // The default `announced` equals the version in manifest_, so the version check fails only for a
  // manifest whose own version was altered.
  Result<void, std::string> verify(const std::optional<records::JsonValue>& manifest,
                                   const std::optional<std::string>& key_id, const std::optional<std::string>& signature,
                                   std::string_view announced = "0.2.1") {
    return verify_signed_manifest(manifest, key_id, signature, announced);
  }

  testing::UpdateSigner signer_;
  // The size is 2^53 - 1, the largest integer the canonical form takes; one more makes it refuse
  // the manifest.
  const json manifest_ = json::parse(
      R"({"version":"0.2.1","platforms":{"linux-x86_64":{"file":"f","sha256":"ab","size":9007199254740991}}})");
};

TEST_F(ManifestSignature, EachStepFailsWithItsOwnMessage) {
  const std::string good = signer_.sign_manifest(manifest_);
  Bytes sig = *decode_base64_strict(good);
  Bytes flipped = sig;
  // Still 64 bytes, so this passes the length check and fails at the signature itself.
  flipped[10] ^= 0x40;
  // 63 bytes make 84 Base64 characters with no padding: the text decodes, and only the length is
  // wrong.
  Bytes short_sig(sig.begin(), sig.begin() + 63);
  // 86 characters: the two "=" of a 64-byte text's end left off.
  const std::string unpadded = good.substr(0, 86);
  // The last data character carries bits past the data (its lowest four
  // must be zero: A, Q, g or w; the next letter sets one).
  std::string stray = good;
  // 64 bytes are 21 groups of three and one byte over. The groups fill characters 0 to 83, the
  // last byte takes 84 and 85, and "==" follows.
  stray[85] = static_cast<char>(stray[85] + 1);
  json big = manifest_;
  big["platforms"]["linux-x86_64"]["size"] = 9007199254740992ull;
  json other_version = manifest_;
  other_version["version"] = "0.2.0";
  json no_version = manifest_;
  no_version.erase("version");
  json no_file = manifest_;
  no_file["platforms"]["linux-x86_64"].erase("file");

  // A field set to none stands for one absent from the response.
  struct Case {
    std::optional<json> manifest;
    std::optional<std::string> key_id;
    std::optional<std::string> signature;
    std::string want;  // "" verifies; a message ending in ": " is a prefix
  };
  const std::string id = signer_.key_id();
  // Some rows also pin the order of the steps. The string manifest without a key id gets the key
  // id message, so presence is checked before shape. `big` borrows manifest_'s signature, because
  // sign_manifest throws on a value that has no canonical form. `no_file`, `no_version` and
  // `other_version` carry valid signatures of their own; otherwise they would stop at the
  // signature check and never reach the envelope checks.
  const Case cases[] = {
      {std::nullopt, id, good, "response lacks signed_manifest"},
      {json("not an object"), std::nullopt, good, "response lacks key_id"},
      {manifest_, id, std::nullopt, "response lacks signature"},
      {manifest_, "nobody", good, "unknown key_id: nobody"},
      {big, id, signer_.sign_manifest(manifest_), "canonicalize envelope: "},
      {manifest_, id, unpadded, "decode signature: "},
      {manifest_, id, stray, "decode signature: "},
      {manifest_, id, b64(short_sig), "signature wrong length: expected 64, got 63"},
      {manifest_, id, b64(flipped), "ed25519 verification failed"},
      {no_file, id, signer_.sign_manifest(no_file), "parse signed envelope: "},
      {no_version, id, signer_.sign_manifest(no_version), "envelope lacks version field"},
      {other_version, id, signer_.sign_manifest(other_version), "envelope version 0.2.0 != announced 0.2.1"},
      {manifest_, id, good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = verify(c.manifest, c.key_id, c.signature);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else if (c.want.ends_with(": ")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST_F(ManifestSignature, TheValueAsReceivedVerifiesWhateverItsOrderAndSpacing) {
  // Signed from manifest_, whose text has another member order and no spaces. Both texts reduce to
  // the same canonical bytes, so the signature holds for either.
  const std::string signature = signer_.sign_manifest(manifest_);
  const auto received = records::parse_json_value(
      "{ \"platforms\" : {\"linux-x86_64\": {\"size\": 9007199254740991,\n\"sha256\":\"ab\", \"file\":\"f\"}},\n"
      "  \"version\":\"0.2.1\" }");
  ASSERT_TRUE(received);
  EXPECT_TRUE(verify(*received, signer_.key_id(), signature));
  json changed = *received;
  // A changed value does alter the canonical bytes, so the same signature no longer fits.
  changed["platforms"]["linux-x86_64"]["file"] = "g";
  EXPECT_EQ(verify(changed, signer_.key_id(), signature).error(), "ed25519 verification failed");
}

TEST_F(ManifestSignature, ABuiltInKeyIdCannotBeTakenOverByATestKey) {
  const std::string builtin_id = builtin_key_table().at(0).first;
  // The error below is a failed verification and not an unknown id: the id still leads to the
  // built-in key, which did not make this signature.
  signer_.trust(builtin_id);
  EXPECT_EQ(verify(manifest_, builtin_id, signer_.sign_manifest(manifest_)).error(), "ed25519 verification failed");
}

}  // namespace
}  // namespace fenndb::update
