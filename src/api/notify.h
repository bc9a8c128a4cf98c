// Notify: a wake-up signal shared between a route and the tasks that wait on
// it (the shutdown request, the start-at-login setting).
//
//   notify_waiters()  wakes every waiter registered at this moment; nothing is
//                     kept for later waiters.
//   notify_one()      wakes one waiter, or keeps one wake-up for the next
//                     wait when nobody waits; several count as one.
//
// Waiters either block a thread (wait, wait_for) or register a callback
// (on_notify) that runs once, on the notifying thread, without the lock held;
// a callback must be cheap and must not block (post to an executor).
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace fenndb::api {

class Notify {
 public:
  void notify_waiters();
  void notify_one();

  void wait();
  // False when `timeout` passed without a wake-up.
  bool wait_for(std::chrono::milliseconds timeout);
  // Registers `fn` as one waiter.
  void on_notify(std::function<void()> fn);

  // How many waiters are registered now (tests and diagnostics).
  size_t waiter_count() const;

 private:
  // Takes the stored wake-up, if any. REQUIRES: mu_ held.
  bool take_permit_locked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;  // guarded by mu_; bumped by notify_waiters
  uint64_t single_wakes_ = 0;  // guarded by mu_; wake-ups owed to blocked waiters
  size_t blocked_ = 0;       // guarded by mu_; threads inside wait()
  bool permit_ = false;      // guarded by mu_
  std::vector<std::function<void()>> callbacks_;  // guarded by mu_
};

}  // namespace fenndb::api
