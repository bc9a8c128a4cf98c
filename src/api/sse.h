// The server-sent event stream of the event bus:
//
//   event: {name}\n
//   data: {line}\n        one per line of the JSON text
//   \n
//
// and, after `keepalive` with nothing sent, the comment ":\n\n". No "id" and
// no "retry" fields. Events a reader fell too far behind for are skipped
// silently; the stream ends when the bus closes or the peer goes away.
//
// One write is in flight per stream: it gathers what is waiting (at most a
// ring's worth) as references to the bus's shared frames, so nothing is
// framed or copied per stream. While a reader does not read, the bus goes on
// without it and the stream only falls behind.
//
// Thread safety: each stream runs on its connection's strand.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/response.h"
#include "client/event_bus.h"

namespace fenndb::api {

inline constexpr std::chrono::milliseconds kSseKeepAlive = std::chrono::seconds(15);

// Appends the wire form of one event (the bus's frame).
void append_sse_event(std::string& out, const client::AppEvent& event);

// The 200 answer "text/event-stream", "Cache-Control: no-cache" whose body
// relays `subscription`.
Response sse_response(std::unique_ptr<client::EventSubscription> subscription,
                      std::chrono::milliseconds keepalive = kSseKeepAlive);

}  // namespace fenndb::api
