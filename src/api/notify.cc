#include "api/notify.h"

namespace fenndb::api {

void Notify::notify_waiters() {
  std::vector<std::function<void()>> fire;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    fire.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& f : fire) f();
}

void Notify::notify_one() {
  std::function<void()> fire;
  {
    std::lock_guard lock(mu_);
    if (!callbacks_.empty()) {
      fire = std::move(callbacks_.front());
      callbacks_.erase(callbacks_.begin());
    } else if (blocked_ > single_wakes_) {
      ++single_wakes_;
    } else {
      permit_ = true;
    }
  }
  if (fire) {
    fire();
    return;
  }
  cv_.notify_all();
}

bool Notify::take_permit_locked() {
  if (!permit_) return false;
  permit_ = false;
  return true;
}

void Notify::wait() {
  std::unique_lock lock(mu_);
  if (take_permit_locked()) return;
  const uint64_t gen = generation_;
  ++blocked_;
  cv_.wait(lock, [&] { return generation_ != gen || single_wakes_ > 0; });
  if (generation_ == gen) --single_wakes_;
  --blocked_;
}

bool Notify::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (take_permit_locked()) return true;
  const uint64_t gen = generation_;
  ++blocked_;
  const bool woke =
      cv_.wait_for(lock, timeout, [&] { return generation_ != gen || single_wakes_ > 0; });
  if (woke && generation_ == gen) --single_wakes_;
  --blocked_;
  return woke;
}

void Notify::on_notify(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!take_permit_locked()) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

size_t Notify::waiter_count() const {
  std::lock_guard lock(mu_);
  return blocked_ + callbacks_.size();
}

}  // namespace fenndb::api
