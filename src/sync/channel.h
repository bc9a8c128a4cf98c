// A bounded channel between threads: the change feeds (filesystem watcher,
// server event listener) send into it, a relationship's loop receives.
//
// A full channel makes send() wait for room, so nothing is dropped; send()
// returns false once the receiving side is gone (the loop ended), which is
// how a feed learns to stop. Dropping the sending side closes the channel:
// the receiver takes what is left and then sees it closed.
//
// A receiver waiting on several channels at once hands each a LoopSignal,
// which every send and close pokes.
//
// Thread safety: any number of senders; one receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace fenndb::sync {

// A wake-up counter a loop sleeps on; bumped by every event of its sources.
struct LoopSignal {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;  // guarded by mu

  void poke() {
    {
      std::lock_guard g(mu);
      ++generation;
    }
    cv.notify_all();
  }
};

template <class T>
class Channel {
 public:
  // REQUIRES: capacity > 0.
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Waits for room; false when the receiver is gone.
  bool send(T item) {
    std::shared_ptr<LoopSignal> signal;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
      if (receiver_gone_) return false;
      items_.push_back(std::move(item));
      signal = signal_;
    }
    ready_.notify_one();
    if (signal) signal->poke();
    return true;
  }

  enum class Wait : uint8_t { kItem, kTimeout, kClosed };
  // Waits at most `timeout` for an item (for a receiver that serves only
  // this channel).
  template <class Rep, class Period>
  Wait receive_for(std::chrono::duration<Rep, Period> timeout, T& out) {
    {
      std::unique_lock lock(mu_);
      ready_.wait_for(lock, timeout, [&] { return !items_.empty() || sender_closed_; });
      if (items_.empty()) return sender_closed_ ? Wait::kClosed : Wait::kTimeout;
      out = std::move(items_.front());
      items_.pop_front();
    }
    room_.notify_one();
    return Wait::kItem;
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    {
      std::lock_guard g(mu_);
      if (items_.empty()) return std::nullopt;
      out = std::move(items_.front());
      items_.pop_front();
    }
    room_.notify_one();
    return out;
  }

  // True once the sender closed and everything was taken.
  bool drained_and_closed() const {
    std::lock_guard g(mu_);
    return sender_closed_ && items_.empty();
  }
  bool receiver_gone() const {
    std::lock_guard g(mu_);
    return receiver_gone_;
  }
  size_t size() const {
    std::lock_guard g(mu_);
    return items_.size();
  }

  void close_sender() {
    std::shared_ptr<LoopSignal> signal;
    {
      std::lock_guard g(mu_);
      sender_closed_ = true;
      signal = signal_;
    }
    ready_.notify_all();
    if (signal) signal->poke();
  }
  void close_receiver() {
    {
      std::lock_guard g(mu_);
      receiver_gone_ = true;
      items_.clear();
    }
    room_.notify_all();
  }

  void set_signal(std::shared_ptr<LoopSignal> signal) {
    std::lock_guard g(mu_);
    signal_ = std::move(signal);
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<T> items_;              // guarded by mu_
  bool sender_closed_ = false;       // guarded by mu_
  bool receiver_gone_ = false;       // guarded by mu_
  std::shared_ptr<LoopSignal> signal_;  // guarded by mu_
};

// The receiving end: closes the channel for its senders when dropped.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  ~Receiver() {
    if (ch_) ch_->close_receiver();
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (ch_) ch_->close_receiver();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  Channel<T>& channel() const { return *ch_; }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

}  // namespace fenndb::sync
