// An Ed25519 signing key made for one test (never written anywhere), and the
// update service's answers signed with it: what a test puts into the test
// server's --update-dir and into the client's FENNDB_TEST_PUBLIC_KEY.
//
//   fenndb::testing::UpdateSigner signer;             // a fresh key pair
//   nlohmann::json m = signer.manifest("0.1.4", "fenndb-client-0.1.4", bytes);
//   std::string answer = signer.version_json("0.1.4", m);  // version.json
//   env: "FENNDB_TEST_PUBLIC_KEY=" + signer.env_value()
//
// Needs fenndb_update (the canonical form) and OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/bytes.h"
#include "records/update_records.h"
#include "update/canonical_json.h"
#include "update/trusted_keys.h"

namespace fenndb::testing {

inline std::string sha256_hex(std::string_view data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return to_hex(ByteView(digest, sizeof digest));
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

class UpdateSigner {
 public:
  UpdateSigner() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
      throw std::runtime_error("UpdateSigner: keygen failed");
    }
    key_.reset(key);
    std::random_device rd;
    key_id_ = "test-" + std::to_string(rd()) + std::to_string(rd());
  }

  const std::string& key_id() const { return key_id_; }
  Bytes public_key() const {
    Bytes out(32);
    size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len);
    return out;
  }
  // Trusts the key in this process under `id` (default: its own id), as
  // FENNDB_TEST_PUBLIC_KEY would.
  void trust(std::string id = {}) const {
    std::array<uint8_t, 32> key{};
    const Bytes pub = public_key();
    std::copy(pub.begin(), pub.end(), key.begin());
    update::add_test_trust_key(id.empty() ? key_id_ : std::move(id), key);
  }
  // "{key_id}:{hex}", the form FENNDB_TEST_PUBLIC_KEY takes.
  std::string env_value() const { return key_id_ + ":" + to_hex(public_key()); }

  Bytes sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Bytes sig(64);
    size_t len = sig.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("UpdateSigner: sign failed");
    }
    return sig;
  }
  // The Base64 signature of the value's canonical form.
  std::string sign_manifest(const nlohmann::json& manifest) const {
    auto canonical = update::canonical_json(manifest);
    if (!canonical) throw std::runtime_error("UpdateSigner: " + canonical.error());
    return encode_base64(sign(*canonical));
  }

  // A manifest naming one download for this build's platform: `bytes`, or
  // a file of that digest and size.
  static nlohmann::json manifest(std::string_view version, std::string_view file, std::string_view bytes) {
    return manifest(version, file, sha256_hex(bytes), bytes.size());
  }
  static nlohmann::json manifest(std::string_view version, std::string_view file, std::string_view sha256,
                                 uint64_t size) {
    nlohmann::json entry = {{"file", file}, {"sha256", sha256}, {"size", size}};
    return {{"version", version}, {"platforms", {{std::string(records::kPlatformKey), entry}}}};
  }
  // The version answer around `manifest`, signed unless told otherwise.
  nlohmann::json version_answer(std::string_view version, const nlohmann::json& manifest) const {
    return {{"version", version},
            {"download_url", "https://example.invalid/ignored"},
            {"release_notes_url", "https://example.invalid/notes"},
            {"signed_manifest", manifest},
            {"key_id", key_id_},
            {"signature", sign_manifest(manifest)}};
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::string key_id_;
};

}  // namespace fenndb::testing
