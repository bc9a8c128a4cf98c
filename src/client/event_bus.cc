/*
 * Broadcasts events through a fixed ring of shared slots. send() frames an event, stores it at
 * next_seq_ modulo the capacity and advances next_seq_; a subscription whose cursor equals
 * next_seq_ has nothing waiting. The bus mutex guards the subscriptions' cursors as well as the
 * ring. Wakers are one-shot, so a reader drains with take() or try_next() and then calls
 * on_ready() again.
 */
#include "client/event_bus.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace fenndb::client {
namespace {

// Empty data still yields one "data: " line, and a trailing line break yields a final empty one.
void append_data_lines(std::string& out, std::string_view data) {
  size_t start = 0;
  for (;;) {
    const size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) return;
    start = end + 1;
    // Skips the LF of a CRLF pair; otherwise "a\r\nb" would gain an empty data line between a and
    // b.
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
}

}  // namespace

void append_event_frame(std::string& out, const AppEvent& event) {
  out += "event: ";
  out += event.event;
  out += '\n';
  append_data_lines(out, event.data);
  out += '\n';
}

std::shared_ptr<EventBus> EventBus::create(size_t capacity) {
  // Slots are computed modulo the capacity, so zero is raised to 1.
  return std::shared_ptr<EventBus>(new EventBus(capacity == 0 ? 1 : capacity));
}

EventBus::EventBus(size_t capacity) : capacity_(capacity) { ring_.resize(capacity_); }

bool EventBus::send(AppEvent event) {
  {
    std::lock_guard lock(mu_);
    // Spares the framing work when nobody would receive the event.
    if (closed_ || subscribers_ == 0) return false;
  }
  // Framed outside the lock, once for every stream.
  auto shared = std::make_shared<SharedEvent>();
  append_event_frame(shared->frame, event);
  shared->event = std::move(event);
  SharedEventRef dropped;  // freed outside the lock
  std::vector<std::function<void()>> to_wake;
  {
    std::lock_guard lock(mu_);
    // Checked again because the bus may have closed, or the last subscriber left, while the lock
    // was free.
    if (closed_ || subscribers_ == 0) return false;
    // With capacity 256, event 256 lands in slot 0 and replaces event 0; a subscriber that already
    // took event 0 keeps it alive through its own reference.
    dropped = std::exchange(ring_[next_seq_ % capacity_], std::move(shared));
    ++next_seq_;
    for (auto& [sub, waker] : wakers_) to_wake.push_back(std::move(waker));
    wakers_.clear();
  }
  fire(to_wake);
  return true;
}

std::unique_ptr<EventSubscription> EventBus::subscribe() {
  std::lock_guard lock(mu_);
  ++subscribers_;
  // The cursor is read under the same lock as the count is raised, so the subscriber sees no
  // earlier event and no later send finds it uncounted.
  return std::unique_ptr<EventSubscription>(new EventSubscription(shared_from_this(), next_seq_));
}

void EventBus::close() {
  std::vector<std::function<void()>> to_wake;
  {
    std::lock_guard lock(mu_);
    // The ring is left intact, so subscribers can still read what is waiting.
    closed_ = true;
    for (auto& [sub, waker] : wakers_) to_wake.push_back(std::move(waker));
    wakers_.clear();
  }
  fire(to_wake);
}

size_t EventBus::subscriber_count() const {
  std::lock_guard lock(mu_);
  return subscribers_;
}

bool EventBus::wait_for_subscribers_at_most(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return unsubscribed_.wait_for(lock, timeout, [&] { return subscribers_ <= n; });
}

void EventBus::catch_up_locked(uint64_t& cursor) const {
  // Fell behind: skip to the oldest event the ring still holds.
  if (next_seq_ - cursor > capacity_) cursor = next_seq_ - capacity_;
}

void EventBus::fire(std::vector<std::function<void()>>& wakers) {
  for (auto& w : wakers)
    if (w) w();
}

EventSubscription::EventSubscription(std::shared_ptr<EventBus> bus, uint64_t cursor)
    : bus_(std::move(bus)), cursor_(cursor) {}

EventSubscription::~EventSubscription() {
  {
    std::lock_guard lock(bus_->mu_);
    --bus_->subscribers_;
    auto& w = bus_->wakers_;
    // Removes the waker so that no entry keeps a pointer to this destroyed subscription.
    w.erase(std::remove_if(w.begin(), w.end(), [this](const auto& p) { return p.first == this; }), w.end());
  }
  bus_->unsubscribed_.notify_all();
}

std::optional<AppEvent> EventSubscription::try_next() {
  std::lock_guard lock(bus_->mu_);
  bus_->catch_up_locked(cursor_);
  if (cursor_ == bus_->next_seq_) return std::nullopt;
  // After catching up, the cursor lies within the last capacity_ events, so its slot is filled.
  return bus_->ring_[cursor_++ % bus_->capacity_]->event;
}

size_t EventSubscription::take(std::vector<SharedEventRef>& out, size_t max) {
  std::lock_guard lock(bus_->mu_);
  bus_->catch_up_locked(cursor_);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(max, bus_->next_seq_ - cursor_));
  for (size_t i = 0; i < n; ++i) out.push_back(bus_->ring_[cursor_++ % bus_->capacity_]);
  return n;
}

bool EventSubscription::closed() const {
  std::lock_guard lock(bus_->mu_);
  return bus_->closed_ && cursor_ == bus_->next_seq_;
}

void EventSubscription::on_ready(std::function<void()> waker) {
  {
    std::lock_guard lock(bus_->mu_);
    auto& w = bus_->wakers_;
    w.erase(std::remove_if(w.begin(), w.end(), [this](const auto& p) { return p.first == this; }), w.end());
    // Testing and registering under one lock means a send cannot slip in between and leave the
    // waker unfired.
    if (!bus_->closed_ && cursor_ == bus_->next_seq_) {
      w.emplace_back(this, std::move(waker));
      return;
    }
  }
  // Runs after the lock is released, so the waker may call back into the bus without deadlock.
  if (waker) waker();
}

}  // namespace fenndb::client
