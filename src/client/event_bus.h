// The application event bus: one broadcast channel of AppEvent items from the
// producers of sync activity and connection health to the local event
// streams.
//
// The bus keeps the newest `capacity` events in a ring numbered by sequence.
// Each subscriber has its own cursor and sees, in order, every event sent
// after it subscribed; one that falls more than `capacity` events behind
// skips silently to the oldest event still held. Sending never waits: with no
// subscriber the event is dropped and send() returns false.
//
// Each event is framed for the event streams once, when sent, and the ring
// holds it as shared immutable bytes: every subscriber that takes it gets a
// reference to the same frame, so fan-out costs no copy per stream.
//
// Waiting: a subscriber registers a waker with on_ready(); the bus calls it
// once, from the sender's thread and without holding its lock, when the next
// event arrives or the bus closes. A waker must be cheap and must not block
// (post to an executor, cancel a timer). It may run just after the
// subscription is dropped, so it must capture only what it keeps alive itself.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fenndb::client {

struct AppEvent {
  std::string event;  // "sync_activity", "connection_health"
  std::string data;   // the event's JSON text, one line
  bool operator==(const AppEvent&) const = default;
};

// One sent event with its event-stream frame:
//
//   event: {event}\n
//   data: {line}\n        one per line of `data` (LF, CR or CRLF ends a line)
//   \n
struct SharedEvent {
  AppEvent event;
  std::string frame;
};
using SharedEventRef = std::shared_ptr<const SharedEvent>;

// Appends the event-stream frame of `event` to `out`.
void append_event_frame(std::string& out, const AppEvent& event);

class EventBus;

class EventSubscription {
 public:
  ~EventSubscription();
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  // The next event for this subscriber, or nullopt when none is waiting.
  std::optional<AppEvent> try_next();
  // Appends up to `max` waiting events to `out`, in order, as references to
  // the bus's shared frames; returns how many.
  size_t take(std::vector<SharedEventRef>& out, size_t max);
  // True once the bus is closed and this subscriber has read everything.
  bool closed() const;
  // Calls `waker` once when an event is waiting or the bus is closed (at once
  // when that is already so). A later call replaces an unfired waker.
  void on_ready(std::function<void()> waker);

 private:
  friend class EventBus;
  EventSubscription(std::shared_ptr<EventBus> bus, uint64_t cursor);

  std::shared_ptr<EventBus> bus_;
  uint64_t cursor_;  // sequence number of the next event to read
};

class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  static constexpr size_t kDefaultCapacity = 256;
  static std::shared_ptr<EventBus> create(size_t capacity = kDefaultCapacity);

  // Never waits. False when nobody is subscribed (the event is dropped) or
  // the bus is closed.
  bool send(AppEvent event);
  std::unique_ptr<EventSubscription> subscribe();
  // Ends every subscription once it has read what is held.
  void close();
  size_t subscriber_count() const;
  // Waits until at most `n` subscriptions are left; false when `timeout`
  // passed first (tests and diagnostics).
  bool wait_for_subscribers_at_most(size_t n, std::chrono::milliseconds timeout) const;

 private:
  friend class EventSubscription;
  explicit EventBus(size_t capacity);

  void fire(std::vector<std::function<void()>>& wakers);
  // REQUIRES: mu_ held.
  void catch_up_locked(uint64_t& cursor) const;

  const size_t capacity_;
  mutable std::mutex mu_;
  mutable std::condition_variable unsubscribed_;  // signalled when a subscription goes
  std::vector<SharedEventRef> ring_;  // guarded by mu_; slot = seq % capacity_
  uint64_t next_seq_ = 0;             // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  size_t subscribers_ = 0;            // guarded by mu_
  // Wakers of subscribers waiting for the next event; guarded by mu_.
  std::vector<std::pair<const EventSubscription*, std::function<void()>>> wakers_;
};

}  // namespace fenndb::client
