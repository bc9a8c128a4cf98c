/*
 * Subscribes to the event bus while answering, then streams it with the state's keepalive.
 */
#include "api/routes/events.h"

#include "api/sse.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> events_route(AppState state, Request&) {
  co_return sse_response(state.events->subscribe(), state.stream_keepalive);
}

}  // namespace fenndb::api::routes
