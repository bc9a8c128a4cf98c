#include "client/identity.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/host_name.h"
#include "platform/log.h"
#include "records/utf8.h"

namespace fenndb::client {
namespace {

const std::shared_ptr<spdlog::logger>& identity_log() {
  static const std::shared_ptr<spdlog::logger> l = log::get("fenndb_client_lib::state");
  return l;
}

// Used when the system cannot name the computer: the identity is still made
// (its name is only shown, never matched).
constexpr std::string_view kUnknownHostName = "unknown-host";

std::string current_host_name() {
  auto name = host_name();
  if (!name.ok()) return std::string(kUnknownHostName);
  return records::to_utf8_lossy(*name);
}

}  // namespace

std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  // Without a working CSPRNG no id may be made: a guessable id would be
  // shared by other installations.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::fprintf(stderr, "fatal: the system random source failed\n");
    std::abort();
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
  std::string hex;
  hex.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

namespace {

void remember(const StateDb& db, uint64_t generation, const records::ClientIdentity& identity) {
  std::lock_guard lock(db.identity_cache_mutex());
  db.identity_cache().emplace(generation, identity);
}

}  // namespace

IdentityResult load_or_create_identity(const StateDb& db) {
  std::lock_guard guard(db.identity_mutex());
  // Taken before the read: a write that ends after it makes the read stale.
  const uint64_t generation = db.doc_generation();
  if (auto stored = get_json_doc_with<records::ClientIdentity>(db, kIdentityKey,
                                                                records::client_identity_from_json)) {
    remember(db, generation, *stored);
    return IdentityResult{std::move(*stored), true};
  }
  records::ClientIdentity identity{new_uuid_v4(), current_host_name()};
  auto saved = store_doc(db, kIdentityKey, records::client_identity_to_json(identity));
  if (!saved.ok()) {
    identity_log()->error("failed to persist client identity: {}", saved.error().display());
    return IdentityResult{std::move(identity), false};
  }
  identity_log()->info("generated client identity: {} ({})", identity.id, identity.name);
  // Our own store counted as a write: what it stored is what is there now.
  remember(db, generation + 1, identity);
  return IdentityResult{std::move(identity), true};
}

std::optional<records::ClientIdentity> cached_identity(const StateDb& db) {
  std::lock_guard lock(db.identity_cache_mutex());
  const auto& cache = db.identity_cache();
  if (!cache || cache->first != db.doc_generation()) return std::nullopt;
  return cache->second;
}

}  // namespace fenndb::client
