/*
 * Edits one stored connection and brings the token cache and the running sync into line with it.
 * The URL is checked before the lock is taken, so a refused one changes nothing. Under the
 * configuration lock the record is changed in place, compared with its earlier copy, and saved;
 * the restart and the error answers follow after the lock is released.
 */
#include "api/connection_update.h"

#include <cctype>

#include <fmt/format.h>

#include "platform/log.h"
#include "remote/url.h"

namespace fenndb::api {

using client::ClientError;
using client::ClientResult;
using records::AuthType;

ClientResult<void> check_connection_url_scheme(std::string_view url) {
  const std::string base = remote::normalize_base_url(url);
  const size_t sep = base.find("://");
  if (sep == std::string::npos) return {};
  std::string scheme = base.substr(0, sep);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "http" || scheme == "https") return {};
  return ClientError::bad_request(fmt::format("connection URL scheme must be http or https: {}", url));
}

void apply_connection_update(records::RemoteConnection& c, const records::UpdateConnectionRequest& r,
                             records::Timestamp now) {
  if (r.name) c.name = *r.name;
  if (r.url) c.url = remote::normalize_base_url(*r.url);
  // With auth type "none" and key "k" in one request, the key is dropped here and then set below,
  // so the record ends with the key and kApiKey. An API key type sent with an empty key ends as
  // kNone.
  if (r.auth_type) {
    c.auth_type = *r.auth_type;
    if (c.auth_type == AuthType::kNone) c.api_key.reset();
  }
  // After auth_type on purpose: a key given in the same body decides.
  if (r.api_key.given()) {
    if (!r.api_key.has_value() || r.api_key.value.empty()) {
      c.api_key.reset();
      c.auth_type = AuthType::kNone;
    } else {
      c.api_key = r.api_key.value;
      c.auth_type = AuthType::kApiKey;
    }
  }
  // given() tells a field that was left out, which keeps the old value, from an explicit null,
  // which clears it.
  if (r.share_base_url.given()) {
    if (!r.share_base_url.has_value() || r.share_base_url.value.empty()) {
      c.share_base_url.reset();
    } else {
      c.share_base_url = r.share_base_url.value;
    }
  }
  c.updated_at = now;
}

ClientResult<records::RemoteConnection> update_connection(const AppState& state, std::string_view id,
                                                          const records::UpdateConnectionRequest& request) {
  if (request.url) FENNDB_TRY(check_connection_url_scheme(*request.url));
  std::optional<records::RemoteConnection> updated;
  bool credentials_changed = false;
  ClientResult<void> saved;
  {
    auto guard = state.config->lock_for_write();
    for (auto& c : guard.config.connections) {
      if (c.id != id) continue;
      // A copy, not a reference, since c is changed in place and the old credentials are needed
      // for the comparison.
      const records::RemoteConnection before = c;
      apply_connection_update(c, request, records::Timestamp::now());
      credentials_changed = remote::token_must_be_forgotten(before, c);
      updated = c;
      break;
    }
    // The in-memory change holds whether or not the save works, so the old
    // token goes in either case.
    if (credentials_changed && state.jwt_cache) state.jwt_cache->forget(id);
    // The result is kept rather than returned at once, because running relationships must be
    // restarted even when the save fails: the changed settings are already live in memory.
    saved = client::save_config(*state.config, guard.config);
  }
  // Stopping a runner can take seconds, so it happens outside the lock and does not hold up other
  // configuration changes.
  if (credentials_changed && state.sync_runner) state.sync_runner->connection_changed(id);
  if (!saved) return saved.error();
  if (!updated) return ClientError::not_found(fmt::format("connection not found: {}", id));
  log::get("fenndb_client_lib::connections")->info("updated connection '{}' ({})", updated->name, updated->id);
  return std::move(*updated);
}

}  // namespace fenndb::api
