/*
 * Runs the parts of a job on the calling thread and on pool workers at once. A call is queued as a
 * shared Call, and each thread claims part numbers from its atomic counter until they run out. The
 * caller then unqueues the call, waits for parts still running elsewhere and rethrows a stored
 * exception.
 */
#include "engine/parallel_parts.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

namespace fenndb::engine {

size_t parts_for(size_t items, size_t min_per_part, size_t max_parts) {
  // hardware_concurrency may return 0 when the number is unknown.
  const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t worth = min_per_part == 0 ? items : items / min_per_part;
  // The inner max keeps the upper bound at 1 or more, as clamp requires, even for max_parts 0.
  // With 1000 items, 300 a part, max_parts 8 and 2 hardware threads, worth is 3 and the result 2.
  return std::clamp<size_t>(worth, 1, std::max<size_t>(1, std::min(max_parts, hardware)));
}

// One run_in_parts call: whoever is free takes its next part.
struct WorkerPool::Call {
  Call(const std::function<void(size_t)>& w, size_t n) : work(w), parts(n), failed(n) {}
  const std::function<void(size_t)>& work;  // valid until every part ended
  const size_t parts;
  std::atomic<size_t> next{0};  // the next part to take
  std::atomic<size_t> ended{0};
  std::vector<std::exception_ptr> failed;  // by part, each written by its runner
  std::mutex mu;
  std::condition_variable all_ended;
};

WorkerPool::WorkerPool(size_t max_workers) : max_workers_(max_workers) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out so that the joins run without mu_, which a waking worker must lock to see
    // stopping_.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

size_t WorkerPool::workers() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool WorkerPool::run_parts(Call& call) {
  bool ran = false;
  for (;;) {
    // A worker may get here after the caller has returned. It then draws a number past the end and
    // leaves without touching `work`, whose referent may be gone.
    const size_t part = call.next.fetch_add(1);
    if (part >= call.parts) return ran;
    ran = true;
    try {
      call.work(part);
    } catch (...) {
      call.failed[part] = std::current_exception();
    }
    if (call.ended.fetch_add(1) + 1 == call.parts) {
      // Without the lock, the notification could fall between the caller's check of `ended` and
      // its sleep, and be lost.
      std::lock_guard lock(call.mu);
      call.all_ended.notify_all();
    }
  }
}

void WorkerPool::start_workers(size_t wanted) {
  std::lock_guard lock(mu_);
  while (!stopping_ && threads_.size() < std::min(wanted, max_workers_)) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the callers take the parts
    }
  }
}

void WorkerPool::serve() {
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !calls_.empty(); });
      if (stopping_) return;
      // The call stays queued while it is worked on, so that other workers can join it.
      call = calls_.front();
    }
    run_parts(*call);
    // Every part is taken: nobody needs to find this call any more.
    std::lock_guard lock(mu_);
    if (auto it = std::find(calls_.begin(), calls_.end(), call); it != calls_.end())
      calls_.erase(it);
  }
}

void WorkerPool::run_in_parts(size_t parts, const std::function<void(size_t part)>& work) {
  if (parts == 0) return;
  if (parts == 1 || max_workers_ == 0) {
    // Later parts still run after one throws, as they do on the pooled path.
    std::exception_ptr first;
    for (size_t p = 0; p < parts; ++p) {
      try {
        work(p);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
    return;
  }
  auto call = std::make_shared<Call>(work, parts);
  // The caller is the remaining runner. Workers from earlier calls count towards this number.
  start_workers(parts - 1);
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  wake_.notify_all();
  run_parts(*call);
  {
    std::lock_guard lock(mu_);
    if (auto it = std::find(calls_.begin(), calls_.end(), call); it != calls_.end())
      calls_.erase(it);
  }
  {
    std::unique_lock lock(call->mu);
    call->all_ended.wait(lock, [&] { return call->ended.load() == parts; });
  }
  for (const std::exception_ptr& e : call->failed) {
    if (e) std::rethrow_exception(e);
  }
}

void run_in_parts(size_t parts, const std::function<void(size_t part)>& work) {
  WorkerPool pool(parts > 1 ? parts - 1 : 0);
  pool.run_in_parts(parts, work);
}

}  // namespace fenndb::engine
