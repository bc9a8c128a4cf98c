// A bounded pool for the push's concurrent steps (file hashing, symlink
// requests, chunk uploads): the caller starts items one by one, at most
// `limit` run at once on the pool's own threads, and takes their results in
// the order they finish, waiting with a deadline so that it can emit
// heartbeats between results. Nothing starts unless the caller starts it, so
// while the caller is busy with a result no further work begins.
//
// A pool either owns its threads or borrows a pass's WorkerThreads, so that
// a pass of many batches starts its threads once instead of per batch.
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

// Threads kept for a whole push pass; jobs run in the order they are posted.
// Thread safety: post() from any thread.
class WorkerThreads {
 public:
  // REQUIRES: count >= 1.
  explicit WorkerThreads(size_t count) {
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerThreads() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  size_t size() const { return threads_.size(); }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_ && jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<std::thread> threads_;
};

// A pass's WorkerThreads, started when first asked for: a pass that
// uploads nothing starts none. Thread safety: one thread.
class LazyWorkers {
 public:
  explicit LazyWorkers(size_t count) : count_(count) {}
  WorkerThreads* get() {
    if (!threads_) threads_.emplace(count_);
    return &*threads_;
  }

 private:
  size_t count_;
  std::optional<WorkerThreads> threads_;
};

template <class In, class Out>
class BoundedPool {
 public:
  // REQUIRES: limit >= 1.
  BoundedPool(size_t limit, std::function<Out(In)> fn) : fn_(std::move(fn)) {
    for (size_t i = 0; i < limit; ++i) threads_.emplace_back([this] { run(); });
    limit_ = limit;
  }
  // On borrowed threads (null: threads of its own). REQUIRES: limit >= 1,
  // `workers` outlives the pool.
  BoundedPool(size_t limit, std::function<Out(In)> fn, WorkerThreads* workers) : fn_(std::move(fn)) {
    limit_ = limit;
    workers_ = workers;
    if (workers_ == nullptr) {
      for (size_t i = 0; i < limit; ++i) threads_.emplace_back([this] { run(); });
    }
  }
  ~BoundedPool() {
    std::unique_lock lock(mu_);
    stop_ = true;
    // Borrowed threads may still hold this pool's items: a started item
    // runs to its end, one not yet started is dropped.
    idle_cv_.wait(lock, [this] { return running_ == 0; });
    lock.unlock();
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
      if (workers_ != nullptr) ++running_;
    }
    ++in_flight_;
    if (workers_ != nullptr) {
      workers_->post([this] { run_one(); });
      return;
    }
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

  // Runs the next item with `lock` released in between. REQUIRES: `lock`
  // holds mu_, todo_ is not empty.
  void run_next(std::unique_lock<std::mutex>& lock) {
    In item = std::move(todo_.front());
    todo_.pop_front();
    lock.unlock();
    Out out = fn_(std::move(item));
    lock.lock();
    done_.push_back(std::move(out));
    done_cv_.notify_one();
  }

  // One item on a borrowed thread.
  void run_one() {
    std::unique_lock lock(mu_);
    if (!stop_) run_next(lock);
    if (--running_ == 0) idle_cv_.notify_all();
  }

  void run() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !todo_.empty(); });
      if (stop_) return;
      run_next(lock);
    }
  }

  std::function<Out(In)> fn_;
  size_t limit_ = 1;
  size_t in_flight_ = 0;  // caller thread only
  std::mutex mu_;
  std::condition_variable cv_;       // todo_ or stop_ changed
  std::condition_variable done_cv_;  // done_ grew
  std::condition_variable idle_cv_;  // running_ reached 0
  WorkerThreads* workers_ = nullptr;
  size_t running_ = 0;               // guarded by mu_: posted to workers_, not yet ended
  std::deque<In> todo_;              // guarded by mu_
  std::deque<Out> done_;             // guarded by mu_
  bool stop_ = false;                // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace fenndb::sync
