// RequestContext: who asked for an engine write, and where its change events
// go. The client writes its own state with RequestContext::system(), which
// has no sink, so those writes publish nothing.
//
// Thread safety: a plain value; the sink it shares is thread safe.
#pragma once

#include <optional>
#include <string>

#include "engine/engine_events.h"
#include "engine/event_sink.h"

namespace fenndb::engine {

struct RequestContext {
  std::string user_id;                    // copied into every event the context emits
  std::optional<std::string> request_id;  // the caller's own; the engine never reads it
  EventSink event_sink;                   // null: events are dropped

  // User id "system", no request id, no sink.
  static RequestContext system() { return RequestContext{"system", std::nullopt, nullptr}; }
};

// Publishes one change event on the context's sink (a fresh event id and the
// current time); without a sink the payload is dropped. Never fails and
// never waits for subscribers. Writers call it only after their write
// succeeded.
inline void emit_event(const RequestContext& context, std::string event_type, EventJson payload) {
  publish_event(context.event_sink, std::move(event_type), context.user_id, std::move(payload));
}

}  // namespace fenndb::engine
