/*
 * Turns SIGINT, SIGTERM and an API request into one-shot events that tasks can block on or attach
 * callbacks to. A signal handler or a notification fires a ShutdownLatch, which wakes its waiters
 * and runs its stored callbacks. on_first_shutdown_cause joins two latches so that one callback
 * runs for whichever fires first, and wait_shutdown_cause blocks on that through a promise.
 */
#include "app/shutdown_signal.h"

#include <csignal>
#include <future>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "platform/log.h"

namespace fenndb::app {

namespace asio = boost::asio;

void ShutdownLatch::fire() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    // Callbacks are taken out here and run after the unlock, so one that calls back into this
    // latch does not deadlock on mu_.
    run.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& fn : run) fn();
}

bool ShutdownLatch::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void ShutdownLatch::on_fire(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Checked and stored under one lock: either fire() finds the callback in its swap or this call
    // sees fired_ and runs it itself.
    if (!fired_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void ShutdownLatch::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool ShutdownLatch::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return fired_; });
}

std::shared_ptr<ShutdownLatch> latch_notify(api::Notify& notify) {
  auto latch = std::make_shared<ShutdownLatch>();
  notify.on_notify([latch] { latch->fire(); });
  return latch;
}

struct InterruptWait::Impl {
  // A signal_set may not be used from several threads at once; the strand keeps cancel() apart
  // from the signal handling.
  asio::strand<asio::any_io_executor> strand;
  asio::signal_set signals;
  explicit Impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), signals(strand) {}
};

std::shared_ptr<InterruptWait> InterruptWait::install(const asio::any_io_executor& executor) {
  auto wait = std::make_shared<InterruptWait>();
  wait->impl_ = std::make_shared<Impl>(executor);
  boost::system::error_code ec;
  wait->impl_->signals.add(SIGINT, ec);
  if (!ec) wait->impl_->signals.add(SIGTERM, ec);
  if (ec) {
    log::get(kAppLogTarget)->error("failed to install CTRL+C handler: {}", ec.message());
    // The latch is still valid but no signal will fire it, so waiters depend on the API request.
    return wait;
  }
  // The listener holds the latch, not the wait: ending the executor ends it.
  wait->impl_->signals.async_wait([latch = wait->latch_](const boost::system::error_code& error, int) {
    if (error) return;
    log::get(kAppLogTarget)->info("received CTRL+C, shutting down...");
    latch->fire();
  });
  return wait;
}

void InterruptWait::cancel() {
  if (!impl_) return;
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->signals.cancel(ignored);
  });
}

void on_first_shutdown_cause(const std::shared_ptr<InterruptWait>& interrupt,
                             const std::shared_ptr<ShutdownLatch>& api, std::function<void(ShutdownCause)> fn) {
  struct Once {
    std::mutex mu;
    std::function<void(ShutdownCause)> fn;
  };
  auto once = std::make_shared<Once>();
  once->fn = std::move(fn);
  auto take = [once](ShutdownCause cause) {
    std::function<void(ShutdownCause)> run;
    {
      std::lock_guard lock(once->mu);
      // Leaves the shared function empty, so the later cause finds nothing to run.
      run.swap(once->fn);
    }
    if (run) run(cause);
  };
  interrupt->latch().on_fire([take] { take(ShutdownCause::kInterrupt); });
  // The weak pointer keeps the API latch from prolonging the listener's life.
  api->on_fire([take, weak = std::weak_ptr<InterruptWait>(interrupt)] {
    if (auto w = weak.lock(); w && !w->latch().fired()) w->cancel();
    take(ShutdownCause::kApi);
  });
}

ShutdownCause wait_shutdown_cause(const std::shared_ptr<InterruptWait>& interrupt,
                                  const std::shared_ptr<ShutdownLatch>& api) {
  // Shared with the callback because this function may return while set_value is still finishing
  // on the firing thread.
  auto cause = std::make_shared<std::promise<ShutdownCause>>();
  auto got = cause->get_future();
  on_first_shutdown_cause(interrupt, api, [cause](ShutdownCause c) { cause->set_value(c); });
  return got.get();
}

}  // namespace fenndb::app
