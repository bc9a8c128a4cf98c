/*
 * Delivers engine events from one sender to many independent queues. subscribe creates a queue
 * whose lasting strong reference is the subscriber's, while the sender keeps a weak one, so
 * dropping the subscriber frees the queue. send locks the sender and then each queue in turn;
 * receivers lock their own queue alone, so a waiting reader does not hold up a send.
 */
#include "engine/event_sink.h"

#include <condition_variable>
#include <deque>

namespace fenndb::engine {
namespace event_sink_detail {

struct Queue {
  explicit Queue(size_t cap) : capacity(cap) {}
  const size_t capacity;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<EngineEvent> events;  // guarded by mu
  uint64_t lagged = 0;             // guarded by mu

  void push(const EngineEvent& e) {
    {
      std::lock_guard<std::mutex> l(mu);
      // A full queue gives up its oldest event before taking the new one: at capacity 256, the
      // 257th unread event removes the first and lagged becomes 1.
      if (events.size() == capacity) {
        events.pop_front();
        ++lagged;
      }
      events.push_back(e);
    }
    ready.notify_one();
  }
};

}  // namespace event_sink_detail

EventSubscriber::~EventSubscriber() = default;

std::optional<EngineEvent> EventSubscriber::try_recv() {
  return recv_for(std::chrono::milliseconds(0));
}

std::optional<EngineEvent> EventSubscriber::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(queue_->mu);
  // The predicate is tested before any sleep, so try_recv's zero timeout still returns an event
  // already queued.
  if (!queue_->ready.wait_for(l, timeout, [&] { return !queue_->events.empty(); })) {
    return std::nullopt;
  }
  EngineEvent e = std::move(queue_->events.front());
  queue_->events.pop_front();
  return e;
}

uint64_t EventSubscriber::lagged() const {
  std::lock_guard<std::mutex> l(queue_->mu);
  return queue_->lagged;
}

EventSubscriber EventSender::subscribe() {
  auto q = std::make_shared<event_sink_detail::Queue>(capacity_);
  std::lock_guard<std::mutex> l(mu_);
  queues_.push_back(q);
  return EventSubscriber(std::move(q));
}

size_t EventSender::send(const EngineEvent& e) {
  std::lock_guard<std::mutex> l(mu_);
  size_t reached = 0;
  // Subscribers that are gone are forgotten here.
  std::erase_if(queues_, [&](const std::weak_ptr<event_sink_detail::Queue>& w) {
    auto q = w.lock();
    if (!q) return true;
    q->push(e);
    ++reached;
    return false;
  });
  return reached;
}

size_t EventSender::subscriber_count() const {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  // Expired queues stay in the list until the next send, so they are skipped here.
  for (const auto& w : queues_) n += w.expired() ? 0 : 1;
  return n;
}

void publish_event(const EventSink& sink, std::string event_type, std::string user_id,
                   EventJson payload) {
  if (!sink) return;
  (void)sink->send(new_engine_event(std::move(event_type), std::move(user_id), std::move(payload)));
}

}  // namespace fenndb::engine
