/*
 * Hands out one shared token slot per id, created on first use and kept in the map even after its
 * token is forgotten.
 */
#include "remote/jwt_cache.h"

namespace fenndb::remote {

TokenSlotHandle JwtCache::slot(std::string_view id) {
  {
    std::shared_lock r(mu_);
    if (auto it = slots_.find(std::string(id)); it != slots_.end()) return it->second;
  }
  std::unique_lock w(mu_);
  // Another thread may have added the slot between the two locks; try_emplace then returns that
  // one.
  auto [it, inserted] = slots_.try_emplace(std::string(id), nullptr);
  if (inserted) it->second = std::make_shared<TokenSlot>();
  return it->second;
}

void JwtCache::forget(std::string_view id) {
  TokenSlotHandle s;
  {
    std::shared_lock r(mu_);
    auto it = slots_.find(std::string(id));
    if (it == slots_.end()) return;
    s = it->second;
  }
  // The map lock is already released, so waiting for this slot does not block other ids.
  std::lock_guard g(s->mu);
  s->token.reset();
  ++s->generation;
}

size_t JwtCache::size() const {
  std::shared_lock r(mu_);
  return slots_.size();
}

bool token_must_be_forgotten(const records::RemoteConnection& before, const records::RemoteConnection& after) {
  return before.url != after.url || before.auth_type != after.auth_type || before.api_key != after.api_key;
}

}  // namespace fenndb::remote
