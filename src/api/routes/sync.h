// The sync relationship routes: list (sorted by name), read one, create
// (enabled, its runner started at once), delete (its runner stopped, so it
// touches the server no more) and update.
//
// An update that moves the relationship's root (local or remote folder)
// stops its runner, then holds the relationship's sync lock over the saved
// change and the state that follows the move (a queued path migration, or
// for pull_only all sync state cleared), so no pass can write state for the
// old root, and starts the runner again when the relationship is enabled.
// Without a root change a registered runner is restarted when direction,
// filter or delete propagation took a new value (so it runs the stored
// settings) and stopped when the relationship is now disabled; one enabled
// by the update is started. Values equal to the stored ones change nothing.
//
// A `local_path` must be absolute in create and update, and may not be,
// lie inside or hold the folder of config.yaml, of the state database or
// the default data folder: BadRequest "local path overlaps the client's own
// data folder: {path}", nothing made.
//
// Thread safety: handlers run on the server's tasks; the blocking parts run
// on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

inline constexpr std::string_view kSyncRoutesLogTarget = "fenndb_client_lib::api::routes::sync";

// 200 with {"message": message}.
Response message_response(std::string message);

boost::asio::awaitable<Response> list_sync_relationships(AppState state, Request& request);
boost::asio::awaitable<Response> get_sync_relationship(AppState state, Request& request);
boost::asio::awaitable<Response> create_sync_relationship(AppState state, Request& request);
boost::asio::awaitable<Response> delete_sync_relationship(AppState state, Request& request);
boost::asio::awaitable<Response> update_sync_relationship(AppState state, Request& request);

}  // namespace fenndb::api::routes
