#include "client/event_bus.h"

#include <algorithm>

namespace fenndb::client {

std::shared_ptr<EventBus> EventBus::create(size_t capacity) {
  return std::shared_ptr<EventBus>(new EventBus(capacity == 0 ? 1 : capacity));
}

EventBus::EventBus(size_t capacity) : capacity_(capacity) { ring_.resize(capacity_); }

bool EventBus::send(AppEvent event) {
  std::vector<std::function<void()>> to_wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || subscribers_ == 0) return false;
    ring_[next_seq_ % capacity_] = std::move(event);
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
  return std::unique_ptr<EventSubscription>(new EventSubscription(shared_from_this(), next_seq_));
}

void EventBus::close() {
  std::vector<std::function<void()>> to_wake;
  {
    std::lock_guard lock(mu_);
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

void EventBus::fire(std::vector<std::function<void()>>& wakers) {
  for (auto& w : wakers)
    if (w) w();
}

EventSubscription::EventSubscription(std::shared_ptr<EventBus> bus, uint64_t cursor)
    : bus_(std::move(bus)), cursor_(cursor) {}

EventSubscription::~EventSubscription() {
  std::lock_guard lock(bus_->mu_);
  --bus_->subscribers_;
  auto& w = bus_->wakers_;
  w.erase(std::remove_if(w.begin(), w.end(), [this](const auto& p) { return p.first == this; }), w.end());
}

std::optional<AppEvent> EventSubscription::try_next() {
  std::lock_guard lock(bus_->mu_);
  const uint64_t end = bus_->next_seq_;
  // Fell behind: skip to the oldest event the ring still holds.
  if (end - cursor_ > bus_->capacity_) cursor_ = end - bus_->capacity_;
  if (cursor_ == end) return std::nullopt;
  return bus_->ring_[cursor_++ % bus_->capacity_];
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
    if (!bus_->closed_ && cursor_ == bus_->next_seq_) {
      w.emplace_back(this, std::move(waker));
      return;
    }
  }
  if (waker) waker();
}

}  // namespace fenndb::client
