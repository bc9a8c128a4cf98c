// The two things that end a running client, and how its tasks wait on them.
//
// ShutdownLatch: fired once and then stays fired, so a shutdown request that
// comes before a task has started waiting is not lost for that task.
// latch_notify() feeds one from the API's shutdown notification (the
// route wakes only the waiters of that moment; the latch is one of them
// from the start).
//
// InterruptWait: a listener of its own for SIGINT and SIGTERM (the console
// interrupt) on an executor; when a signal arrives it logs "received CTRL+C,
// shutting down..." (target fenndb_client) and fires its latch. Every
// listener gets every signal, so each waiter writes its own line.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/notify.h"

namespace fenndb::app {

inline constexpr const char* kAppLogTarget = "fenndb_client";

class ShutdownLatch {
 public:
  void fire();
  bool fired() const;
  // Runs `fn` once: at once (on this thread) when fired already, else on the
  // firing thread. `fn` must not block.
  void on_fire(std::function<void()> fn);
  void wait();
  // False when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;                            // guarded by mu_
  std::vector<std::function<void()>> callbacks_;  // guarded by mu_
};

// A latch fired by the first wake-up of `notify` (registered before this
// returns).
std::shared_ptr<ShutdownLatch> latch_notify(api::Notify& notify);

class InterruptWait {
 public:
  // Starts listening at once; the listener ends when the InterruptWait goes
  // (or its executor stops).
  static std::shared_ptr<InterruptWait> install(const boost::asio::any_io_executor& executor);

  ShutdownLatch& latch() { return *latch_; }
  // Stops waiting (a later signal is then ignored by this listener).
  void cancel();

  struct Impl;

 private:
  std::shared_ptr<ShutdownLatch> latch_ = std::make_shared<ShutdownLatch>();
  std::shared_ptr<Impl> impl_;
};

enum class ShutdownCause { kInterrupt, kApi };

// Calls `fn` once with whichever of the two fires first (the interrupt
// listener is cancelled when the API request wins).
void on_first_shutdown_cause(const std::shared_ptr<InterruptWait>& interrupt,
                             const std::shared_ptr<ShutdownLatch>& api,
                             std::function<void(ShutdownCause)> fn);

// Blocks until either fires; returns which.
ShutdownCause wait_shutdown_cause(const std::shared_ptr<InterruptWait>& interrupt,
                                  const std::shared_ptr<ShutdownLatch>& api);

}  // namespace fenndb::app
