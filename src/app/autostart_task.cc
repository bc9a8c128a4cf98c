/*
 * Runs one coroutine on a private event loop that applies the autostart flag once, then again
 * after each wake-up. The flag is an atomic shared with the notifying side and is read only after
 * waking, so quick successive changes can collapse into the latest value. Applying blocks this
 * thread alone.
 */
#include "app/autostart_task.h"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/shutdown_signal.h"
#include "platform/autostart.h"
#include "platform/log.h"

namespace fenndb::app {

namespace asio = boost::asio;

AutostartApply platform_autostart() {
  return [](bool enabled) -> Result<void, std::string> {
    if (enabled) return enable_autostart({"start", "--start-minimized"});
    return disable_autostart();
  };
}

namespace {

asio::awaitable<void> wait_changed(api::Notify& changed) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  // The callback posts the cancel instead of calling it, because a timer must not be touched from
  // two threads at once. Posting also means the cancel runs only after the coroutine has suspended
  // in the wait below, so it finds a wait to end.
  changed.on_notify([&wake, ex] { asio::post(ex, [&wake] { wake.cancel(); }); });
  // A cancelled wait completes with an error; redirecting it here keeps it from being thrown out
  // of the coroutine.
  boost::system::error_code ignored;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> reconcile_autostart(AutostartInputs in) {
  auto logger = log::get(kAppLogTarget);
  {
    // The write lock only to keep the route's write out while the flag is
    // set (see the header).
    auto guard = in.config->lock_for_write();
    in.enabled->store(guard.config.settings.auto_start_system);
  }
  bool value = in.enabled->load();
  if (auto done = in.apply(value)) {
    logger->info("autostart reconciled at startup: enabled={}", value);
  } else {
    logger->warn("failed to reconcile autostart at startup: {}", done.error());
  }
  for (;;) {
    co_await wait_changed(*in.changed);
    value = in.enabled->load();
    if (auto done = in.apply(value)) {
      logger->info("autostart applied: enabled={}", value);
    } else {
      logger->warn("failed to apply autostart toggle: {}", done.error());
    }
  }
}

}  // namespace

void run_autostart_thread(AutostartInputs in) {
  std::thread([in = std::move(in)]() mutable {
    asio::io_context io(1);
    asio::co_spawn(io, reconcile_autostart(std::move(in)), asio::detached);
    // The pending timer wait counts as work, so run() does not return while the coroutine sleeps.
    io.run();
  }).detach();
}

}  // namespace fenndb::app
