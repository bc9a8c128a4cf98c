// The conflict routes, straight over the state database's conflict records
// (engine/conflict_store.h):
//
//   GET  /conflicts              every readable record, in the engine's order
//   POST /conflicts/dismiss      {"path"}: the record goes, the file stays
//   POST /conflicts/resolve      {"path","pick"}: the picked version is put
//                                in place, then the record goes
//   POST /conflicts/dismiss-all  {"dismissed_count": n}
//
// A path that does not start with "/", holds a "." or ".." segment or a NUL
// is refused (BadRequest "invalid conflict path: ...") before the engine is
// asked; a pick other than exactly "winner" or "loser" likewise. Engine
// failures of dismiss and resolve are NotFound when the engine says the
// record is not there, Server otherwise, with the engine's text; a failed
// listing is Server. Answers are built key by key with their keys in
// ascending order; dismiss and resolve echo the path as sent.
//
// Engine calls run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> list_conflicts_route(AppState state, Request& request);
boost::asio::awaitable<Response> dismiss_conflict_route(AppState state, Request& request);
boost::asio::awaitable<Response> resolve_conflict_route(AppState state, Request& request);
boost::asio::awaitable<Response> dismiss_all_conflicts_route(AppState state, Request& request);

}  // namespace fenndb::api::routes
