// A bounded pool for the push's concurrent steps (file hashing, symlink
// requests, chunk uploads): the caller starts items one by one, at most
// `limit` run at once on the pool's own threads, and takes their results in
// the order they finish, waiting with a deadline so that it can emit
// heartbeats between results. Nothing starts unless the caller starts it, so
// while the caller is busy with a result no further work begins.
//
// Thread safety: start/next/in_flight are for one caller thread; `fn` runs on
// pool threads and must be safe to run concurrently with itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace fenndb::sync {

template <class In, class Out>
class BoundedPool {
 public:
  // REQUIRES: limit >= 1.
  BoundedPool(size_t limit, std::function<Out(In)> fn) : fn_(std::move(fn)) {
    for (size_t i = 0; i < limit; ++i) threads_.emplace_back([this] { run(); });
    limit_ = limit;
  }
  ~BoundedPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  bool has_free_slot() const { return in_flight_ < limit_; }
  size_t in_flight() const { return in_flight_; }

  // REQUIRES: has_free_slot().
  void start(In item) {
    {
      std::lock_guard lock(mu_);
      todo_.push_back(std::move(item));
    }
    ++in_flight_;
    cv_.notify_all();
  }

  // The next finished result, or nullopt when `deadline` passed first.
  // REQUIRES: in_flight() > 0.
  template <class Clock, class Dur>
  std::optional<Out> next_until(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    if (!done_cv_.wait_until(lock, deadline, [this] { return !done_.empty(); })) return std::nullopt;
    return pop_done();
  }
  Out next() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [this] { return !done_.empty(); });
    return *pop_done();
  }

 private:
  std::optional<Out> pop_done() {
    Out out = std::move(done_.front());
    done_.pop_front();
    --in_flight_;
    return out;
  }

  void run() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !todo_.empty(); });
      if (stop_) return;
      In item = std::move(todo_.front());
      todo_.pop_front();
      lock.unlock();
      Out out = fn_(std::move(item));
      lock.lock();
      done_.push_back(std::move(out));
      done_cv_.notify_one();
    }
  }

  std::function<Out(In)> fn_;
  size_t limit_ = 1;
  size_t in_flight_ = 0;  // caller thread only
  std::mutex mu_;
  std::condition_variable cv_;       // todo_ or stop_ changed
  std::condition_variable done_cv_;  // done_ grew
  std::deque<In> todo_;              // guarded by mu_
  std::deque<Out> done_;             // guarded by mu_
  bool stop_ = false;                // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace fenndb::sync
