// The share routes: the users, groups, shares and share links of the server
// behind a sync relationship, passed through as JSON.
//
//   GET    /shares/{rel}/users              GET    {base}/auth/keys/users
//   GET    /shares/{rel}/groups             GET    {base}/system/groups
//   GET    /shares/{rel}/links[?path=]      GET    {base}/files/share-links?path=
//   DELETE /shares/{rel}/links/{key_id}     DELETE {base}/files/share-links/{key_id}
//   GET    /shares/{rel}[?path=]            GET    {base}/files/shares?path=
//   POST   /shares/{rel}       JSON body    POST   {base}/files/share
//   DELETE /shares/{rel}       JSON body    DELETE {base}/files/shares
//   POST   /shares/{rel}/link  JSON body    POST   {base}/files/share-link
//
// The relationship only names the connection: a `path` of a query or body is
// a server path and goes out as the caller sent it (query values encoded, the
// key id as one URL segment; "." and ".." are refused as key ids). A missing
// `path` query means "/". An object body of the link route gets `base_url`
// set to the connection's share base URL (its URL when it has none).
//
// Tokens: each request's client holds a new, empty token slot of its own, so
// with an API key every share request exchanges the key itself; the token
// cache is neither read nor filled, and a 401 here clears nothing the sync
// passes or file routes use.
//
// Answers: 200 with the server's JSON (objects' keys in ascending order;
// {"ok":true} for an empty 2xx body), or the ClientError answer (NotFound for
// an unknown relationship or connection, the upstream variants for the
// server's failures).
//
// Thread safety: every handler runs on its own; the blocking server request
// runs on the request's blocking pool.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"
#include "client/client_error.h"
#include "records/config_records.h"
#include "remote/remote_client.h"

namespace fenndb::api::routes {

struct ShareClient {
  remote::RemoteClient client;
  records::RemoteConnection connection;  // url already a base URL
};

// The client of the connection behind `relationship_id`, with a fresh token
// slot. NotFound "relationship not found: {id}" or "connection not found:
// {connection id}". Blocks briefly on the configuration's lock.
client::ClientResult<ShareClient> resolve_share_client(const AppState& state, std::string_view relationship_id);

// The share base text of a connection: its share base URL when set and not
// empty, else its URL, normalised as a base URL.
std::string share_base_text(const records::RemoteConnection& connection);

boost::asio::awaitable<Response> list_share_users(AppState state, Request& request);
boost::asio::awaitable<Response> list_share_groups(AppState state, Request& request);
boost::asio::awaitable<Response> list_share_links(AppState state, Request& request);
boost::asio::awaitable<Response> revoke_share_link(AppState state, Request& request);
boost::asio::awaitable<Response> list_shares(AppState state, Request& request);
boost::asio::awaitable<Response> create_share(AppState state, Request& request);
boost::asio::awaitable<Response> remove_share(AppState state, Request& request);
boost::asio::awaitable<Response> create_share_link(AppState state, Request& request);

}  // namespace fenndb::api::routes
