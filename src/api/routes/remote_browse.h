// The routes that reach a connection's server through the client, which
// adds the connection's credentials (its token slot, one retry after 401):
//
//   GET /connections/{id}/browse?path=P       the sub-folders of P
//   GET /connections/{id}/portal-url?path=P   a link into the server's portal
//                                             with a freshly minted token
//   GET /connections/{id}/proxy/{*path}       the server's answer to GET
//                                             {base}/{path}?{query}
//
// Paths go into the server URL through encode_url_path; a ".." piece is
// refused with Forbidden "path traversal denied" before any request. Browse
// and proxy read at most 64 MiB of the server's answer. The proxy passes
// back the status, the body and a Content-Type (visible ASCII, else
// "application/octet-stream") and nothing else of the server's headers (no
// cookies); its answers are sandboxed ("Content-Security-Policy: sandbox",
// "X-Content-Type-Options: nosniff") so a served page cannot act as the
// local API's origin. Nothing of the local request but the path and query
// is forwarded.
//
// Browse failures are BadGateway around the remote layer's Server error;
// an unknown id is NotFound "connection not found: {id}" on all three.
// Network work runs on the blocking pool; no configuration lock is held
// while the server is asked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> browse_connection_route(AppState state, Request& request);
boost::asio::awaitable<Response> portal_url_route(AppState state, Request& request);
boost::asio::awaitable<Response> proxy_route(AppState state, Request& request);

}  // namespace fenndb::api::routes
