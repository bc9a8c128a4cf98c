// The event sink: a broadcast sender of EngineEvents shared by handle.
// Sending copies the event to every current subscriber and never waits for
// any of them; with no subscriber the event is dropped. Each subscriber has
// a queue of its own with a fixed capacity: a subscriber that falls behind
// loses its oldest events, and counts them, instead of slowing the writer.
//
//   EventSink sink = make_event_sink(256);
//   EventSubscriber sub = sink->subscribe();
//   publish_event(sink, kEntriesCreated, "alice", payload);
//   std::optional<EngineEvent> e = sub.try_recv();
//
// Thread safety: send and subscribe may be called from any thread; one
// subscriber belongs to one thread at a time. Events of one sender reach
// each subscriber in the order of the sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_events.h"

namespace fenndb::engine {

namespace event_sink_detail {
struct Queue;
}

// The receiving end of one subscription; dropping it unsubscribes. A
// moved-from subscriber must not be used.
class EventSubscriber {
 public:
  EventSubscriber(EventSubscriber&&) noexcept = default;
  EventSubscriber& operator=(EventSubscriber&&) noexcept = default;
  ~EventSubscriber();

  // The oldest waiting event, or none.
  std::optional<EngineEvent> try_recv();
  // Waits up to `timeout` for an event.
  std::optional<EngineEvent> recv_for(std::chrono::milliseconds timeout);
  // Events this subscriber lost because its queue was full.
  uint64_t lagged() const;

 private:
  friend class EventSender;
  explicit EventSubscriber(std::shared_ptr<event_sink_detail::Queue> q) : queue_(std::move(q)) {}
  std::shared_ptr<event_sink_detail::Queue> queue_;
};

class EventSender {
 public:
  // REQUIRES: capacity > 0, the number of events one subscriber may hold.
  explicit EventSender(size_t capacity) : capacity_(capacity) {}
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  // A subscriber that sees every event sent from now on.
  EventSubscriber subscribe();
  // Copies `e` to every current subscriber; returns how many it reached
  // (0: dropped). Never fails and never waits for a subscriber to read.
  size_t send(const EngineEvent& e);
  size_t subscriber_count() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<event_sink_detail::Queue>> queues_;  // guarded by mu_
};

using EventSink = std::shared_ptr<EventSender>;

inline EventSink make_event_sink(size_t capacity) {
  return std::make_shared<EventSender>(capacity);
}

// What a write operation does after it succeeded: with a sink, build the
// event (new_engine_event) and send it, ignoring the outcome; without one,
// drop the payload.
void publish_event(const EventSink& sink, std::string event_type, std::string user_id,
                   EventJson payload);

}  // namespace fenndb::engine
