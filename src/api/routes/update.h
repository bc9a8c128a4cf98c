// The update routes, over the state's one UpdateStatus:
//   GET  /update/status  200 with a copy of the record; nothing is asked of
//                        the update service
//   POST /update/check   runs a check (at most its 10 s), then 200 with the
//                        record as stored (or as a later check left it)
//   POST /update/apply   409 "no update available" (plain text) without an
//                        offer, 409 "update already in progress" while
//                        another apply runs; else 200 and the apply's
//                        progress as newline-delimited JSON
//                        (application/x-ndjson, Cache-Control: no-cache,
//                        X-Accel-Buffering: no), one object per line, until
//                        the apply ends. Request bodies are ignored.
// The apply runs on its own task; a reader that leaves ends only the
// stream. After a successful apply the shutdown request is fired, as
// POST /shutdown does, and the process ends through its shutdown sequence.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> update_status_route(AppState state, Request& request);
boost::asio::awaitable<Response> update_check_route(AppState state, Request& request);
boost::asio::awaitable<Response> update_apply_route(AppState state, Request& request);

}  // namespace fenndb::api::routes
