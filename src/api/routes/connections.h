// The connection routes: list, read, create, update, delete and test the
// configured server connections, and the health the pinger last recorded.
//
//   GET    /connections             public forms, stably sorted by name bytes
//   GET    /connections/{id}        NotFound "connection not found: {id}"
//   POST   /connections             201; CreateConnectionRequest
//   PATCH  /connections/{id}        UpdateConnectionRequest (connection_update.h)
//   DELETE /connections/{id}        204; refused while relationships use it
//   POST   /connections/{id}/test   200 with the test result, whatever it was
//   GET    /health/connections      the health map, in its own order
//
// Every answer carries a connection in its public form (`has_api_key`,
// never the key). Writers hold the configuration's write lock over the
// change and the save of config.yaml, which is written in every case; a
// failed save is the answer and the change stays in memory. Deleting a
// connection also empties its token slot.
//
// Config and network work runs on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> list_connections_route(AppState state, Request& request);
boost::asio::awaitable<Response> get_connection_route(AppState state, Request& request);
boost::asio::awaitable<Response> create_connection_route(AppState state, Request& request);
boost::asio::awaitable<Response> update_connection_route(AppState state, Request& request);
boost::asio::awaitable<Response> delete_connection_route(AppState state, Request& request);
boost::asio::awaitable<Response> test_connection_route(AppState state, Request& request);
boost::asio::awaitable<Response> connection_health_route(AppState state, Request& request);

}  // namespace fenndb::api::routes
