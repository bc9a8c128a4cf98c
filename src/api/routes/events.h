// GET /events: the event bus relayed as a server-sent event stream. The
// subscription starts with the request: nothing sent before is replayed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> events_route(AppState state, Request& request);

}  // namespace fenndb::api::routes
