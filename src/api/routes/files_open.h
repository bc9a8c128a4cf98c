// POST /files/{relationship_id}/open {"path"}: opens the synced copy of a
// file (or a folder) of a relationship with the desktop's default
// application, through the same launcher as the open-folder route
// (xdg-open, the path as its one argument, no shell).
//
//   200 {"message":"opened {local path}"}
//   404 relationship not found: {id} / file not found locally: {path}
//   403 path traversal denied (the path guard)
//   500 failed to open: {launcher's text}
//
// The connection is never looked at, so files of a relationship whose
// connection was deleted still open; nothing is downloaded. The existence
// check and the launch (which waits for the launcher to exit) run on the
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> open_locally_route(AppState state, Request& request);

}  // namespace fenndb::api::routes
