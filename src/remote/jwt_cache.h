// JwtCache: the process-wide token slots, one per connection id. Every
// RemoteClient of a connection holds that connection's slot, so one token
// exchange serves them all and a 401 seen by one empties the slot for all.
//
// Slots are created on first use and never removed. forget() empties a slot
// and bumps its generation: a token exchange that was already running when
// the connection's url, auth type or key changed (or it was deleted) then
// drops its token instead of storing it, so no token of one host or key is
// ever sent with another.
//
// Thread safety: every function may be called from any thread. The map's
// shared_mutex is released before a slot's mutex is taken; a slot's mutex is
// held only to read, store or clear the token, never across a request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/config_records.h"

namespace fenndb::remote {

struct TokenSlot {
  std::mutex mu;
  std::optional<std::string> token;  // guarded by mu; without the "Bearer " prefix
  uint64_t generation = 0;           // guarded by mu; bumped by JwtCache::forget
};
using TokenSlotHandle = std::shared_ptr<TokenSlot>;

// A fresh slot that belongs to nobody (the share routes use one per request).
inline TokenSlotHandle new_token_slot() { return std::make_shared<TokenSlot>(); }

class JwtCache {
 public:
  // The slot of `id` (compared byte for byte), created empty on first use.
  // Concurrent first callers get the same slot.
  TokenSlotHandle slot(std::string_view id);

  // Empties the slot of `id` (if any) and voids exchanges in flight for it.
  // The connection routes call it when a connection's url, auth_type or
  // api_key changes and when it is deleted.
  void forget(std::string_view id);

  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, TokenSlotHandle> slots_;  // guarded by mu_
};

// True when an update from `before` to `after` must forget the token.
bool token_must_be_forgotten(const records::RemoteConnection& before, const records::RemoteConnection& after);

}  // namespace fenndb::remote
