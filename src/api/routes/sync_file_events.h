// GET /sync/{id}/file-events: the server's entries created and deleted under
// one relationship's remote folder, as a server-sent event stream of
// FileEvent objects whose `path` is relative to the remote root ("/" for the
// root itself):
//
//   event: entries_created
//   data: {"relationship_id":..,"event_type":..,"remote_path":..,"path":..}
//
// Each request opens its own upstream stream (token, one retry after a 401)
// on a thread of its own; the local answer starts once the upstream head
// has come. The upstream body has no time limit (only the wait for its head
// has). Frames are split on bytes before decoding; an event name holding CR
// or LF cannot be written as an event name and is skipped. The stream ends
// with the upstream body, or after one "upstream_error" event ({"error":
// text}) when reading it fails or a frame grows past 1 MiB. A client that
// goes away ends the upstream request within about a second.
//
// Thread safety: the handler runs on the server's tasks; the upstream reader
// shares only the stream's own event channel with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"

namespace fenndb::api::routes {

inline constexpr size_t kFileEventFrameLimit = 1u << 20;

// The server path seen from the remote root: "/" for the root, "/rest" below
// it, none outside it. A root of "/" (or empty) passes every path on.
std::optional<std::string> relative_to_remote_root(std::string_view remote_root, std::string_view server_path);

boost::asio::awaitable<Response> file_events_route(AppState state, Request& request);

}  // namespace fenndb::api::routes
