// update_connection: the one way a stored connection is edited, used by
// PATCH /connections/{id} and by the start-up URL upgrade.
//
// Under the configuration's write lock the first connection with exactly
// that id is changed (apply_connection_update) and the whole configuration
// is saved, also when no connection has the id. When the url, the auth type
// or the key changed, the connection's token slot is emptied at once (a
// token of the old host or key is never sent again) and, once the lock is
// released, every running relationship of the connection is restarted so
// that its loop and listener use the new settings.
//
// Errors: the save's Configuration error first (the change then stays in
// memory, unsaved); else NotFound "connection not found: {id}".
//
// Blocking (disk write, runner stop of up to 5 s): call it on the blocking
// pool. Thread safety: any number may run at once; they are serialised by
// the configuration lock.
#pragma once

#include <string_view>

#include "api/app_state.h"
#include "client/client_error.h"
#include "records/api_requests.h"
#include "records/config_records.h"

namespace fenndb::api {

// The stored record after the change, `url` as stored (normalised only when
// the request set it).
client::ClientResult<records::RemoteConnection> update_connection(const AppState& state, std::string_view id,
                                                                  const records::UpdateConnectionRequest& request);

// BadRequest "connection URL scheme must be http or https: {url}" for a URL
// that names any other scheme ("htp://host"): a typo found when the
// connection is saved, not at its first test. A URL without "://" becomes
// http and is not refused here.
client::ClientResult<void> check_connection_url_scheme(std::string_view url);

// The change itself, in this order: name; url (normalize_base_url); auth
// type ("none" also drops the key); api_key (null or "" drops the key and
// sets "none", any other text sets the key and "api_key"); share_base_url
// (null or "" clears it); updated_at = now.
void apply_connection_update(records::RemoteConnection& connection, const records::UpdateConnectionRequest& request,
                             records::Timestamp now);

}  // namespace fenndb::api
